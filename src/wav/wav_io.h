// Byte-level input of the WAV reader, private to src/wav: every byte taken
// from the stream is counted in the reader's position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavol/wav_reader.h"

namespace tavol {

// Reads exactly `n` bytes; false when the stream ends or fails first.
bool wav_read_exact(WavReader* reader, void* dst, size_t n);

// Moves `n` bytes forward: by positioning on a seekable stream, by reading
// in bounded steps otherwise. False when the stream cannot go that far.
bool wav_skip(WavReader* reader, uint64_t n);

// Reads and drops up to `n` bytes in bounded steps; the count dropped.
uint64_t wav_discard(WavReader* reader, uint64_t n);

// Converts `count` samples from `in_format` at `src` into `out_format` at
// `dst`. 3-byte formats take unpacked 32-bit values, the others the bytes as
// stored. Returns 0, or -1 for a conversion that does not exist.
int convert_samples(SampleFormat out_format, void* dst, SampleFormat in_format, const void* src,
                    int32_t count);

// The 3-byte samples of a 32-bit read, eight at a time with AVX2: the
// first m = count rounded down to eight of `raw`'s little-endian 3-byte
// values, sign-extended and shifted right by `shift` (0 to 23) into out[0 ..
// m - 1], their unshifted bits ORed into *bits. Reads up to 8 bytes past
// the m samples. Returns m; the caller converts the rest. Only where the
// CPU has AVX2 (elsewhere than on x86-64 it converts none and returns 0).
size_t unpack_s24_avx2(int32_t* out, const uint8_t* raw, size_t count, int32_t shift,
                       uint32_t* bits);

}  // namespace tavol
