// WAV (RIFF/WAVE) output of decoded audio, laid out as the reference FLAC
// decoder lays it out: a plain PCM header for one or two channels of at
// most 16 bits, WAVE_FORMAT_EXTENSIBLE otherwise, samples left-justified in
// whole bytes (8-bit ones unsigned), and a pad byte after odd-sized data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavol {

struct WavOutputFormat {
    uint32_t channels = 2;          // 1 to 8
    uint32_t sample_rate = 44100;   // Hz
    uint32_t bits_per_sample = 16;  // 4 to 32 significant bits
    uint32_t channel_mask = 0;      // speaker positions; 0: the default for the channel count
    uint64_t frames = 0;            // samples per channel the data chunk holds
};

// The speaker mask a WAV of `channels` channels gets when the stream names
// none.
uint32_t wav_default_channel_mask(uint32_t channels);

// Bytes each sample takes in the file: the significant bits rounded up to
// whole bytes.
inline uint32_t wav_container_bytes(uint32_t bits_per_sample) {
    return (bits_per_sample + 7) / 8;
}

// The bytes before the audio: RIFF, "fmt " and the "data" chunk header
// sized for `format.frames`. False when the data would not fit the 32-bit
// sizes of RIFF.
bool wav_build_header(const WavOutputFormat& format, std::vector<uint8_t>* header);

// The length of the whole file for `frames` frames, pad byte included.
uint64_t wav_file_length(const WavOutputFormat& format);

// Packs `values` interleaved samples of `bits_per_sample` significant bits
// into `out` (values x wav_container_bytes bytes). Returns the bytes written.
size_t wav_pack_samples(const int32_t* samples, size_t values, uint32_t bits_per_sample,
                        uint8_t* out);

}  // namespace tavol
