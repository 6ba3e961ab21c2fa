// AVX2 twins of the LPC kernels, run only where the CPU reports AVX2. Only
// the kernels themselves carry the target attribute, so nothing shared with
// the rest of the program is compiled for AVX2.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "analysis/lpc_kernels.h"

#if !defined(__x86_64__)
#error "the AVX2 kernels are built for x86-64 alone"
#endif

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
        autocorrelation_portable(win, n, max_lag, ac);
        return;
    }
    const int32_t span = max_lag + 1;
    double head[33];
    autocorrelation_heads(win, max_lag, head);
    // Groups of four lags; where they do not come out even, the last group
    // overlaps the one before it and recomputes some lags identically.
    int32_t base[9];
    int count = 0;
    for (int32_t b = 0; b + 3 <= max_lag; b += 4) base[count++] = b;
    if (base[count - 1] + 3 < max_lag) base[count++] = max_lag - 3;
    // Each pass is bound by the latency of its additions when it has few
    // groups and by their throughput when it has many; five groups per pass
    // (ten accumulators) keeps both in balance and fits the registers.
    int g = 0;
    while (g < count) {
        const int left = count - g;
        const int take = left == 6 ? 3 : left < 5 ? left : 5;
        switch (take) {
            case 1:
                autocorrelation_pass_avx2<1>(win, n, span, base + g, head, ac);
                break;
            case 2:
                autocorrelation_pass_avx2<2>(win, n, span, base + g, head, ac);
                break;
            case 3:
                autocorrelation_pass_avx2<3>(win, n, span, base + g, head, ac);
                break;
            case 4:
                autocorrelation_pass_avx2<4>(win, n, span, base + g, head, ac);
                break;
            default:
                autocorrelation_pass_avx2<5>(win, n, span, base + g, head, ac);
                break;
        }
        g += take;
    }
}

void window_avx2(const int32_t* samples, int32_t n, double* win) {
    window_body(samples, n, win);
}

uint32_t peak_avx2(const int32_t* samples, int32_t n) {
    return peak_body(samples, n);
}

namespace {

// The 64-bit predictor eight samples at a time. vpmuldq multiplies the low
// 32 bits of each 64-bit lane, so one load of x[i - 1 - j .. i + 6 - j]
// feeds the even samples directly and the odd ones after a shift by 32.
template <int32_t ORDER, std::size_t... J>
TAVOL_KERNEL_TARGET bool residual_wide_avx2_impl(int32_t* __restrict residual,
                                                 const int32_t* __restrict samples, int32_t n,
                                                 const int32_t* coefs, int32_t shift,
                                                 std::index_sequence<J...>) {
    const __m256i c[ORDER] = {_mm256_set1_epi32(coefs[J])...};
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi64x(0x80000000LL);
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256i out_of_range = zero;
    int32_t i = ORDER;
    for (; i + 8 <= n; i += 8) {
        __m256i even = zero;
        __m256i odd = zero;
#pragma GCC unroll 32
        for (int32_t j = 0; j < ORDER; ++j) {
            const __m256i x =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i - 1 - j));
            even = _mm256_add_epi64(even, _mm256_mul_epi32(x, c[j]));
            odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), c[j]));
        }
        // Arithmetic shift of 64-bit lanes, which AVX2 lacks: shift the
        // one's complement of negative values logically and undo it.
        const __m256i even_sign = _mm256_cmpgt_epi64(zero, even);
        const __m256i odd_sign = _mm256_cmpgt_epi64(zero, odd);
        even =
            _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(even, even_sign), count), even_sign);
        odd = _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(odd, odd_sign), count), odd_sign);
        const __m256i x = _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i)), split);
        const __m256i r_even =
            _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(x)), even);
        const __m256i r_odd =
            _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1)), odd);
        out_of_range =
            _mm256_or_si256(out_of_range, _mm256_srli_epi64(_mm256_add_epi64(r_even, bias), 32));
        out_of_range =
            _mm256_or_si256(out_of_range, _mm256_srli_epi64(_mm256_add_epi64(r_odd, bias), 32));
        const __m256i r = _mm256_blend_epi32(r_even, _mm256_slli_epi64(r_odd, 32), 0xAA);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual + i), r);
    }
    const bool fits = _mm256_testz_si256(out_of_range, out_of_range) != 0;
    const bool tail_fits = residual_wide_tail<ORDER>(residual, samples, i, n, coefs, shift,
                                                     std::index_sequence<J...>{});
    return fits && tail_fits;
}

template <int32_t ORDER>
TAVOL_KERNEL_TARGET bool residual_wide_avx2(int32_t* residual, const int32_t* samples, int32_t n,
                                            const int32_t* coefs, int32_t shift) {
    return residual_wide_avx2_impl<ORDER>(residual, samples, n, coefs, shift,
                                          std::make_index_sequence<ORDER>{});
}

// Outputs per round of the pair version: its pairs live on the stack.
constexpr int32_t kPairChunk = 512;

// The coefficient pairs of a predictor, each broadcast to a vector: pair m
// holds c[2m] in its low half and c[2m + 1] (0 past the order) in its high one.
template <int32_t ORDER>
TAVOL_KERNEL_TARGET inline void coefficient_pairs(const int32_t* coefs, __m256i* c) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    for (int32_t m = 0; m < kPairs; ++m) {
        const uint32_t low = static_cast<uint16_t>(coefs[2 * m]);
        const uint32_t high = 2 * m + 1 < ORDER ? static_cast<uint16_t>(coefs[2 * m + 1]) : 0u;
        c[m] = _mm256_set1_epi32(static_cast<int32_t>(low | high << 16));
    }
}

// Up to twelve taps the coefficient pairs fit the registers beside one
// vector's sums, which is as fast; beyond, four vectors at a time.
template <int32_t ORDER>
inline constexpr bool kFourAtOnce = (ORDER + 1) / 2 > 6;

// Outputs i to i + 31 from the pairs p[-2m ..] = pair i - 1 - 2m onwards.
// Each coefficient pair is read once for all four vectors, so that however
// many taps there are, the pairs of coefficients need not stay in registers
// (sixteen of them would fill all of AVX2's), and each sum waits on its own
// additions only.
template <int32_t ORDER>
TAVOL_KERNEL_TARGET inline void four_vectors(int32_t* residual, const int32_t* samples,
                                             const int32_t* p, const __m256i* c, __m128i count) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    // Hidden from the compiler, which would otherwise keep all the
    // coefficient pairs and the loads that several taps share in registers,
    // or sum the products as a tree, and spill them.
    const __m256i* cp = c;
    __asm__("" : "+r"(cp));
#pragma GCC unroll 16
    for (int32_t m = 0; m < kPairs; ++m) {
        const __m256i cm = _mm256_load_si256(cp + m);
        const int32_t* q = p - 2 * m;
        __asm__("" : "+r"(q));
#pragma GCC unroll 4
        for (int32_t v = 0; v < 4; ++v) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 8 * v));
            acc[v] = _mm256_add_epi32(acc[v], _mm256_madd_epi16(x, cm));
            __asm__("" : "+x"(acc[v]));
        }
    }
#pragma GCC unroll 4
    for (int32_t v = 0; v < 4; ++v) {
        const __m256i prediction = _mm256_sra_epi32(acc[v], count);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 8 * v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual + 8 * v),
                            _mm256_sub_epi32(x, prediction));
    }
}

// Outputs i to i + 7, as four_vectors does them, the taps alternating between
// two sums.
template <int32_t ORDER>
TAVOL_KERNEL_TARGET inline void one_vector(int32_t* residual, const int32_t* samples,
                                           const int32_t* p, const __m256i* c, __m128i count) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int32_t m = 0; m < kPairs; ++m) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2 * m));
        if (m % 2 == 0) {
            even = _mm256_add_epi32(even, _mm256_madd_epi16(x, c[m]));
        } else {
            odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, c[m]));
        }
    }
    const __m256i prediction = _mm256_sra_epi32(_mm256_add_epi32(even, odd), count);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(residual), _mm256_sub_epi32(x, prediction));
}

// The last outputs, fewer than eight, as the portable kernel does them.
template <int32_t ORDER>
inline void pair_tail(int32_t* residual, const int32_t* samples, int32_t i, int32_t n,
                      const int32_t* coefs, int32_t shift) {
    for (; i < n; ++i) {
        int32_t sum = 0;
        for (int32_t j = 0; j < ORDER; ++j) sum += coefs[j] * samples[i - 1 - j];
        residual[i] = samples[i] - (sum >> shift);
    }
}

// Pairs t = from to end - 1 of samples into out[t - from], as
// build_pairs_scalar makes them (from >= 1).
TAVOL_KERNEL_TARGET inline void pairs_of(const int32_t* samples, int32_t from, int32_t end,
                                         int32_t* out) {
    int32_t t = from;
    for (; t + 8 <= end; t += 8) {
        const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + t));
        const __m256i before = _mm256_slli_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + t - 1)), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (t - from)),
                            _mm256_blend_epi16(now, before, 0xAA));
    }
    for (; t < end; ++t) {
        out[t - from] = static_cast<int32_t>(static_cast<uint16_t>(samples[t]) |
                                             static_cast<uint32_t>(samples[t - 1]) << 16);
    }
}

// Samples of 16 bits, two taps per multiply: vpmaddwd multiplies the two
// 16-bit halves of each lane by those of the coefficient pair and adds both
// products. Pair t holds x[t] in its low half and x[t - 1] in its high one,
// so that pair i - 1 - 2m against the coefficients (c[2m], c[2m + 1]) gives
// the terms of taps 2m and 2m + 1 of output i. The pairs of a chunk of
// outputs are built once and serve every tap. Only for narrow inputs (see
// LpcKernels): the sum stays within 32 bits, and wrap-around addition is
// associative, so the order of the terms changes nothing.
template <int32_t ORDER>
TAVOL_KERNEL_TARGET bool residual_pairs_avx2(int32_t* __restrict residual,
                                             const int32_t* __restrict samples, int32_t n,
                                             const int32_t* coefs, int32_t shift) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    alignas(32) __m256i c[kPairs];
    coefficient_pairs<ORDER>(coefs, c);
    const __m128i count = _mm_cvtsi32_si128(shift);
    alignas(32) int32_t pairs[kPairChunk + 2 * kPairs + 8];
    int32_t i = ORDER;
    while (i + 8 <= n) {
        // Outputs i to end - 1 read the pairs from base = i - 2 * kPairs + 1
        // (at least 0) to end - 2.
        const int32_t end = i + kPairChunk < n ? i + kPairChunk : n;
        const int32_t base = i - 2 * kPairs + 1;
        int32_t t = base;
        if (t == 0) {
            // x[-1] meets only a coefficient of 0 (an odd order's last pair).
            pairs[0] = static_cast<uint16_t>(samples[0]);
            t = 1;
        }
        pairs_of(samples, t, end, pairs + (t - base));
        for (; kFourAtOnce<ORDER> && i + 32 <= end; i += 32)
            four_vectors<ORDER>(residual + i, samples + i, pairs + (i - 1 - base), c, count);
        for (; i + 8 <= end; i += 8)
            one_vector<ORDER>(residual + i, samples + i, pairs + (i - 1 - base), c, count);
    }
    pair_tail<ORDER>(residual, samples, i, n, coefs, shift);
    return true;
}

// The same from the block's pairs built beforehand (build_pairs_avx2).
template <int32_t ORDER>
TAVOL_KERNEL_TARGET bool residual_from_pairs_avx2(int32_t* __restrict residual,
                                                  const int32_t* __restrict samples,
                                                  const int32_t* __restrict pairs, int32_t n,
                                                  const int32_t* coefs, int32_t shift) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    alignas(32) __m256i c[kPairs];
    coefficient_pairs<ORDER>(coefs, c);
    const __m128i count = _mm_cvtsi32_si128(shift);
    int32_t i = ORDER;
    for (; kFourAtOnce<ORDER> && i + 32 <= n; i += 32)
        four_vectors<ORDER>(residual + i, samples + i, pairs + (i - 1), c, count);
    for (; i + 8 <= n; i += 8)
        one_vector<ORDER>(residual + i, samples + i, pairs + (i - 1), c, count);
    pair_tail<ORDER>(residual, samples, i, n, coefs, shift);
    return true;
}

}  // namespace

const LpcResidualFn kLpcResidualWideAvx2[33] = TAVOL_ORDER_TABLE(residual_wide_avx2);
const LpcResidualFn kLpcResidualNarrowAvx2[33] = TAVOL_ORDER_TABLE(residual_narrow);
const LpcResidualFn kLpcResidualPairsAvx2[33] = TAVOL_ORDER_TABLE(residual_pairs_avx2);
const LpcPairResidualFn kLpcResidualFromPairsAvx2[33] = TAVOL_ORDER_TABLE(residual_from_pairs_avx2);

void build_pairs_avx2(const int32_t* samples, int32_t n, int32_t* pairs) {
    if (n <= 0) return;
    pairs[0] = static_cast<uint16_t>(samples[0]);
    pairs_of(samples, 1, n, pairs + 1);
}

}  // namespace tavol
