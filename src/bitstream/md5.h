// MD5 (RFC 1321) of the stream's audio: interleaved 16-bit samples fed as
// little-endian bytes, incrementally, block by block.
#pragma once

#include <cstdint>

namespace tavol {

struct Md5Context {
    uint32_t byte_count_low;   // bytes fed, modulo 2^29
    uint32_t byte_count_high;  // bytes fed, divided by 2^29
    uint32_t a, b, c, d;       // chaining values
    uint8_t pending[64];       // the first byte_count_low % 64 are valid
};

// Starts a digest: RFC 1321 initial values, empty message.
void md5_begin(Md5Context* ctx);

// Feeds `length` raw bytes.
void md5_add_bytes(Md5Context* ctx, const uint8_t* data, uint32_t length);

// Feeds channels x count interleaved samples as 2-byte little-endian values.
void md5_add_samples(Md5Context* ctx, const int16_t* samples, int channels, int count);

// Writes the 16-byte digest and zeroes every byte of the context.
void md5_finish(uint8_t digest[16], Md5Context* ctx);

}  // namespace tavol
