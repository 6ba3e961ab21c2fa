// The AVX2 twin of the wide Rice search's pricing, run only where the CPU
// reports the AVX2 level: four partitions a step, in 64-bit lanes. AVX2
// counts no leading zeros, so a bit length comes from the exponent of the
// value as a double, which is exact below 2^52; a call whose sums go
// beyond that (no block of audio makes one) is priced by the plain loop.
#include "analysis/wide_kernels.h"

#if !defined(__x86_64__)
#error "the AVX2 kernels are built for x86-64 alone"
#endif

#include <immintrin.h>

#include <cstring>

#define TAVOL_WIDE_TARGET __attribute__((target("avx2")))

namespace tavol {

TAVOL_WIDE_TARGET uint64_t wide_level_price_avx2(const uint64_t* sums, const uint8_t* widths,
                                                 int32_t parts, uint64_t count, bool* wide) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
    const __m256i vcount = _mm256_set1_epi64x(static_cast<int64_t>(count));
    const __m256i half = _mm256_set1_epi64x(static_cast<int64_t>(count >> 1));
    const __m256i twice = _mm256_set1_epi64x(static_cast<int64_t>(2 * count));
    const __m256i twice_width = _mm256_set1_epi64x(std::bit_width(2 * count));
    const __m256i below_max_k = _mm256_set1_epi64x(kMaxWideRiceParam - 1);
    const __m256i max_k = _mm256_set1_epi64x(kMaxWideRiceParam);
    const __m256i max_narrow_k = _mm256_set1_epi64x(kMaxRiceParam);
    const __m256i raw_limit = _mm256_set1_epi64x(32);
    const __m256i escape_header = _mm256_set1_epi64x(5);
    // A value below 2^52 or-ed into the mantissa of 2^52, less 2^52: the
    // value as a double, exactly.
    const __m256i two_52_bits = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d two_52 = _mm256_castsi256_pd(two_52_bits);
    const __m256i exponent_bias = _mm256_set1_epi64x(1022);
    __m256i total = zero;
    __m256i wide_lanes = zero;
    int32_t j = 0;
    for (; j + 4 <= parts; j += 4) {
        const __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + j));
        int32_t four_widths;
        std::memcpy(&four_widths, widths + j, 4);
        const __m256i width = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four_widths));
        // Unsigned sum < half, by the signed comparison of both less 2^63.
        const __m256i tiny =
            _mm256_cmpgt_epi64(_mm256_xor_si256(half, sign), _mm256_xor_si256(sum, sign));
        // A, and zero in the lanes where the sum is below half a count
        // (whose A wraps, and whose parameter is 0 whatever it is).
        const __m256i a = _mm256_andnot_si256(tiny, _mm256_sub_epi64(sum, half));
        if (!_mm256_testz_si256(_mm256_srli_epi64(a, 52), _mm256_set1_epi64x(-1))) break;
        const __m256i exponent =
            _mm256_srli_epi64(_mm256_castpd_si256(_mm256_sub_pd(
                                  _mm256_castsi256_pd(_mm256_or_si256(a, two_52_bits)), two_52)),
                              52);
        // The bit length: the exponent less its bias, plus one; 0 for 0.
        const __m256i a_width = _mm256_and_si256(_mm256_sub_epi64(exponent, exponent_bias),
                                                 _mm256_cmpgt_epi64(exponent, zero));
        const __m256i guess = _mm256_sub_epi64(a_width, twice_width);
        const __m256i floor_k = _mm256_and_si256(guess, _mm256_cmpgt_epi64(guess, zero));
        const __m256i step = _mm256_cmpgt_epi64(_mm256_srlv_epi64(a, floor_k), twice);
        __m256i k = _mm256_sub_epi64(floor_k, step);  // step is -1 where it holds
        k = _mm256_blendv_epi8(k, max_k, _mm256_cmpgt_epi64(guess, below_max_k));
        k = _mm256_andnot_si256(tiny, k);
        // Counts below 2^32 and parameters below 32: the 32-bit multiply of
        // the low halves is exact.
        const __m256i rice = _mm256_add_epi64(_mm256_srlv_epi64(a, k),
                                              _mm256_mul_epu32(_mm256_add_epi64(k, one), vcount));
        const __m256i tiny_price = _mm256_sub_epi64(_mm256_add_epi64(sum, vcount), half);
        const __m256i coded = _mm256_blendv_epi8(rice, tiny_price, tiny);
        const __m256i raw = _mm256_blendv_epi8(one, width, _mm256_cmpgt_epi64(width, one));
        const __m256i bias = _mm256_and_si256(half, _mm256_cmpgt_epi64(k, zero));
        const __m256i escaped =
            _mm256_add_epi64(_mm256_add_epi64(escape_header, _mm256_mul_epu32(vcount, raw)), bias);
        // Both prices are below 2^62 here, so the signed comparison holds.
        const __m256i escape = _mm256_and_si256(_mm256_cmpgt_epi64(raw_limit, raw),
                                                _mm256_cmpgt_epi64(coded, escaped));
        total = _mm256_add_epi64(total, _mm256_blendv_epi8(coded, escaped, escape));
        wide_lanes = _mm256_or_si256(
            wide_lanes, _mm256_andnot_si256(escape, _mm256_cmpgt_epi64(k, max_narrow_k)));
    }
    if (!_mm256_testz_si256(wide_lanes, wide_lanes)) *wide = true;
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    uint64_t price = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    if (j < parts) price += wide_level_price_plain(sums + j, widths + j, parts - j, count, wide);
    return price;
}

}  // namespace tavol
