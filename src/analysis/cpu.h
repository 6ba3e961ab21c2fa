// Run-time CPU features, read once, that decide which analysis kernels run.
#pragma once

namespace tavol {

// Kernel levels, each including the ones below it. CPU_SCALAR selects the
// plain reference kernels; CPU_SSE2 is the x86-64 baseline.
enum CpuLevel { CPU_SCALAR = 0, CPU_SSE2 = 1, CPU_AVX2 = 2 };

// The highest level this processor runs.
CpuLevel cpu_level_detected();

}  // namespace tavol
