// Test oracle: decodes FLAC bytes in-process with libFLAC, a decoder no one
// here wrote, and reports everything a test may check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavol::test {

struct DecodedStream {
    bool ok = false;  // decoding reached the end of the stream
    bool have_streaminfo = false;
    uint32_t min_blocksize = 0, max_blocksize = 0;
    uint32_t min_framesize = 0, max_framesize = 0;
    uint32_t sample_rate = 0, channels = 0, bits_per_sample = 0;
    uint64_t total_samples = 0;
    uint8_t md5[16] = {};
    std::vector<uint32_t> metadata_types;       // every metadata block, STREAMINFO first
    std::string vendor;                         // of the VORBIS_COMMENT block
    std::vector<std::string> comments;          // of the VORBIS_COMMENT block
    uint32_t padding_length = 0;                // of the PADDING blocks, together
    std::vector<std::vector<int32_t>> samples;  // per channel
    std::vector<uint32_t> block_sizes;          // per frame
    std::vector<uint64_t> frame_first_sample;   // per frame, as the decoder places it
    std::vector<uint32_t> channel_assignments;  // per frame (FLAC__ChannelAssignment)
    std::vector<std::string> errors;            // every error callback, by name
    std::string state;                          // final decoder state, by name

    // MD5 of the decoded samples as little-endian interleaved bytes of the
    // stream's width.
    std::vector<uint8_t> computed_md5() const;
    // True when the decoder raised no error and MD5 matches STREAMINFO.
    bool clean() const { return ok && errors.empty(); }
};

DecodedStream decode_flac(const std::vector<uint8_t>& bytes);
DecodedStream decode_flac_file(const std::string& path);

// Reads a whole file; empty on failure.
std::vector<uint8_t> read_file(const std::string& path);
// The same, as text.
std::string read_text(const std::string& path);

}  // namespace tavol::test
