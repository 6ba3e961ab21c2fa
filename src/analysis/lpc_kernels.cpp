#include "analysis/lpc_kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define TAVOL_KERNEL_TARGET
#include "analysis/lpc_kernel_body.h"

namespace tavol {

// The baseline builds of the window and the peak serve as the references:
// both are element-wise, so vectorising changes nothing in their results.
void window_scalar(const int32_t* samples, int32_t n, double* win) {
    window_body(samples, n, win);
}

uint32_t peak_scalar(const int32_t* samples, int32_t n) {
    return peak_body(samples, n);
}

void autocorrelation_scalar(const double* win, int32_t n, int32_t max_lag, double* ac) {
    const int32_t span = max_lag + 1;
    for (int32_t lag = 0; lag <= max_lag; ++lag) {
        double first = 1.0;
        double second = 1.0;
        for (int32_t k = 0; k <= span - lag; ++k) first += win[k] * win[k + lag];
        // Two independent sums over alternate samples; win[n] == 0 makes the
        // last pair harmless when j + 1 reaches n.
        for (int32_t j = span + 1; j < n; j += 2) {
            first += win[j] * win[j - lag];
            second += win[j + 1] * win[j + 1 - lag];
        }
        ac[lag] = first + second;
    }
}

bool lpc_residual_reference(int32_t* residual, const int32_t* samples, int32_t n, int32_t order,
                            const int32_t* coefs, int32_t shift) {
    bool fits = true;
    for (int32_t i = order; i < n; ++i) {
        int64_t sum = 0;
        for (int32_t j = 0; j < order; ++j) {
            sum += static_cast<int64_t>(coefs[j]) * samples[i - 1 - j];
        }
        const int64_t r = samples[i] - (sum >> shift);
        if (r < INT32_MIN || r > INT32_MAX) fits = false;
        residual[i] = static_cast<int32_t>(r);
    }
    return fits;
}

void build_pairs_scalar(const int32_t* samples, int32_t n, int32_t* pairs) {
    for (int32_t t = 0; t < n; ++t) {
        const uint32_t before = t > 0 ? static_cast<uint32_t>(samples[t - 1]) : 0u;
        pairs[t] = static_cast<int32_t>(static_cast<uint16_t>(samples[t]) | before << 16);
    }
}

void autocorrelation_heads(const double* win, int32_t max_lag, double* head) {
    const int32_t span = max_lag + 1;
    for (int32_t lag = 0; lag <= max_lag; ++lag) {
        double first = 1.0;
        for (int32_t k = 0; k <= span - lag; ++k) first += win[k] * win[k + lag];
        head[lag] = first;
    }
}

namespace {

// Two doubles side by side, in the compiler's portable vector extension:
// SSE2 on x86-64, Advanced SIMD on ARM64, a pair of scalars elsewhere.
typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One pass over the block for G groups of two lags. Lane 0 of a group with
// base b holds lag b + 1 and lane 1 lag b, so that one unaligned load of
// win[j - b - 1], win[j - b] serves both lanes without a shuffle. Each lane
// runs the scalar kernel's additions in the scalar kernel's order.
template <int G>
void autocorrelation_pass(const double* win, int32_t n, int32_t span, const int32_t* base,
                          const double* head, double* ac) {
    Pair first[G];
    Pair second[G];
    for (int g = 0; g < G; ++g) {
        first[g] = Pair{head[base[g] + 1], head[base[g]]};
        second[g] = Pair{1.0, 1.0};
    }
    for (int32_t j = span + 1; j < n; j += 2) {
        const Pair a = Pair{win[j], win[j]};
        const Pair b = Pair{win[j + 1], win[j + 1]};
        for (int g = 0; g < G; ++g) {
            const double* const p = win + j - base[g] - 1;
            first[g] += a * load_pair(p);
            second[g] += b * load_pair(p + 1);
        }
    }
    for (int g = 0; g < G; ++g) {
        const Pair sum = first[g] + second[g];
        ac[base[g] + 1] = sum[0];
        ac[base[g]] = sum[1];
    }
}

#if defined(__SSE2__)
// The same pass in SSE2 intrinsics.
template <int G>
void autocorrelation_pass_sse2(const double* win, int32_t n, int32_t span, const int32_t* base,
                               const double* head, double* ac) {
    __m128d first[G];
    __m128d second[G];
    for (int g = 0; g < G; ++g) {
        first[g] = _mm_set_pd(head[base[g]], head[base[g] + 1]);
        second[g] = _mm_set1_pd(1.0);
    }
    for (int32_t j = span + 1; j < n; j += 2) {
        const __m128d a = _mm_set1_pd(win[j]);
        const __m128d b = _mm_set1_pd(win[j + 1]);
        for (int g = 0; g < G; ++g) {
            const double* const p = win + j - base[g] - 1;
            first[g] = _mm_add_pd(first[g], _mm_mul_pd(a, _mm_loadu_pd(p)));
            second[g] = _mm_add_pd(second[g], _mm_mul_pd(b, _mm_loadu_pd(p + 1)));
        }
    }
    for (int g = 0; g < G; ++g) {
        double out[2];
        _mm_storeu_pd(out, _mm_add_pd(first[g], second[g]));
        ac[base[g] + 1] = out[0];
        ac[base[g]] = out[1];
    }
}
#endif

template <int G, bool SSE2>
void autocorrelation_pass_of(const double* win, int32_t n, int32_t span, const int32_t* base,
                             const double* head, double* ac) {
#if defined(__SSE2__)
    if constexpr (SSE2) {
        autocorrelation_pass_sse2<G>(win, n, span, base, head, ac);
        return;
    }
#endif
    autocorrelation_pass<G>(win, n, span, base, head, ac);
}

template <bool SSE2>
void autocorrelation_two_lag_groups(const double* win, int32_t n, int32_t max_lag, double* ac) {
    double head[33];
    autocorrelation_heads(win, max_lag, head);
    // Groups of two lags; when max_lag + 1 is odd the last group overlaps the
    // one before it, which recomputes one lag with identical arithmetic.
    int32_t base[17];
    int count = 0;
    for (int32_t b = 0; b + 1 <= max_lag; b += 2) base[count++] = b;
    if (max_lag % 2 == 0) base[count++] = max_lag - 1;
    const int32_t span = max_lag + 1;
    for (int g = 0; g < count; g += 4) {
        switch (count - g) {
            case 1:
                autocorrelation_pass_of<1, SSE2>(win, n, span, base + g, head, ac);
                break;
            case 2:
                autocorrelation_pass_of<2, SSE2>(win, n, span, base + g, head, ac);
                break;
            case 3:
                autocorrelation_pass_of<3, SSE2>(win, n, span, base + g, head, ac);
                break;
            default:
                autocorrelation_pass_of<4, SSE2>(win, n, span, base + g, head, ac);
                break;
        }
    }
}

}  // namespace

void autocorrelation_pairs(const double* win, int32_t n, int32_t max_lag, double* ac) {
    autocorrelation_two_lag_groups<false>(win, n, max_lag, ac);
}

void autocorrelation_portable(const double* win, int32_t n, int32_t max_lag, double* ac) {
    // Every x86-64 CPU has SSE2, whose intrinsics the compiler schedules
    // better here than the pairs of the vector extension.
#if defined(__SSE2__)
    autocorrelation_two_lag_groups<true>(win, n, max_lag, ac);
#else
    autocorrelation_pairs(win, n, max_lag, ac);
#endif
}

const LpcResidualFn kLpcResidualWidePortable[33] = TAVOL_ORDER_TABLE(residual_wide);
const LpcResidualFn kLpcResidualNarrowPortable[33] = TAVOL_ORDER_TABLE(residual_narrow);

namespace {

template <int32_t ORDER>
bool residual_reference(int32_t* residual, const int32_t* samples, int32_t n, const int32_t* coefs,
                        int32_t shift) {
    return lpc_residual_reference(residual, samples, n, ORDER, coefs, shift);
}

const LpcResidualFn kLpcResidualReference[33] = TAVOL_ORDER_TABLE(residual_reference);

// Constants, so that nothing is written after start-up and every thread
// reads the same tables.
constexpr LpcKernels kScalar = {window_scalar,
                                peak_scalar,
                                autocorrelation_scalar,
                                kLpcResidualReference,
                                kLpcResidualReference,
                                nullptr,
                                nullptr,
                                nullptr};
constexpr LpcKernels kPortable = {window_scalar,
                                  peak_scalar,
                                  autocorrelation_portable,
                                  kLpcResidualWidePortable,
                                  kLpcResidualNarrowPortable,
                                  nullptr,
                                  nullptr,
                                  nullptr};
#if defined(TAVOL_X86_64)
constexpr LpcKernels kAvx2 = {window_avx2,
                              peak_avx2,
                              autocorrelation_avx2,
                              kLpcResidualWideAvx2,
                              kLpcResidualNarrowAvx2,
                              kLpcResidualPairsAvx2,
                              build_pairs_avx2,
                              kLpcResidualFromPairsAvx2};
constexpr LpcKernels kAvx512 = {window_avx512,
                                peak_avx512,
                                autocorrelation_avx512,
                                kLpcResidualWideAvx512,
                                kLpcResidualNarrowAvx512,
                                kLpcResidualPairsAvx2,
                                build_pairs_avx2,
                                kLpcResidualFromPairsAvx2};
constexpr LpcKernels kAvx512Vnni = {window_avx512,
                                    peak_avx512,
                                    autocorrelation_avx512,
                                    kLpcResidualWideAvx512,
                                    kLpcResidualNarrowAvx512,
                                    kLpcResidualPairsVnni,
                                    build_pairs_avx512,
                                    kLpcResidualFromPairsVnni};
#endif

}  // namespace

const LpcKernels& lpc_kernels_for(KernelLevel level) {
#if defined(TAVOL_X86_64)
    if (level >= KERNELS_AVX512) return cpu_features().vnni ? kAvx512Vnni : kAvx512;
    if (level >= KERNELS_AVX2) return kAvx2;
#endif
    return level >= KERNELS_PORTABLE ? kPortable : kScalar;
}

}  // namespace tavol
