// Vorbis comments: the checks a tag passes before it enters a stream, and
// the comment that carries a speaker layout.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tavol/metadata.h"

namespace tavol {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool utf8_is_valid(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t length = 0;
        uint32_t code = 0;
        uint32_t least = 0;  // the smallest code point this length may carry
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, code = c & 0x1Fu, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, code = c & 0x0Fu, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, code = c & 0x07u, least = 0x10000;
        } else {
            return false;  // a continuation byte, or a lead byte no code point uses
        }
        if (n - i < length) return false;
        for (size_t k = 1; k < length; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i + k] & 0x3Fu);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

TagError check_tag(std::string_view tag) {
    const size_t equals = tag.find('=');
    if (equals == std::string_view::npos) return TAG_NO_EQUALS;
    if (equals == 0) return TAG_EMPTY_NAME;
    for (size_t i = 0; i < equals; i++) {
        const unsigned char c = static_cast<unsigned char>(tag[i]);
        if (c < 0x20 || c > 0x7D) return TAG_BAD_NAME;
    }
    if (!utf8_is_valid(tag.substr(equals + 1))) return TAG_BAD_VALUE;
    return TAG_OK;
}

const char* tag_error_string(TagError error) {
    switch (error) {
        case TAG_OK:
            return "no error";
        case TAG_NO_EQUALS:
            return "no '=' after the name";
        case TAG_EMPTY_NAME:
            return "empty name";
        case TAG_BAD_NAME:
            return "name characters must be 0x20 to 0x7D";
        case TAG_BAD_VALUE:
            return "value is not UTF-8";
    }
    return "unknown error";
}

bool tag_has_name(std::string_view tag, std::string_view name) {
    const size_t equals = tag.find('=');
    if (equals == std::string_view::npos || equals != name.size()) return false;
    for (size_t i = 0; i < equals; i++)
        if (lower(tag[i]) != lower(name[i])) return false;
    return true;
}

uint32_t default_channel_mask(int32_t channels) {
    // The speakers FLAC assigns to each channel count: mono is front centre;
    // 3.0, quadraphonic with back speakers, 5.0, 5.1, 6.1 with a back centre,
    // and 7.1 with side speakers.
    static constexpr uint32_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

std::string channel_mask_tag(int32_t channels, uint32_t mask) {
    if (mask == 0 || channels < 1 || channels > 8) return {};
    // The first `channels` set bits assign the channels in order; the rest
    // name speakers the stream has no channel for.
    uint32_t kept = 0;
    int32_t assigned = 0;
    for (int bit = 0; bit < 32 && assigned < channels; bit++) {
        if ((mask >> bit) & 1u) {
            kept |= 1u << bit;
            assigned++;
        }
    }
    if (assigned < channels || kept == default_channel_mask(channels)) return {};
    char text[48];
    std::snprintf(text, sizeof text, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x%04X",
                  static_cast<unsigned>(kept));
    return text;
}

}  // namespace tavol
