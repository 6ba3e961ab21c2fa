// AVX2 twins of the LPC kernels, run only where the CPU reports AVX2. Only
// the kernels themselves carry the target attribute, so nothing shared with
// the rest of the program is compiled for AVX2.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "analysis/lpc_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define TAVOL_KERNEL_TARGET __attribute__((target("avx2")))
#include "analysis/lpc_kernel_body.h"

namespace tavol {

namespace {

// One pass over the block for G groups of four lags. Lane m of a group with
// base b holds lag b + 3 - m, so that one unaligned load of win[j - b - 3] to
// win[j - b] serves all four lanes without a shuffle. Each lane runs the
// scalar kernel's additions in the scalar kernel's order; there is no fused
// multiply-add (AVX2 alone does not enable it).
template <int G>
TAVOL_KERNEL_TARGET void autocorrelation_pass_avx2(const double* win, int32_t n, int32_t span,
                                                   const int32_t* base, const double* head,
                                                   double* ac) {
    __m256d first[G];
    __m256d second[G];
    for (int g = 0; g < G; ++g) {
        const int32_t b = base[g];
        first[g] = _mm256_set_pd(head[b], head[b + 1], head[b + 2], head[b + 3]);
        second[g] = _mm256_set1_pd(1.0);
    }
    for (int32_t j = span + 1; j < n; j += 2) {
        const __m256d a = _mm256_broadcast_sd(win + j);
        const __m256d c = _mm256_broadcast_sd(win + j + 1);
        for (int g = 0; g < G; ++g) {
            const double* const p = win + j - base[g] - 3;
            first[g] = _mm256_add_pd(first[g], _mm256_mul_pd(a, _mm256_loadu_pd(p)));
            second[g] = _mm256_add_pd(second[g], _mm256_mul_pd(c, _mm256_loadu_pd(p + 1)));
        }
    }
    for (int g = 0; g < G; ++g) {
        double out[4];
        _mm256_storeu_pd(out, _mm256_add_pd(first[g], second[g]));
        for (int m = 0; m < 4; ++m) ac[base[g] + 3 - m] = out[m];
    }
}

}  // namespace

void autocorrelation_avx2(const double* win, int32_t n, int32_t max_lag, double* ac) {
    if (max_lag < 3) {
        autocorrelation_sse2(win, n, max_lag, ac);
        return;
    }
    const int32_t span = max_lag + 1;
    double head[33];
    for (int32_t lag = 0; lag <= max_lag; ++lag) {
        double first = 1.0;
        for (int32_t k = 0; k <= span - lag; ++k) first += win[k] * win[k + lag];
        head[lag] = first;
    }
    // Groups of four lags; where they do not come out even, the last group
    // overlaps the one before it and recomputes some lags identically.
    int32_t base[9];
    int count = 0;
    for (int32_t b = 0; b + 3 <= max_lag; b += 4) base[count++] = b;
    if (base[count - 1] + 3 < max_lag) base[count++] = max_lag - 3;
    for (int g = 0; g < count; g += 4) {
        switch (count - g) {
            case 1:
                autocorrelation_pass_avx2<1>(win, n, span, base + g, head, ac);
                break;
            case 2:
                autocorrelation_pass_avx2<2>(win, n, span, base + g, head, ac);
                break;
            case 3:
                autocorrelation_pass_avx2<3>(win, n, span, base + g, head, ac);
                break;
            default:
                autocorrelation_pass_avx2<4>(win, n, span, base + g, head, ac);
                break;
        }
    }
}

void window_avx2(const int32_t* samples, int32_t n, double* win) {
    window_body(samples, n, win);
}

uint32_t peak_avx2(const int32_t* samples, int32_t n) {
    return peak_body(samples, n);
}

const LpcResidualFn kLpcResidualWideAvx2[33] = TAVOL_ORDER_TABLE(residual_wide);
const LpcResidualFn kLpcResidualNarrowAvx2[33] = TAVOL_ORDER_TABLE(residual_narrow);

}  // namespace tavol

#endif
