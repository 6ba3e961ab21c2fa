// Shared by the kernel micro-benchmarks: a music-like 16-bit test signal and
// the skip for instruction sets this CPU lacks.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/kernels.h"
#include "bitstream/cpu.h"
#include "tavol/encoder.h"

namespace tavol::bench {

// Three partials and some noise: enough structure for the predictors to
// work on, enough noise for the Rice search to have choices.
inline std::vector<int32_t> music(int32_t n, uint32_t seed = 42) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<int32_t> x(n);
    for (int32_t i = 0; i < n; ++i) {
        const double v = 9000.0 * std::sin(i * 0.013) + 4000.0 * std::sin(i * 0.071 + 1.0) +
                         1500.0 * std::sin(i * 0.29) + noise(rng);
        x[i] = static_cast<int32_t>(v);
    }
    return x;
}

// The kernels an encoder gets by default: all the CPU has.
inline const Kernels& cpu_kernels() {
    static const Kernels kernels = kernels_for_mask(CPU_ALL);
    return kernels;
}

inline bool skip_unsupported(benchmark::State& state, KernelLevel level) {
    if (level <= kernel_level_detected()) return false;
    state.SkipWithError("CPU lacks this level");
    return true;
}

}  // namespace tavol::bench
