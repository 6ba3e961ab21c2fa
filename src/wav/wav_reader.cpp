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
    // A later "fmt " chunk replaces an earlier one whole.
    int32_t valid_bits = bits;
    if (tag == 0xFFFE && remaining >= 10) {
        // cbSize and valid bits, channel mask, then the sub-format GUID whose
        // first two bytes are the plain format tag.
        uint8_t ext[10];
        if (!wav_read_exact(r, ext, 10)) return -1;
        tag = static_cast<int32_t>(load_le16(ext + 8));
        r->channel_mask = load_le32(ext + 4);
        const int32_t valid = static_cast<int32_t>(load_le16(ext + 2));
        if (valid >= 1 && valid <= bits) valid_bits = valid;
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
    r->valid_bits = valid_bits;
    return wav_skip(r, remaining) ? 0 : -1;
}

// RIFF pads every odd-sized chunk body to an even length.
bool skip_pad(WavReader* r, uint64_t size) {
    return (size & 1) == 0 || wav_skip(r, 1);
}

// The 32-bit size that defers to the ds64 chunk in RF64, and that a writer
// to a pipe declares for data of unknown length.
constexpr uint32_t kNoSize = 0xFFFFFFFFu;

// The 64-bit sizes of an RF64/BW64 file: the data's, and those of the few
// other chunks its table lists (more are skipped).
struct Wide64 {
    bool present = false;
    uint64_t data = 0;
    static constexpr int kTableRoom = 8;
    uint8_t ids[kTableRoom][4] = {};
    uint64_t table[kTableRoom] = {};
    int entries = 0;

    // The listed size of chunk `id`; false when the table does not list it:
    // skipping it by the placeholder would read audio as chunk headers.
    bool size_of(const uint8_t* id, uint64_t* size) const {
        for (int i = 0; i < entries; i++) {
            if (std::memcmp(ids[i], id, 4) == 0) {
                *size = table[i];
                return true;
            }
        }
        return false;
    }
};

uint64_t load_le64(const uint8_t* p) {
    return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}

// The body of a "ds64" chunk of `size` bytes: RIFF size, data size and
// sample count (each 64 bits), then a table of chunk sizes.
int read_ds64(WavReader* r, uint32_t size, Wide64* sizes) {
    if (size < 24) return -1;
    uint8_t b[24];
    if (!wav_read_exact(r, b, 24)) return -1;
    sizes->present = true;
    sizes->data = load_le64(b + 8);
    uint64_t remaining = size - 24;
    if (remaining >= 4) {
        uint8_t count_bytes[4];
        if (!wav_read_exact(r, count_bytes, 4)) return -1;
        remaining -= 4;
        const uint32_t count = load_le32(count_bytes);
        for (uint32_t i = 0; i < count && remaining >= 12; i++) {
            uint8_t entry[12];
            if (!wav_read_exact(r, entry, 12)) return -1;
            remaining -= 12;
            if (sizes->entries < Wide64::kTableRoom) {
                std::memcpy(sizes->ids[sizes->entries], entry, 4);
                sizes->table[sizes->entries++] = load_le64(entry + 4);
            }
        }
    }
    return wav_skip(r, remaining) ? 0 : -1;
}

}  // namespace

bool wav_read_exact(WavReader* r, void* dst, size_t n) {
    const size_t got = std::fread(dst, 1, n, r->stream);
    r->position += got;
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
        r->position += n;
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
        r->position += got;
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
    const bool wide = is_id(riff, "RF64") || is_id(riff, "BW64");
    if ((!is_id(riff, "RIFF") && !wide) || !is_id(riff + 8, "WAVE")) return -1;
    const uint32_t riff_size = load_le32(riff + 4);
    // Writers that cannot go back to fill the sizes in leave one of these.
    const bool riff_size_unknown = riff_size == 0xFFFFFFFFu || riff_size == 0;

    Wide64 sizes;
    bool have_fmt = false;
    for (;;) {
        uint8_t header[8];
        if (!wav_read_exact(reader, header, 8)) return -1;
        const uint32_t size32 = load_le32(header + 4);
        if (load_le32(header) == 0) return -1;

        if (is_id(header, "data")) {
            if (!have_fmt) return -1;
            reader->data_start = reader->position;
            uint64_t size = size32;
            bool unknown = size32 == kNoSize;
            if (wide && (size32 == kNoSize || size32 == 0)) {
                // The true size is the ds64 chunk's; one that says nothing
                // leaves the length unknown.
                size = sizes.data;
                unknown = !sizes.present || size == 0 || size == UINT64_MAX;
            } else if (riff_size_unknown && !wide) {
                // No RIFF file holds data that ends past 4 GiB, nor data
                // of no bytes behind a RIFF size that was never filled in.
                unknown = unknown || size32 == 0 ||
                          reader->data_start + size32 > static_cast<uint64_t>(kNoSize) + 8;
            }
            if (size == 0 && !unknown) return -1;
            reader->data_size = size;
            reader->unknown_length = unknown ? 1 : 0;
            reader->frame_count = unknown ? 0 : size / static_cast<uint64_t>(reader->block_align);
            reader->sample_format = layout_of(reader->format_tag, reader->bits_per_sample);
            reader->output_format = SAMPLE_NONE;
            return 0;
        }
        if (size32 == 0) return -1;
        if (is_id(header, "fmt ")) {
            if (read_fmt(reader, size32) != 0) return -1;
            if (!skip_pad(reader, size32)) return -1;
            have_fmt = true;
        } else if (wide && is_id(header, "ds64") && !sizes.present) {
            if (read_ds64(reader, size32, &sizes) != 0) return -1;
            if (!skip_pad(reader, size32)) return -1;
        } else {
            // In RF64 a chunk past 4 GiB has its size in the ds64 table.
            uint64_t size = size32;
            if (wide && size32 == kNoSize && !sizes.size_of(header, &size)) return -1;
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
