// What the benchmark's two tools share: opening a WAV input through Tavol's
// own reader, and writing 16- and 24-bit PCM WAV files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tavol/wav_reader.h"

namespace tavol::bench {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One open WAV input, delivering signed 16-bit samples.
struct WavInput {
    File file;
    WavReader reader{};
};

// Opens `path` for reading 16-bit samples; prints why and returns false when
// it cannot (a missing file, a rejected header, samples that are not 16-bit).
// With `any_width` any integer PCM is taken, read as 32-bit samples at its
// own width (wav_read_samples_s32) unless it is 16-bit.
inline bool open_wav(const char* path, WavInput* in, bool any_width = false) {
    in->file.reset(std::fopen(path, "rb"));
    if (!in->file) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return false;
    }
    if (wav_open(&in->reader, in->file.get()) != 0) {
        std::fprintf(stderr, "%s is not a WAV file\n", path);
        return false;
    }
    const bool plain =
        in->reader.sample_format == SAMPLE_S16 && wav_stream_width(&in->reader) == 16;
    if (!plain && !(any_width && wav_stream_width(&in->reader) != 0)) {
        std::fprintf(stderr, "%s is not a 16-bit PCM WAV file\n", path);
        return false;
    }
    in->reader.output_format = plain ? SAMPLE_S16 : SAMPLE_S32;
    return true;
}

// Writes the header of a 16-bit (or `bits`-bit) PCM WAV of `frames` frames: the plain format
// chunk for one or two channels, the extensible one with the usual speaker
// mask above that, as players and flac expect for multichannel files.
inline bool write_wav_header(std::FILE* out, int channels, int rate, uint32_t frames,
                             int bits = 16) {
    static constexpr uint32_t kMasks[9] = {0, 0, 0, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    const bool extensible = channels > 2;
    const uint32_t block_align = static_cast<uint32_t>(bits / 8) * static_cast<uint32_t>(channels);
    const uint32_t data_size = frames * block_align;
    const uint32_t fmt_size = extensible ? 40 : 16;
    std::vector<uint8_t> h;
    auto put = [&h](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&h](const char* s) { h.insert(h.end(), s, s + 4); };
    tag("RIFF");
    put(4 + 8 + fmt_size + 8 + data_size, 4);
    tag("WAVE");
    tag("fmt ");
    put(fmt_size, 4);
    put(extensible ? 0xFFFE : 1, 2);
    put(static_cast<uint32_t>(channels), 2);
    put(static_cast<uint32_t>(rate), 4);
    put(static_cast<uint32_t>(rate) * block_align, 4);
    put(block_align, 2);
    put(static_cast<uint32_t>(bits), 2);
    if (extensible) {
        put(22, 2);                           // extension size
        put(static_cast<uint32_t>(bits), 2);  // valid bits
        put(kMasks[channels], 4);
        // The PCM sub-format identifier.
        static constexpr uint8_t kPcm[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                             0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        h.insert(h.end(), kPcm, kPcm + 16);
    }
    tag("data");
    put(data_size, 4);
    return std::fwrite(h.data(), 1, h.size(), out) == h.size();
}

}  // namespace tavol::bench
