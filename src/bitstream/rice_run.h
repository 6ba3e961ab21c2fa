// The Rice codes of one partition written straight into a bit writer's
// words: the plain reference, a portable version and an AVX2 one, as the
// kernel level in use says.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"

namespace tavol {

// Appends the `count` residuals as Rice codes with parameter k (0 to 14):
// the same bits, words and positions as one writer_put_rice per value. It
// stores nothing past the writer's end, and overflows only where the
// writer's next put would. Returns false once the writer has overflowed,
// after which nothing more would be stored.
bool put_rice_run(BitWriter* w, int k, const int32_t* residual, int32_t count);

// The versions of put_rice_run, for tests that hold them against each other;
// the AVX2 one only where rice_run_avx2_available() says so. The reference
// is one writer_put_rice per value.
bool put_rice_run_reference(BitWriter* w, int k, const int32_t* residual, int32_t count);
bool put_rice_run_portable(BitWriter* w, int k, const int32_t* residual, int32_t count);
bool put_rice_run_avx2(BitWriter* w, int k, const int32_t* residual, int32_t count);
bool rice_run_avx2_available();

}  // namespace tavol
