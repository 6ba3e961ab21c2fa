// Verifying while encoding (-V): each block's frames are read from their
// own bytes, on the thread that encoded them, and proven to decode to the
// block's samples (decoder/frame_check.h); a frame that the proof fails is
// decoded in full, which names its fault. The first failure in stream
// order is what the job reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tavol/decoder.h"
#include "tavol/encoder.h"

namespace tavol {

// What every verification of one job shares: the stream's description and
// the first failure found.
struct JobVerifier {
    FlacStreamInfo info;  // what the encoder promises: rate, channels, width, block size
    bool variable_blocks = false;
    int32_t block_size = 0;  // every block but the last holds this many samples

    std::mutex mutex;
    bool failed = false;
    uint32_t failed_block = 0;
    uint64_t failed_frame = 0;  // the frame's number, or its first sample with variable blocks
    std::string what;
};

// Sets the verifier up for the encoder `ctx` (initialised).
void verifier_start(JobVerifier* verifier, const EncoderContext& ctx);

// Decodes the `bytes` bytes of block `block_index`'s frames and compares
// them with its `n` interleaved samples per channel (16-bit ones, or of any
// width in 32-bit entries). True when they match;
// false after recording the failure (the earliest block's is kept).
bool verify_block(JobVerifier* verifier, const uint8_t* frames, size_t bytes,
                  const int16_t* samples, int32_t n, uint32_t block_index);
bool verify_block(JobVerifier* verifier, const uint8_t* frames, size_t bytes,
                  const int32_t* samples, int32_t n, uint32_t block_index);

// The message of the recorded failure, without the line end.
std::string verify_message(const JobVerifier& verifier);

}  // namespace tavol
