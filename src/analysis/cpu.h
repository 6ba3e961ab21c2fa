// Run-time CPU features, read once, that decide which analysis kernels run,
// and the arithmetic that every build of the kernels takes for granted.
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

// Kernel levels, each including the ones below it. CPU_SCALAR selects the
// plain reference kernels; CPU_SSE2 is the x86-64 baseline.
enum CpuLevel { CPU_SCALAR = 0, CPU_SSE2 = 1, CPU_AVX2 = 2 };

// The highest level this processor runs.
CpuLevel cpu_level_detected();

}  // namespace tavol
