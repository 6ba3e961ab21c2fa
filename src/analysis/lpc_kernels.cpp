#include "analysis/lpc_kernels.h"

#include <cstddef>
#include <cstdint>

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

namespace {

#if defined(__SSE2__)
// The lag-dependent head of every lag's first sum, shared by the vector
// kernels so that each lane then only repeats the common main loop.
void autocorrelation_heads(const double* win, int32_t max_lag, double* head) {
    const int32_t span = max_lag + 1;
    for (int32_t lag = 0; lag <= max_lag; ++lag) {
        double first = 1.0;
        for (int32_t k = 0; k <= span - lag; ++k) first += win[k] * win[k + lag];
        head[lag] = first;
    }
}

// One pass over the block for G groups of two lags. Lane 0 of a group with
// base b holds lag b + 1 and lane 1 lag b, so that one unaligned load of
// win[j - b - 1], win[j - b] serves both lanes without a shuffle. Each lane
// runs the scalar kernel's additions in the scalar kernel's order.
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

}  // namespace

void autocorrelation_sse2(const double* win, int32_t n, int32_t max_lag, double* ac) {
#if defined(__SSE2__)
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
                autocorrelation_pass_sse2<1>(win, n, span, base + g, head, ac);
                break;
            case 2:
                autocorrelation_pass_sse2<2>(win, n, span, base + g, head, ac);
                break;
            case 3:
                autocorrelation_pass_sse2<3>(win, n, span, base + g, head, ac);
                break;
            default:
                autocorrelation_pass_sse2<4>(win, n, span, base + g, head, ac);
                break;
        }
    }
#else
    autocorrelation_scalar(win, n, max_lag, ac);
#endif
}

const LpcResidualFn kLpcResidualWideBase[33] = TAVOL_ORDER_TABLE(residual_wide);
const LpcResidualFn kLpcResidualNarrowBase[33] = TAVOL_ORDER_TABLE(residual_narrow);

namespace {

template <int32_t ORDER>
bool residual_reference(int32_t* residual, const int32_t* samples, int32_t n, const int32_t* coefs,
                        int32_t shift) {
    return lpc_residual_reference(residual, samples, n, ORDER, coefs, shift);
}

const LpcResidualFn kLpcResidualReference[33] = TAVOL_ORDER_TABLE(residual_reference);

LpcKernels& kernels_in_use() {
    static LpcKernels kernels = lpc_kernels_for(cpu_level_detected());
    return kernels;
}

}  // namespace

LpcKernels lpc_kernels_for(CpuLevel level) {
    LpcKernels k{};
    const LpcResidualFn* wide = kLpcResidualReference;
    const LpcResidualFn* narrow = kLpcResidualReference;
    k.window = window_scalar;
    k.peak = peak_scalar;
    k.autocorrelation = autocorrelation_scalar;
    if (level >= CPU_SSE2) {
        k.autocorrelation = autocorrelation_sse2;
        wide = kLpcResidualWideBase;
        narrow = kLpcResidualNarrowBase;
    }
#if defined(TAVOL_X86_64)
    if (level >= CPU_AVX2) {
        k.window = window_avx2;
        k.peak = peak_avx2;
        k.autocorrelation = autocorrelation_avx2;
        wide = kLpcResidualWideAvx2;
        narrow = kLpcResidualNarrowAvx2;
    }
#endif
    for (int order = 0; order <= 32; ++order) {
        k.residual_wide[order] = wide[order];
        k.residual_narrow[order] = narrow[order];
    }
    return k;
}

const LpcKernels& lpc_kernels() {
    return kernels_in_use();
}

CpuLevel lpc_use_kernels(CpuLevel level) {
    const CpuLevel detected = cpu_level_detected();
    const CpuLevel chosen = level < detected ? level : detected;
    kernels_in_use() = lpc_kernels_for(chosen);
    return chosen;
}

}  // namespace tavol
