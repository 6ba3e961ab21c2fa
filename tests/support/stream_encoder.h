// Test support: a whole stream encoded block by block with encode_block, as
// the driver encodes it on one thread, and its header finished as the
// driver finishes it. Free of GoogleTest, so that the fuzz targets use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavol/encoder.h"

namespace tavol::test {

struct BlockByBlock {
    std::vector<uint8_t> stream;  // the header, then the frames of the blocks encoded
    size_t header_length = 0;
    std::vector<int> block_results;  // encode_block's result per block, up to the first failure
    bool sizes_kept = true;          // encode_block left params.block_size as it was asked
    bool complete = false;           // every block encoded within max_frame_size
    size_t frames = 0;               // samples per channel in the blocks encoded
    uint8_t md5[16] = {};            // the encoder's digest, once finish_stream closed it
};

// Encodes `frames` interleaved frames of `samples` with `ctx` (initialised,
// its header `header_length` bytes) in blocks of params.block_size, the last
// one shorter, each into a buffer of exactly max_frame_size bytes so that a
// sanitiser build catches any store past it. Stops at the first block that
// fails or overruns that size. The encoder stays open; params.block_size is
// left as it was given.
BlockByBlock encode_block_by_block(EncoderContext* ctx, int header_length, const int16_t* samples,
                                   size_t frames);
// The same with samples held as 32-bit values (encode_block_s32).
BlockByBlock encode_block_by_block(EncoderContext* ctx, int header_length, const int32_t* samples,
                                   size_t frames);

// Closes the encoder and, when every block went in, stores the sample count
// at byte 22 and the MD5 at byte 26 of the header, as the driver does.
void finish_stream(EncoderContext* ctx, BlockByBlock* encoded);

// Both: the whole stream, finished.
BlockByBlock encode_whole_stream(EncoderContext* ctx, int header_length, const int16_t* samples,
                                 size_t frames);
BlockByBlock encode_whole_stream(EncoderContext* ctx, int header_length, const int32_t* samples,
                                 size_t frames);

// The frames alone, without the header.
std::vector<uint8_t> frames_of(const BlockByBlock& encoded);

}  // namespace tavol::test
