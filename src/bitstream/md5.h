// MD5 (RFC 1321) of the stream's audio: interleaved samples fed as
// little-endian bytes of the stream's width, incrementally, block by block.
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

// Feeds channels x count interleaved samples as little-endian values of
// `bytes` bytes each (1 to 4: the stream's width rounded up to whole bytes),
// as FLAC's signature takes samples of any width.
void md5_add_samples_wide(Md5Context* ctx, const int32_t* samples, int channels, int count,
                          int bytes);

// The bytes md5_add_samples_wide feeds for `total` samples of `bytes` bytes
// each (1 to 4), written to `out`, which has room for total * bytes + 4.
void md5_pack_samples_wide(uint8_t* out, const int32_t* samples, uint32_t total, int bytes);

// As md5_add_samples_wide, with the 3-byte samples packed by AVX2; only
// where the CPU has AVX2 (elsewhere than on x86-64 it is the plain one).
void md5_add_samples_wide_avx2(Md5Context* ctx, const int32_t* samples, int channels, int count,
                               int bytes);

// As md5_pack_samples_wide, the 3-byte samples packed by AVX2, on the same
// terms as md5_add_samples_wide_avx2.
void md5_pack_samples_wide_avx2(uint8_t* out, const int32_t* samples, uint32_t total, int bytes);

// Writes the 16-byte digest and zeroes every byte of the context.
void md5_finish(uint8_t digest[16], Md5Context* ctx);

}  // namespace tavol
