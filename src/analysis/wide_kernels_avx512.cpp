// The AVX-512 twin of the wide Rice search's pricing, run only where the
// CPU reports the AVX-512 level: eight partitions a step, in 64-bit lanes,
// with the bit lengths from the leading-zero count.
#include "analysis/wide_kernels.h"

#if !defined(__x86_64__)
#error "the AVX-512 kernels are built for x86-64 alone"
#endif

#include <immintrin.h>

#define TAVOL_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd")))

namespace tavol {

namespace {
// Every lane: the zero-masking forms, as GCC 12 warns about the undefined
// vector inside the plain ones.
constexpr __mmask8 kAll = 0xFF;
}  // namespace

// Follows choose_wide_partition lane by lane, with masks in place of its branches.
TAVOL_WIDE_TARGET uint64_t wide_level_price_avx512(const uint64_t* sums, const uint8_t* widths,
                                                   int32_t parts, uint64_t count, bool* wide) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i vcount = _mm512_set1_epi64(static_cast<int64_t>(count));
    const __m512i half = _mm512_set1_epi64(static_cast<int64_t>(count >> 1));
    const __m512i twice = _mm512_set1_epi64(static_cast<int64_t>(2 * count));
    const __m512i twice_width = _mm512_set1_epi64(std::bit_width(2 * count));
    const __m512i sixty_four = _mm512_set1_epi64(64);
    const __m512i max_k = _mm512_set1_epi64(kMaxWideRiceParam);
    const __m512i max_narrow_k = _mm512_set1_epi64(kMaxRiceParam);
    const __m512i max_raw = _mm512_set1_epi64(31);
    const __m512i escape_header = _mm512_set1_epi64(5);
    __m512i total = zero;
    __mmask8 wide_lanes = 0;
    for (int32_t j = 0; j < parts; j += 8) {
        // With 11 parts the second step has 3 left and the mask is (1 << 3) - 1 = 0b111. Full
        // steps skip the shift, which is undefined for 32 or more.
        const __mmask8 in_use = parts - j >= 8 ? static_cast<__mmask8>(0xFF)
                                               : static_cast<__mmask8>((1u << (parts - j)) - 1u);
        // Lanes outside the mask read as zero and their memory is not touched, so the arrays need
        // no padding.
        const __m512i sum = _mm512_maskz_loadu_epi64(in_use, sums + j);
        const __m512i width = _mm512_maskz_cvtepu8_epi64(
            kAll, _mm_maskz_loadu_epi8(static_cast<__mmask16>(in_use), widths + j));
        const __mmask8 tiny = _mm512_cmplt_epu64_mask(sum, half);
        // Wraps in the tiny lanes; their k is forced to 0 below.
        const __m512i a = _mm512_sub_epi64(sum, half);
        // The leading-zero count of 0 is 64, giving bit length 0. For count 4096 and A 100000 the
        // lengths are 14 and 17, so the guess is 3; 100000 >> 3 = 12500 exceeds 8192, and the step
        // makes k 4.
        const __m512i guess = _mm512_sub_epi64(
            _mm512_sub_epi64(sixty_four, _mm512_maskz_lzcnt_epi64(kAll, a)), twice_width);
        const __m512i floor_k = _mm512_maskz_max_epi64(kAll, guess, zero);
        const __mmask8 step =
            _mm512_cmpgt_epu64_mask(_mm512_maskz_srlv_epi64(kAll, a, floor_k), twice);
        __m512i k = _mm512_mask_add_epi64(floor_k, step, floor_k, one);
        // A guess below the maximum plus the step cannot pass it, so only the guess needs the
        // clamp.
        k = _mm512_mask_mov_epi64(k, _mm512_cmpge_epi64_mask(guess, max_k), max_k);
        k = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~tiny), k);
        // Counts below 2^32 and parameters below 32: the 32-bit multiply of
        // the low halves is exact.
        const __m512i rice =
            _mm512_add_epi64(_mm512_maskz_srlv_epi64(kAll, a, k),
                             _mm512_maskz_mul_epu32(kAll, _mm512_add_epi64(k, one), vcount));
        // The wrap cancels here: sum 10 and count 100 give A = -40 modulo 2^64, and adding 100
        // gives 60, the scalar 10 + 100 - 50.
        const __m512i coded = _mm512_mask_mov_epi64(rice, tiny, _mm512_add_epi64(a, vcount));
        const __m512i raw = _mm512_maskz_max_epi64(kAll, width, one);
        const __m512i bias = _mm512_maskz_mov_epi64(_mm512_cmpgt_epi64_mask(k, zero), half);
        const __m512i escaped = _mm512_add_epi64(
            _mm512_add_epi64(escape_header, _mm512_maskz_mul_epu32(kAll, vcount, raw)), bias);
        // A 32-bit width never escapes, and equal prices stay coded.
        const __mmask8 escape =
            _mm512_cmple_epi64_mask(raw, max_raw) & _mm512_cmplt_epu64_mask(escaped, coded);
        // An unused lane still computes a price from its zero sum, 50 for count 100, so the mask
        // must keep it out of the total.
        total = _mm512_mask_add_epi64(total, in_use, total,
                                      _mm512_mask_mov_epi64(coded, escape, escaped));
        // An escaped lane's k is not used for coding, so it must not raise the flag.
        wide_lanes |=
            _mm512_cmpgt_epi64_mask(k, max_narrow_k) & static_cast<__mmask8>(~escape) & in_use;
    }
    if (wide_lanes) *wide = true;
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, total);
    uint64_t sum = 0;
    for (const uint64_t lane : lanes) sum += lane;
    return sum;
}

}  // namespace tavol
