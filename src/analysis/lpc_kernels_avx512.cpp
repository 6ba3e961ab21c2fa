// AVX-512 twins of the autocorrelation and the LPC residual, run only where the CPU reports the
// AVX-512 level (F, BW, VL, DQ, CD), the 16-bit pair version only where it
// reports VNNI too. Only the kernels carry the target attributes.
//
// The narrow ones work in 32 bits and are for the narrow case alone (see
// LpcKernels): the prediction sum cannot leave 32 bits, and wrap-around
// addition is associative, so summing the terms in another order gives the
// reference's residual exactly. The wide one sums in 64 bits, for samples
// of any width.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "analysis/lpc_kernels.h"
#include "bitstream/md5_pump.h"

#if !defined(__x86_64__)
#error "the AVX-512 kernels are built for x86-64 alone"
#endif

#include <immintrin.h>

#define TAVOL_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd")))
#define TAVOL_VNNI_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx512vnni")))

// The window and the peak: the plain bodies, compiled for AVX-512.
#define TAVOL_KERNEL_TARGET TAVOL_AVX512_TARGET
#include "analysis/lpc_kernel_body.h"

namespace tavol {

namespace {

// The shifts go through their zero-masking forms: GCC 12 warns about the
// undefined vector inside the plain ones.

// The last outputs, fewer than a vector, as the portable kernel does them.
template <int32_t ORDER, std::size_t... J>
inline bool residual_tail(int32_t* residual, const int32_t* samples, int32_t from, int32_t n,
                          const int32_t* coefs, int32_t shift, std::index_sequence<J...>) {
    const int32_t c[ORDER] = {coefs[J]...};
    for (int32_t i = from; i < n; ++i) {
        const int32_t* const past = samples + i - 1;
        const int32_t sum = (... + (c[J] * past[-static_cast<std::ptrdiff_t>(J)]));
        residual[i] = samples[i] - (sum >> shift);
    }
    return true;
}

// Sixteen outputs at a time with one 32-bit multiply per tap; the taps
// alternate between two sums so that the additions do not wait on each other.
template <int32_t ORDER>
TAVOL_AVX512_TARGET bool residual_narrow_avx512(int32_t* __restrict residual,
                                                const int32_t* __restrict samples, int32_t n,
                                                const int32_t* coefs, int32_t shift) {
    __m512i c[ORDER];
    for (int32_t j = 0; j < ORDER; ++j) c[j] = _mm512_set1_epi32(coefs[j]);
    const __m128i count = _mm_cvtsi32_si128(shift);
    int32_t i = ORDER;
    for (; i + 16 <= n; i += 16) {
        __m512i even = _mm512_setzero_si512();
        __m512i odd = _mm512_setzero_si512();
#pragma GCC unroll 32
        for (int32_t j = 0; j < ORDER; ++j) {
            const __m512i x = _mm512_loadu_si512(samples + i - 1 - j);
            if (j % 2 == 0) {
                even = _mm512_add_epi32(even, _mm512_mullo_epi32(x, c[j]));
            } else {
                odd = _mm512_add_epi32(odd, _mm512_mullo_epi32(x, c[j]));
            }
        }
        const __m512i prediction =
            _mm512_maskz_sra_epi32(0xFFFF, _mm512_add_epi32(even, odd), count);
        _mm512_storeu_si512(residual + i,
                            _mm512_sub_epi32(_mm512_loadu_si512(samples + i), prediction));
    }
    return residual_tail<ORDER>(residual, samples, i, n, coefs, shift,
                                std::make_index_sequence<ORDER>{});
}

// Outputs per round of the pair version: its pairs live on the stack.
constexpr int32_t kPairChunk = 512;

// Outputs i to i + 15 from the pairs p[-2m ..] = pair i - 1 - 2m onwards, the
// taps alternating between two sums.
template <int32_t kPairs>
TAVOL_VNNI_TARGET inline void pair_vector(int32_t* residual, const int32_t* samples,
                                          const int32_t* p, const __m512i* c, __m128i count) {
    __m512i even = _mm512_setzero_si512();
    __m512i odd = _mm512_setzero_si512();
#pragma GCC unroll 16
    for (int32_t m = 0; m < kPairs; ++m) {
        const __m512i x = _mm512_loadu_si512(p - 2 * m);
        if (m % 2 == 0) {
            even = _mm512_dpwssd_epi32(even, x, c[m]);
        } else {
            odd = _mm512_dpwssd_epi32(odd, x, c[m]);
        }
    }
    const __m512i prediction = _mm512_maskz_sra_epi32(0xFFFF, _mm512_add_epi32(even, odd), count);
    _mm512_storeu_si512(residual, _mm512_sub_epi32(_mm512_loadu_si512(samples), prediction));
}

// Pairs t = from to end - 1 of samples into out[t - from], as
// build_pairs_scalar makes them (from >= 1).
TAVOL_AVX512_TARGET inline void pairs_of(const int32_t* samples, int32_t from, int32_t end,
                                         int32_t* out) {
    int32_t t = from;
    for (; t + 16 <= end; t += 16) {
        const __m512i now = _mm512_loadu_si512(samples + t);
        const __m512i before =
            _mm512_maskz_slli_epi32(0xFFFF, _mm512_loadu_si512(samples + t - 1), 16);
        _mm512_storeu_si512(out + (t - from), _mm512_mask_blend_epi16(0xAAAAAAAAu, now, before));
    }
    for (; t < end; ++t) {
        out[t - from] = static_cast<int32_t>(static_cast<uint16_t>(samples[t]) |
                                             static_cast<uint32_t>(samples[t - 1]) << 16);
    }
}

// Samples of 16 bits, two taps per instruction: vpdpwssd multiplies the two
// 16-bit halves of each lane by those of the coefficient pair and adds both
// products. Pair t holds x[t] in its low half and x[t - 1] in its high one,
// so that pair i - 1 - 2m against the coefficients (c[2m], c[2m + 1]) gives
// the terms of taps 2m and 2m + 1 of output i. The pairs of a chunk of
// outputs are built once and serve every tap.
template <int32_t ORDER>
TAVOL_VNNI_TARGET bool residual_pairs_vnni(int32_t* __restrict residual,
                                           const int32_t* __restrict samples, int32_t n,
                                           const int32_t* coefs, int32_t shift) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    __m512i c[kPairs];
    for (int32_t m = 0; m < kPairs; ++m) {
        const uint32_t low = static_cast<uint16_t>(coefs[2 * m]);
        const uint32_t high = 2 * m + 1 < ORDER ? static_cast<uint16_t>(coefs[2 * m + 1]) : 0u;
        c[m] = _mm512_set1_epi32(static_cast<int32_t>(low | high << 16));
    }
    const __m128i count = _mm_cvtsi32_si128(shift);
    alignas(64) int32_t pairs[kPairChunk + 2 * kPairs + 16];
    int32_t i = ORDER;
    while (i + 16 <= n) {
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
        for (; i + 16 <= end; i += 16)
            pair_vector<kPairs>(residual + i, samples + i, pairs + (i - 1 - base), c, count);
    }
    return residual_tail<ORDER>(residual, samples, i, n, coefs, shift,
                                std::make_index_sequence<ORDER>{});
}

// The same from the block's pairs built beforehand (build_pairs_avx512).
template <int32_t ORDER>
TAVOL_VNNI_TARGET bool residual_from_pairs_vnni(int32_t* __restrict residual,
                                                const int32_t* __restrict samples,
                                                const int32_t* __restrict pairs, int32_t n,
                                                const int32_t* coefs, int32_t shift) {
    constexpr int32_t kPairs = (ORDER + 1) / 2;
    __m512i c[kPairs];
    for (int32_t m = 0; m < kPairs; ++m) {
        const uint32_t low = static_cast<uint16_t>(coefs[2 * m]);
        const uint32_t high = 2 * m + 1 < ORDER ? static_cast<uint16_t>(coefs[2 * m + 1]) : 0u;
        c[m] = _mm512_set1_epi32(static_cast<int32_t>(low | high << 16));
    }
    const __m128i count = _mm_cvtsi32_si128(shift);
    int32_t i = ORDER;
    // While the frame's MD5 has blocks left, each takes sixteen vectors
    // beside its steps (see md5_pump.h).
#define TAVOL_PAIR_VECTOR_BESIDE(k)                                                                \
    pair_vector<kPairs>(residual + i + 16 * (k), samples + i + 16 * (k), pairs + (i + 16 * (k)-1), \
                        c, count)
    TAVOL_MD5_BLOCKS_BESIDE(i, 256, n, TAVOL_PAIR_VECTOR_BESIDE);
#undef TAVOL_PAIR_VECTOR_BESIDE
    for (; i + 16 <= n; i += 16)
        pair_vector<kPairs>(residual + i, samples + i, pairs + (i - 1), c, count);
    return residual_tail<ORDER>(residual, samples, i, n, coefs, shift,
                                std::make_index_sequence<ORDER>{});
}

// Lanes k to 7 of `low` followed by lanes 0 to k - 1 of `high` (k = 1 to
// 7): the window k doubles past `low`'s.
TAVOL_AVX512_TARGET inline __m512d shifted(__m512d high, __m512d low, int k) {
    const __m512i h = _mm512_castpd_si512(high);
    const __m512i l = _mm512_castpd_si512(low);
    switch (k) {
        case 1:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 1));
        case 2:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 2));
        case 3:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 3));
        case 4:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 4));
        case 5:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 5));
        case 6:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 6));
        default:
            return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, h, l, 7));
    }
}

// One round of autocorrelation_pass_avx512: samples j to j + 7 against
// the windows of every group, from `now` (the windows at j) and the next
// round's, which become `now`.
template <int G>
__attribute__((always_inline)) TAVOL_AVX512_TARGET inline void autocorrelation_round(
    const double* win, int32_t j, const int32_t* base, __m512d* now, __m512d* first,
    __m512d* second) {
    __m512d next[G];
    for (int g = 0; g < G; ++g) next[g] = _mm512_loadu_pd(win + j + 8 - base[g] - 7);
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
        const __m512d a = _mm512_set1_pd(win[j + k]);
        const __m512d c = _mm512_set1_pd(win[j + k + 1]);
        for (int g = 0; g < G; ++g) {
            const __m512d x = k == 0 ? now[g] : shifted(next[g], now[g], k);
            const __m512d y = shifted(next[g], now[g], k + 1);
            first[g] = _mm512_add_pd(first[g], _mm512_mul_pd(a, x));
            second[g] = _mm512_add_pd(second[g], _mm512_mul_pd(c, y));
        }
    }
    for (int g = 0; g < G; ++g) now[g] = next[g];
}

// One pass over the block for G groups of eight lags, as the AVX2 kernel's
// groups of four: lane m of a group with base b holds lag b + 7 - m, so that
// one unaligned load of win[j - b - 7] to win[j - b] serves all eight lanes.
// Each lane runs the scalar kernel's additions in the scalar kernel's order,
// and nothing is fused (separate multiplies and adds).
template <int G>
TAVOL_AVX512_TARGET void autocorrelation_pass_avx512(const double* win, int32_t n, int32_t span,
                                                     const int32_t* base, const double* head,
                                                     double* ac) {
    __m512d first[G];
    __m512d second[G];
    for (int g = 0; g < G; ++g) {
        const int32_t b = base[g];
        first[g] = _mm512_set_pd(head[b], head[b + 1], head[b + 2], head[b + 3], head[b + 4],
                                 head[b + 5], head[b + 6], head[b + 7]);
        second[g] = _mm512_set1_pd(1.0);
    }
    int32_t j = span + 1;
    // Eight samples a round: group g needs win[j + k - b - 7 .. j + k - b]
    // for k = 0 to 7, each one window further than the last, so one load
    // per group and round (the next round's first window) gives them all
    // by valignq of the two, where eight loads crossing cache lines as
    // often as not held the loop to their pace. The sums take the same
    // terms in the same order. The round reads up to win[j + 8], the
    // element past the block that the pairs below read too; a block too
    // short for one round loads nothing here.
    __m512d now[G];
    for (int g = 0; g < G; ++g)
        now[g] = j + 8 <= n ? _mm512_loadu_pd(win + j - base[g] - 7) : _mm512_setzero_pd();
        // While the frame's MD5 has blocks left, each takes sixteen rounds
        // beside its steps (see md5_pump.h).
#define TAVOL_AUTOCORRELATION_BESIDE(k) \
    autocorrelation_round<G>(win, j + 8 * (k), base, now, first, second)
    TAVOL_MD5_BLOCKS_BESIDE(j, 8 * 16, n, TAVOL_AUTOCORRELATION_BESIDE);
#undef TAVOL_AUTOCORRELATION_BESIDE
    for (; j + 8 <= n; j += 8) autocorrelation_round<G>(win, j, base, now, first, second);
    for (; j < n; j += 2) {
        const __m512d a = _mm512_set1_pd(win[j]);
        const __m512d c = _mm512_set1_pd(win[j + 1]);
        for (int g = 0; g < G; ++g) {
            const double* const p = win + j - base[g] - 7;
            first[g] = _mm512_add_pd(first[g], _mm512_mul_pd(a, _mm512_loadu_pd(p)));
            second[g] = _mm512_add_pd(second[g], _mm512_mul_pd(c, _mm512_loadu_pd(p + 1)));
        }
    }
    for (int g = 0; g < G; ++g) {
        alignas(64) double out[8];
        _mm512_store_pd(out, _mm512_add_pd(first[g], second[g]));
        for (int m = 0; m < 8; ++m) ac[base[g] + 7 - m] = out[m];
    }
}

// The 64-bit predictor sixteen samples at a time, as the AVX2 one does it
// eight at a time: vpmuldq multiplies the low 32 bits of each 64-bit lane,
// so one load of x[i - 1 - j .. i + 14 - j] feeds the even samples directly
// and the odd ones after a shift by 32. The products and their sum are
// exact in 64 bits, so the order of the terms changes nothing.
template <int32_t ORDER, std::size_t... J>
TAVOL_AVX512_TARGET bool residual_wide_avx512_impl(int32_t* __restrict residual,
                                                   const int32_t* __restrict samples, int32_t n,
                                                   const int32_t* coefs, int32_t shift,
                                                   std::index_sequence<J...>) {
    constexpr __mmask8 kAll = 0xFF;
    const __m512i c[ORDER] = {_mm512_set1_epi32(coefs[J])...};
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i lowest = _mm512_set1_epi64(INT32_MIN);
    const __m512i highest = _mm512_set1_epi64(INT32_MAX);
    const __m512i split = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    __mmask8 out_of_range = 0;
    int32_t i = ORDER;
    for (; i + 16 <= n; i += 16) {
        __m512i even = zero;
        __m512i odd = zero;
#pragma GCC unroll 32
        for (int32_t j = 0; j < ORDER; ++j) {
            const __m512i x = _mm512_loadu_si512(samples + i - 1 - j);
            even = _mm512_add_epi64(even, _mm512_maskz_mul_epi32(kAll, x, c[j]));
            odd = _mm512_add_epi64(
                odd, _mm512_maskz_mul_epi32(kAll, _mm512_maskz_srli_epi64(kAll, x, 32), c[j]));
        }
        even = _mm512_maskz_sra_epi64(kAll, even, count);
        odd = _mm512_maskz_sra_epi64(kAll, odd, count);
        const __m512i x =
            _mm512_maskz_permutexvar_epi32(0xFFFF, split, _mm512_loadu_si512(samples + i));
        const __m512i r_even = _mm512_sub_epi64(
            _mm512_maskz_cvtepi32_epi64(kAll, _mm512_maskz_extracti64x4_epi64(0xF, x, 0)), even);
        const __m512i r_odd = _mm512_sub_epi64(
            _mm512_maskz_cvtepi32_epi64(kAll, _mm512_maskz_extracti64x4_epi64(0xF, x, 1)), odd);
        out_of_range |=
            _mm512_cmplt_epi64_mask(r_even, lowest) | _mm512_cmpgt_epi64_mask(r_even, highest) |
            _mm512_cmplt_epi64_mask(r_odd, lowest) | _mm512_cmpgt_epi64_mask(r_odd, highest);
        const __m512i r =
            _mm512_mask_blend_epi32(0xAAAA, r_even, _mm512_maskz_slli_epi64(kAll, r_odd, 32));
        _mm512_storeu_si512(residual + i, r);
    }
    const bool fits = out_of_range == 0;
    const bool tail_fits = residual_wide_tail<ORDER>(residual, samples, i, n, coefs, shift,
                                                     std::index_sequence<J...>{});
    return fits && tail_fits;
}

template <int32_t ORDER>
TAVOL_AVX512_TARGET bool residual_wide_avx512(int32_t* residual, const int32_t* samples, int32_t n,
                                              const int32_t* coefs, int32_t shift) {
    return residual_wide_avx512_impl<ORDER>(residual, samples, n, coefs, shift,
                                            std::make_index_sequence<ORDER>{});
}

}  // namespace

void autocorrelation_avx512(const double* win, int32_t n, int32_t max_lag, double* ac) {
    if (max_lag < 7) {
        autocorrelation_avx2(win, n, max_lag, ac);
        return;
    }
    const int32_t span = max_lag + 1;
    double head[33];
    autocorrelation_heads(win, max_lag, head);
    // Groups of eight lags; where they do not come out even, the last group
    // overlaps the one before it and recomputes some lags identically. All
    // of them (at most five) go in one pass.
    int32_t base[5];
    int count = 0;
    for (int32_t b = 0; b + 7 <= max_lag; b += 8) base[count++] = b;
    if (base[count - 1] + 7 < max_lag) base[count++] = max_lag - 7;
    switch (count) {
        case 1:
            autocorrelation_pass_avx512<1>(win, n, span, base, head, ac);
            break;
        case 2:
            autocorrelation_pass_avx512<2>(win, n, span, base, head, ac);
            break;
        case 3:
            autocorrelation_pass_avx512<3>(win, n, span, base, head, ac);
            break;
        case 4:
            autocorrelation_pass_avx512<4>(win, n, span, base, head, ac);
            break;
        default:
            autocorrelation_pass_avx512<5>(win, n, span, base, head, ac);
            break;
    }
}

void window_avx512(const int32_t* samples, int32_t n, double* win) {
    window_body(samples, n, win);
}

uint32_t peak_avx512(const int32_t* samples, int32_t n) {
    return peak_body(samples, n);
}

const LpcResidualFn kLpcResidualNarrowAvx512[33] = TAVOL_ORDER_TABLE(residual_narrow_avx512);
const LpcResidualFn kLpcResidualWideAvx512[33] = TAVOL_ORDER_TABLE(residual_wide_avx512);
const LpcResidualFn kLpcResidualPairsVnni[33] = TAVOL_ORDER_TABLE(residual_pairs_vnni);
const LpcPairResidualFn kLpcResidualFromPairsVnni[33] = TAVOL_ORDER_TABLE(residual_from_pairs_vnni);

void build_pairs_avx512(const int32_t* samples, int32_t n, int32_t* pairs) {
    if (n <= 0) return;
    pairs[0] = static_cast<uint16_t>(samples[0]);
    pairs_of(samples, 1, n, pairs + 1);
}

}  // namespace tavol
