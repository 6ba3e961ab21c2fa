// Hand-built FLAC stream pieces for tests: the "fLaC" marker with a
// STREAMINFO block, packed with the library's bit writer, and the MD5 of
// the audio it declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavol::test {

struct StreamInfoFields {
    uint32_t min_block_size = 0, max_block_size = 0;
    uint32_t min_frame_size = 0, max_frame_size = 0;  // 0: unknown
    uint32_t sample_rate = 44100;
    uint32_t channels = 2;
    uint32_t bits_per_sample = 16;
    uint64_t total_samples = 0;  // per channel
    uint8_t md5[16] = {};
};

// "fLaC" and one STREAMINFO block, flagged as the last metadata block.
std::vector<uint8_t> stream_header(const StreamInfoFields& info);

// MD5 signature of per-channel samples, interleaved as 16-bit values.
void md5_of_channels(const std::vector<std::vector<int32_t>>& channels, uint8_t digest[16]);

}  // namespace tavol::test
