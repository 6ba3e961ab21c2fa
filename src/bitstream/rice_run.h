// The Rice codes of one partition written straight into a bit writer's
// words: the plain reference, a portable version and an AVX2 one; an
// encoder's kernel table (bitstream_kernels.h) picks one for its level.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"

namespace tavol {

// The largest Rice parameter the runs take: codes of 28 bits, two to a
// register, still hold the closing bit and k low bits. The 5-bit
// parameters of wide streams reach it; the few above go through the writer.
inline constexpr int kMaxRunRiceParam = 27;

// Each version appends the `count` residuals as Rice codes with parameter k
// (0 to kMaxRunRiceParam): the same bits, words and positions as one writer_put_rice per
// value, which is what the reference does. It stores nothing past the
// writer's end, and overflows only where the writer's next put would.
// Returns false once the writer has overflowed, after which nothing more
// would be stored. The AVX2 one runs only where rice_run_avx2_available()
// says so.
bool put_rice_run_reference(BitWriter* w, int k, const int32_t* residual, int32_t count);
bool put_rice_run_portable(BitWriter* w, int k, const int32_t* residual, int32_t count);
bool put_rice_run_avx2(BitWriter* w, int k, const int32_t* residual, int32_t count);
bool rice_run_avx2_available();

// Appends the `count` values as raw two's-complement fields of `bits` bits
// (0 to 33, as writer_put_signed takes them), an escaped partition's body:
// the same bits, words and positions as one writer_put_signed per value,
// with the same care for the writer's end as the Rice runs.
bool put_raw_run(BitWriter* w, int bits, const int32_t* values, int32_t count);

}  // namespace tavol
