#include "tavol/wav_reader.h"

#include <climits>
#include <cstring>

#include "wav/wav_io.h"

namespace tavol {

namespace {

uint32_t load_le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8));
}

uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool is_id(const uint8_t* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

SampleFormat layout_of(int32_t tag, int32_t bits) {
    // Tag 3 with an integer width takes the stored values as integers.
    if (tag == 1 || tag == 3) {
        switch (bits) {
            case 8:
                return SAMPLE_U8;
            case 16:
                return SAMPLE_S16;
            case 20:
                return SAMPLE_S20;
            case 24:
                return SAMPLE_S24;
            case 32:
                return tag == 3 ? SAMPLE_FLOAT32 : SAMPLE_S32;
            case 64:
                return tag == 3 ? SAMPLE_FLOAT64 : SAMPLE_NONE;
            default:
                return SAMPLE_NONE;
        }
    }
    return SAMPLE_NONE;
}

// The body of a "fmt " chunk of `size` bytes, the header already consumed.
int read_fmt(WavReader* r, uint32_t size) {
    if (size < 16 || (size & 0x80000000u) != 0) return -1;
    uint8_t b[16];
    if (!wav_read_exact(r, b, 16)) return -1;
    int32_t tag = static_cast<int32_t>(load_le16(b));
    const int32_t channels = static_cast<int32_t>(load_le16(b + 2));
    // Rates of 2^31 and above wrap negative here; the encoder's settings
    // check refuses them.
    const int32_t rate = static_cast<int32_t>(load_le32(b + 4));
    int32_t align = static_cast<int32_t>(load_le16(b + 12));
    const int32_t bits = static_cast<int32_t>(load_le16(b + 14));
    if (channels == 0 || rate == 0 || align == 0 || bits == 0) return -1;

    uint32_t remaining = size - 16;
    if (tag == 0xFFFE && remaining >= 10) {
        // cbSize and valid bits, channel mask, then the sub-format GUID whose
        // first two bytes are the plain format tag.
        uint8_t ext[10];
        if (!wav_read_exact(r, ext, 10)) return -1;
        tag = static_cast<int32_t>(load_le16(ext + 8));
        r->channel_mask = load_le32(ext + 4);
        remaining -= 10;
    }
    // Writers get the block alignment wrong often enough (24-bit files that
    // claim 4 bytes per channel) that the width decides it.
    if (tag == 1 || tag == 3) align = ((bits + 7) / 8) * channels;

    r->format_tag = tag;
    r->channels = channels;
    r->sample_rate = rate;
    r->block_align = align;
    r->bits_per_sample = bits;
    return wav_skip(r, remaining) ? 0 : -1;
}

// RIFF pads every odd-sized chunk body to an even length.
bool skip_pad(WavReader* r, uint32_t size) {
    return (size & 1) == 0 || wav_skip(r, 1);
}

}  // namespace

bool wav_read_exact(WavReader* r, void* dst, size_t n) {
    const size_t got = std::fread(dst, 1, n, r->stream);
    r->position += static_cast<uint32_t>(got);
    return got == n;
}

bool wav_skip(WavReader* r, uint64_t n) {
    if (r->seekable) {
        // Positioning may pass the end of a file; the next read then fails.
        uint64_t left = n;
        while (left > 0) {
            const long step =
                left > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(left);
            if (std::fseek(r->stream, step, SEEK_CUR) != 0) return false;
            left -= static_cast<uint64_t>(step);
        }
        r->position += static_cast<uint32_t>(n);
        return true;
    }
    return wav_discard(r, n) == n;
}

uint64_t wav_discard(WavReader* r, uint64_t n) {
    uint8_t scratch[4096];
    uint64_t done = 0;
    while (done < n) {
        const uint64_t want = n - done < sizeof scratch ? n - done : sizeof scratch;
        const size_t got = std::fread(scratch, 1, static_cast<size_t>(want), r->stream);
        done += got;
        r->position += static_cast<uint32_t>(got);
        if (got < want) break;
    }
    return done;
}

int wav_open(WavReader* reader, std::FILE* stream) {
    if (!reader || !stream) return -1;
    *reader = WavReader{};
    reader->stream = stream;
    reader->sample_format = SAMPLE_NONE;
    reader->output_format = SAMPLE_NONE;

    // A pipe refuses the probe and is left as it was.
    if (std::fseek(stream, 0, SEEK_END) == 0) {
        if (std::fseek(stream, 0, SEEK_SET) != 0) return -1;
        reader->seekable = 1;
    }
    reader->position = 0;

    uint8_t riff[12];
    if (!wav_read_exact(reader, riff, 12)) return -1;
    if (!is_id(riff, "RIFF") || !is_id(riff + 8, "WAVE")) return -1;

    bool have_fmt = false;
    for (;;) {
        uint8_t header[8];
        if (!wav_read_exact(reader, header, 8)) return -1;
        const uint32_t size = load_le32(header + 4);
        if (load_le32(header) == 0 || size == 0) return -1;

        if (is_id(header, "fmt ")) {
            if (read_fmt(reader, size) != 0) return -1;
            if (!skip_pad(reader, size)) return -1;
            have_fmt = true;
        } else if (is_id(header, "data")) {
            if (!have_fmt) return -1;
            reader->data_size = size;
            reader->data_start = reader->position;
            reader->frame_count = size / static_cast<uint32_t>(reader->block_align);
            reader->sample_format = layout_of(reader->format_tag, reader->bits_per_sample);
            reader->output_format = SAMPLE_NONE;
            return 0;
        } else {
            if (!wav_skip(reader, size) || !skip_pad(reader, size)) return -1;
        }
    }
}

void wav_print_format(std::FILE* out, const WavReader* reader) {
    if (!out || !reader) return;
    const char* type = "[unsupported type]";
    if (reader->format_tag == 1)
        type = reader->bits_per_sample <= 8 ? "Unsigned" : "Signed";
    else if (reader->format_tag == 3)
        type = "Floating-point";

    static const char* const kLabels[] = {"mono",      "stereo",    "3-channel",
                                          "4-channel", "5-channel", "6-channel"};
    const char* label = reader->channels >= 1 && reader->channels <= 6
                            ? kLabels[reader->channels - 1]
                            : "multi-channel";
    std::fprintf(out, "%s %d-bit %d Hz %s\n", type, reader->bits_per_sample, reader->sample_rate,
                 label);
}

}  // namespace tavol
