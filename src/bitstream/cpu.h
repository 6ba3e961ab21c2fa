// The one choice of kernels for the whole process, the analysis's and the
// bitstream's alike: the kernel levels, the level this CPU runs, and the
// arithmetic that every build of the kernels takes for granted. It lives
// with the lowest layer so that every layer above can follow it.
#pragma once

#include <cfloat>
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
                           // needs more, such as BMI2 or carry-less multiply, checks
                           // for it too and otherwise stays at the portable version)
};

// The processor's features that the kernels ask about, read once on the
// first call (safe from any thread). The AVX2 level needs `avx2`; a twin
// that needs more checks for it here too.
struct CpuFeatures {
    bool avx2 = false;
    bool bmi2 = false;  // BMI2 and BMI1
    bool movbe = false;
    bool clmul = false;  // carry-less multiply and SSSE3
};
const CpuFeatures& cpu_features();

// The highest level this CPU runs, detected once on the first call
// (safe from any thread).
KernelLevel kernel_level_detected();

// The level of every kernel call: the detected one unless a test forced
// another.
KernelLevel kernel_level();

// For tests: selects `level`, or the detected level when that is lower, and
// returns the level now in use. The encoder never calls it. The kernel
// tables themselves are constants, so a call while another thread encodes
// is no data race, and every level writes the same bytes anyway.
KernelLevel force_kernel_level(KernelLevel level);

}  // namespace tavol
