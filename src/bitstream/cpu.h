// The one choice of kernels, the analysis's and the bitstream's alike: the
// kernel levels, the level a CPU runs under a caller's mask, and the
// arithmetic that every build of the kernels takes for granted. It lives
// with the lowest layer so that every layer above can follow it. Each
// encoder picks its level once, when it starts (see analysis/kernels.h);
// nothing here changes after start-up.
#pragma once

#include <cfloat>
#include <cstdint>
#include <limits>

namespace tavol {

// The LPC analysis must give the same coefficients, and so the same bytes,
// on every build: IEEE doubles, every operation rounded to double as it is
// written. An x87 build (wider intermediates) would quietly choose other
// predictors; refuse it instead.
static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE 754 binary64");
static_assert(FLT_EVAL_METHOD == 0, "floating point must be evaluated in the declared type");

// Kernel levels, each including the ones below it. Every level gives the
// same results bit for bit; they differ only in speed.
enum KernelLevel {
    KERNELS_SCALAR = 0,    // the plain reference loops, the yardstick of every twin
    KERNELS_PORTABLE = 1,  // the fast kernels in portable C++, vectorised by the compiler
                           // for the target: every CPU runs them
    KERNELS_AVX2 = 2,      // the x86-64 twins, on CPUs that report AVX2 (each twin that
                           // needs more, such as BMI2 or carry-less multiply, is taken
                           // only where the CPU has that too, else the portable one)
    KERNELS_AVX512 = 3,    // AVX-512 twins (F, BW, VL, DQ, CD) where they are faster,
                           // the AVX2 ones elsewhere; those that need VNNI only with it
};

// The highest level of all.
inline constexpr KernelLevel kTopKernelLevel = KERNELS_AVX512;

// The processor's features that the kernels ask about, read once on the
// first call (safe from any thread). The AVX2 level needs `avx2`; a twin
// that needs more checks for it here too.
struct CpuFeatures {
    bool avx2 = false;
    bool bmi2 = false;  // BMI2 and BMI1
    bool movbe = false;
    bool clmul = false;    // carry-less multiply and SSSE3
    bool avx512 = false;   // AVX-512 F, BW, VL, DQ and CD, with the OS saving the registers
    bool vnni = false;     // AVX-512 VNNI
    bool vbmi = false;     // AVX-512 VBMI (byte permutes across the vector)
    bool vpclmul = false;  // VPCLMULQDQ (carry-less multiply in every lane of a vector)
};
const CpuFeatures& cpu_features();

// The level this CPU runs under `cpu_mask` (the CPU_* bits of
// tavol/encoder.h): each level needs its own bit and those of every level
// below it, and the CPU's support. CPU_ALL gives the highest the CPU runs.
KernelLevel kernel_level_for(uint32_t cpu_mask);

// The highest level this CPU runs.
KernelLevel kernel_level_detected();

// The mask that allows `level` and nothing above it.
uint32_t cpu_mask_for(KernelLevel level);

// "scalar", "portable", "avx2", "avx512".
const char* kernel_level_name(KernelLevel level);

}  // namespace tavol
