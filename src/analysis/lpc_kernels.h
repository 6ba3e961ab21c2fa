// The hot kernels of the LPC analysis: the window, the autocorrelation of the
// windowed block and the residual of a quantised predictor. Each has a plain reference
// and faster twins; an encoder's kernel table (kernels.h) holds one set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "bitstream/cpu.h"

namespace tavol {

// The windowed block win[0 .. n] of n >= 2 samples (see lpc_window).
using WindowFn = void (*)(const int32_t* samples, int32_t n, double* win);

// The largest magnitude of n samples (2^31 for INT32_MIN).
using PeakFn = uint32_t (*)(const int32_t* samples, int32_t n);

// Autocorrelation of win[0 .. n] (win[n] must be 0) for lags 0 to max_lag
// into ac[0 .. max_lag]. Needs 1 <= max_lag < n. Every version adds exactly
// the same terms in exactly the same order for each lag, so all of them give
// bit-identical results. Each lag's two partial sums start at 1.0, not 0, so
// every ac[lag] carries 2.0 more than the plain sum: ac[0] is never 0, even
// for digital silence, and the coefficients of every stored file and pinned
// output follow from these values, so the start must stay.
using AutocorrelationFn = void (*)(const double* win, int32_t n, int32_t max_lag, double* ac);

// Residual of a predictor of a fixed order (the table index) for i = order to
// n - 1; the warm-up entries are left alone. Returns false when some residual
// does not fit in signed 32 bits.
using LpcResidualFn = bool (*)(int32_t* residual, const int32_t* samples, int32_t n,
                               const int32_t* coefs, int32_t shift);

// The 16-bit sample pairs of a block, for the pair kernels: pairs[t] holds
// samples[t] in its low half and samples[t - 1] in its high one, for t = 0
// to n - 1, with a sample of 0 before the first. Only for samples that all
// fit 16 bits.
using BuildPairsFn = void (*)(const int32_t* samples, int32_t n, int32_t* pairs);

// The residual as residual_pairs computes it, from the pairs a BuildPairsFn
// made of the same samples, so that a search over many predictors builds
// them once.
using LpcPairResidualFn = bool (*)(int32_t* residual, const int32_t* samples, const int32_t* pairs,
                                   int32_t n, const int32_t* coefs, int32_t shift);

// One level's kernels. The residual tables are indexed by the order, 1 to 32.
struct LpcKernels {
    WindowFn window;
    PeakFn peak;
    AutocorrelationFn autocorrelation;
    // Exact for any input: the prediction sum is formed in 64 bits and every
    // residual is checked for fitting 32 bits.
    const LpcResidualFn* residual_wide;
    // Only for inputs where max|sample| * (sum of |coef| + 1) < 2^31: then the
    // sum, the shifted prediction and the residual all fit 32 bits, so the
    // kernel works in 32 bits and checks nothing.
    const LpcResidualFn* residual_narrow;
    // Null, or for narrow inputs whose samples all fit 16 bits as well
    // (|sample| <= 32767): a kernel that multiplies 16-bit pairs.
    const LpcResidualFn* residual_pairs;
    // Null where residual_pairs is, else the same kernels from pairs built
    // beforehand, and their builder.
    BuildPairsFn build_pairs;
    const LpcPairResidualFn* residual_from_pairs;
};

// The kernels of one level, whatever the CPU: for the kernel tables and for
// benchmarks that compare the twins. Only call the levels the CPU runs.
const LpcKernels& lpc_kernels_for(KernelLevel level);

// The residual as compute_lpc_residual makes it, for callers that evaluate
// many predictors on one block: `peak` is the block's peak (the PeakFn
// kernel), computed once by the caller.
// `pairs`, when not null, holds the block's pairs (BuildPairsFn), built
// only where the level has pair kernels and the peak is at most 32767.
bool lpc_residual_with_peak(const LpcKernels& kernels, int32_t* residual, const int32_t* samples,
                            int32_t n, int32_t order, const int32_t* coefs, int32_t shift,
                            uint32_t peak, const int32_t* pairs = nullptr);

// ---- the individual kernels ----

void window_scalar(const int32_t* samples, int32_t n, double* win);
void window_avx2(const int32_t* samples, int32_t n, double* win);
uint32_t peak_scalar(const int32_t* samples, int32_t n);
uint32_t peak_avx2(const int32_t* samples, int32_t n);
void window_avx512(const int32_t* samples, int32_t n, double* win);
uint32_t peak_avx512(const int32_t* samples, int32_t n);

void autocorrelation_scalar(const double* win, int32_t n, int32_t max_lag, double* ac);
// Two lags per lane pair: SSE2 intrinsics on x86-64, the pairs of the
// compiler's vector extension elsewhere (also callable alone, for tests).
void autocorrelation_portable(const double* win, int32_t n, int32_t max_lag, double* ac);
void autocorrelation_pairs(const double* win, int32_t n, int32_t max_lag, double* ac);
void autocorrelation_avx2(const double* win, int32_t n, int32_t max_lag, double* ac);
// The lag-dependent head of every lag's first sum, head[0 .. max_lag], shared
// by the multi-lag kernels so that each lane then only repeats the common
// main loop.
void autocorrelation_heads(const double* win, int32_t max_lag, double* head);
void autocorrelation_avx512(const double* win, int32_t n, int32_t max_lag, double* ac);

// The last outputs of a 64-bit kernel, from `from` to n - 1, fewer than a
// vector: false when one leaves 32 bits. Each is stored all the same.
template <int32_t ORDER, std::size_t... J>
inline bool residual_wide_tail(int32_t* residual, const int32_t* samples, int32_t from, int32_t n,
                               const int32_t* coefs, int32_t shift, std::index_sequence<J...>) {
    const int32_t c[ORDER] = {coefs[J]...};
    bool fits = true;
    for (int32_t i = from; i < n; ++i) {
        const int32_t* const past = samples + i - 1;
        const int64_t sum =
            (... + (static_cast<int64_t>(c[J]) * past[-static_cast<std::ptrdiff_t>(J)]));
        const int64_t r = samples[i] - (sum >> shift);
        if (r < INT32_MIN || r > INT32_MAX) fits = false;
        residual[i] = static_cast<int32_t>(r);
    }
    return fits;
}

// The reference residual: a loop over the coefficients with a 64-bit sum.
bool lpc_residual_reference(int32_t* residual, const int32_t* samples, int32_t n, int32_t order,
                            const int32_t* coefs, int32_t shift);

// Straight-line predictors per order, in portable C++ and for AVX2.
extern const LpcResidualFn kLpcResidualWidePortable[33];
extern const LpcResidualFn kLpcResidualNarrowPortable[33];
extern const LpcResidualFn kLpcResidualWideAvx2[33];
extern const LpcResidualFn kLpcResidualNarrowAvx2[33];
extern const LpcResidualFn kLpcResidualPairsAvx2[33];  // 16-bit pairs by vpmaddwd
// The AVX-512 ones: 32-bit lanes, and 16-bit pairs through VNNI.
extern const LpcResidualFn kLpcResidualNarrowAvx512[33];
extern const LpcResidualFn kLpcResidualWideAvx512[33];
extern const LpcResidualFn kLpcResidualPairsVnni[33];
// The pair kernels from pairs built beforehand, and the builders: the plain
// loop (the reference) and its AVX2 and AVX-512 twins.
void build_pairs_scalar(const int32_t* samples, int32_t n, int32_t* pairs);
void build_pairs_avx2(const int32_t* samples, int32_t n, int32_t* pairs);
void build_pairs_avx512(const int32_t* samples, int32_t n, int32_t* pairs);
extern const LpcPairResidualFn kLpcResidualFromPairsAvx2[33];
extern const LpcPairResidualFn kLpcResidualFromPairsVnni[33];

}  // namespace tavol

// A table of one kernel template for orders 0 (unused) to 32.
#define TAVOL_ORDER_TABLE(K)                                                                       \
    {                                                                                              \
        nullptr, &K<1>, &K<2>, &K<3>, &K<4>, &K<5>, &K<6>, &K<7>, &K<8>, &K<9>, &K<10>, &K<11>,    \
            &K<12>, &K<13>, &K<14>, &K<15>, &K<16>, &K<17>, &K<18>, &K<19>, &K<20>, &K<21>,        \
            &K<22>, &K<23>, &K<24>, &K<25>, &K<26>, &K<27>, &K<28>, &K<29>, &K<30>, &K<31>, &K<32> \
    }
