// The LPC kernels side by side: reference, portable and AVX2, on a block of
// the default size (4608) of a music-like 16-bit signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/lpc_internal.h"
#include "analysis/lpc_kernels.h"
#include "bench_support.h"
#include "bitstream/cpu.h"

namespace {

using tavol::KernelLevel;

// Times the steps of linear prediction one by one, then lpc_analyze and compute_lpc_residual as
// whole calls. The benches all use the default seed of music, so they work on one and the same
// signal. Those with a level in range(0) take their function from lpc_kernels_for after the skip
// check; the others use cpu_kernels. The residual benches first get coefficients from
// predictors_of, outside the timing, and then apply the row for their order.
constexpr int32_t kBlock = 4608;

using tavol::bench::music;
using tavol::bench::skip_unsupported;

void BM_Autocorrelation(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    const int32_t max_lag = static_cast<int32_t>(state.range(1));
    if (skip_unsupported(state, level)) return;
    const tavol::LpcKernels& k = tavol::lpc_kernels_for(level);
    const std::vector<int32_t> x = music(kBlock);
    // One double longer than the block, with a zero in the last place. The buffers handed to
    // lpc_window and lpc_analyze below have the same extra element, so keep it when changing
    // sizes.
    std::vector<double> win(kBlock + 1);
    for (int32_t i = 0; i < kBlock; ++i) win[i] = x[i];
    win[kBlock] = 0.0;
    // Lags 0 to 32 take 33 entries, enough for the largest max_lag registered below.
    double ac[33];
    for (auto _ : state) {
        k.autocorrelation(win.data(), kBlock, max_lag, ac);
        benchmark::DoNotOptimize(ac);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Autocorrelation)
    ->ArgsProduct({{tavol::KERNELS_SCALAR, tavol::KERNELS_PORTABLE, tavol::KERNELS_AVX2,
                    tavol::KERNELS_AVX512},
                   {8, 12, 32}});

// Coefficients from the analysis itself, so that they have realistic sizes.
struct Predictors {
    // Row i belongs to the predictor of order i + 1, so order 8 uses qcoefs[7] with qshifts[7].
    int32_t qcoefs[32][32];
    int32_t qshifts[32];
};

// One analysis up to order 32 serves whichever order a bench asks for. The struct starts
// uninitialised, so a row has meaning only once lpc_analyze has written it.
Predictors predictors_of(const std::vector<int32_t>& x) {
    Predictors p;
    std::vector<double> win(x.size() + 1);
    tavol::lpc_analyze(tavol::bench::cpu_kernels(), x.data(), static_cast<int32_t>(x.size()), 32,
                       12, 5, p.qcoefs, p.qshifts, win.data());
    return p;
}

// range(2): 0 the reference, 1 the 64-bit kernel, 2 the 32-bit kernel, 3 the
// 16-bit pair kernel (where the level has one).
void BM_Residual(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    const int32_t order = static_cast<int32_t>(state.range(1));
    const int64_t kind = state.range(2);
    if (skip_unsupported(state, level)) return;
    const tavol::LpcKernels& k = tavol::lpc_kernels_for(level);
    const std::vector<int32_t> x = music(kBlock);
    const Predictors p = predictors_of(x);
    std::vector<int32_t> r(kBlock);
    // residual_pairs is null at a level without pair kernels, so this test must come before the
    // table is indexed below.
    if (kind == 3 && k.residual_pairs == nullptr) {
        state.SkipWithError("no pair kernel at this level");
        return;
    }
    // The kernel tables are indexed by the order itself but the coefficient rows by order - 1:
    // order 12 calls residual_wide[12] with qcoefs[11]. Kind 0 also lands on the narrow entry
    // here, but the loop never calls it.
    const tavol::LpcResidualFn fn = kind == 1   ? k.residual_wide[order]
                                    : kind == 3 ? k.residual_pairs[order]
                                                : k.residual_narrow[order];
    for (auto _ : state) {
        bool fits;
        // The reference does not depend on the level, so kind 0 times the same function at each
        // level that runs. The test itself costs one comparison per 4608 samples.
        if (kind == 0) {
            fits = tavol::lpc_residual_reference(r.data(), x.data(), kBlock, order,
                                                 p.qcoefs[order - 1], p.qshifts[order - 1]);
        } else {
            fits = fn(r.data(), x.data(), kBlock, p.qcoefs[order - 1], p.qshifts[order - 1]);
        }
        benchmark::DoNotOptimize(fits);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Residual)
    ->ArgsProduct({{tavol::KERNELS_SCALAR, tavol::KERNELS_PORTABLE, tavol::KERNELS_AVX2,
                    tavol::KERNELS_AVX512},
                   {2, 8, 12, 16, 24, 32},
                   {0, 1, 2, 3}});

void BM_Window(benchmark::State& state) {
    const std::vector<int32_t> x = music(kBlock);
    std::vector<double> win(kBlock + 1);
    for (auto _ : state) {
        tavol::lpc_window(tavol::bench::cpu_kernels(), x.data(), kBlock, win.data());
        benchmark::DoNotOptimize(win.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Window);

void BM_Peak(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    if (skip_unsupported(state, level)) return;
    const tavol::LpcKernels& k = tavol::lpc_kernels_for(level);
    const std::vector<int32_t> x = music(kBlock);
    for (auto _ : state) {
        // The peak is the sole result, so without the DoNotOptimize below the compiler would be
        // free to drop a call it can see through.
        const uint32_t peak = k.peak(x.data(), kBlock);
        benchmark::DoNotOptimize(peak);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Peak)
    ->Arg(tavol::KERNELS_SCALAR)
    ->Arg(tavol::KERNELS_PORTABLE)
    ->Arg(tavol::KERNELS_AVX2);

// The whole public path as the encoder uses it.
void BM_LpcAnalyzeEstimate(benchmark::State& state) {
    const std::vector<int32_t> x = music(kBlock);
    std::vector<double> win(kBlock + 1);
    // These arrays and win are reused by all rounds, so no allocation is timed.
    int32_t qcoefs[32][32];
    int32_t qshifts[32];
    const int32_t max_order = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        const int32_t order = tavol::lpc_analyze(tavol::bench::cpu_kernels(), x.data(), kBlock,
                                                 max_order, 12, 1, qcoefs, qshifts, win.data());
        benchmark::DoNotOptimize(order);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_LpcAnalyzeEstimate)->Arg(8)->Arg(32);

// Unlike BM_Residual, the caller names no kernel width here: it passes the kernel table, the order
// and the coefficients, so the time covers whatever compute_lpc_residual does around the kernel as
// well.
void BM_ComputeLpcResidual(benchmark::State& state) {
    const std::vector<int32_t> x = music(kBlock);
    const Predictors p = predictors_of(x);
    const int32_t order = static_cast<int32_t>(state.range(0));
    std::vector<int32_t> r(kBlock);
    for (auto _ : state) {
        const bool fits =
            tavol::compute_lpc_residual(tavol::bench::cpu_kernels(), r.data(), x.data(), kBlock,
                                        order, p.qcoefs[order - 1], p.qshifts[order - 1]);
        benchmark::DoNotOptimize(fits);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ComputeLpcResidual)->Arg(8)->Arg(12)->Arg(32);

}  // namespace
