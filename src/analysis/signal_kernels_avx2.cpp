// The AVX2 build of the signal kernels, run only where the CPU reports AVX2.
// Only the kernels carry the target attribute, so nothing shared with the
// rest of the program is compiled for AVX2.
#include "analysis/signal_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define TAVOL_SIGNAL_TARGET __attribute__((target("avx2")))
#define TAVOL_SIGNAL_NAMESPACE signal_avx2
#include "analysis/signal_kernels_body.h"

namespace tavol {

namespace {

// x >= y for unsigned lanes, as all ones or zero.
TAVOL_SIGNAL_TARGET inline __m256i at_least(__m256i x, __m256i y) {
    return _mm256_cmpeq_epi32(_mm256_max_epu32(x, y), x);
}

// Eight partitions at a time, lane for lane the plain kernel's arithmetic.
TAVOL_SIGNAL_TARGET bool level_costs_avx2(const uint32_t* sums, int32_t parts, int32_t count,
                                          int32_t* params, uint32_t* total) {
    const uint32_t c = static_cast<uint32_t>(count);
    const uint32_t half = c >> 1;
    const uint32_t twice = 2 * c;
    const uint32_t limit = 0u - 15u * c;
    const __m256i vhalf = _mm256_set1_epi32(static_cast<int32_t>(half));
    // x > twice is x >= twice + 1; twice + 1 <= 2^21 + 1 cannot wrap.
    const __m256i vabove = _mm256_set1_epi32(static_cast<int32_t>(twice + 1));
    const __m256i vlimit = _mm256_set1_epi32(static_cast<int32_t>(limit));
    const __m256i vcount = _mm256_set1_epi32(static_cast<int32_t>(c));
    __m256i costs = _mm256_setzero_si256();
    __m256i wraps = _mm256_setzero_si256();
    int32_t j = 0;
    for (; j + 8 <= parts; j += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + j));
        const __m256i a = _mm256_sub_epi32(s, vhalf);
        __m256i k = _mm256_setzero_si256();
        for (int t = 0; t < kMaxRiceParam; ++t) {
            k = _mm256_sub_epi32(k, at_least(_mm256_srli_epi32(a, t), vabove));
        }
        const __m256i unwrapped = at_least(s, vhalf);
        k = _mm256_and_si256(k, unwrapped);
        wraps = _mm256_or_si256(wraps, _mm256_and_si256(unwrapped, at_least(a, vlimit)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(params + j), k);
        const __m256i k1 = _mm256_add_epi32(k, _mm256_set1_epi32(1));
        costs = _mm256_add_epi32(
            costs, _mm256_add_epi32(_mm256_srlv_epi32(a, k), _mm256_mullo_epi32(k1, vcount)));
    }
    if (!_mm256_testz_si256(wraps, wraps)) return false;
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), costs);
    uint32_t sum_of_costs = 0;
    for (uint32_t v : lanes) sum_of_costs += v;
    // The last partitions, fewer than eight, as the plain kernel does them.
    uint32_t rest = 0;
    if (!signal_avx2::level_costs_plain(sums + j, parts - j, count, params + j, &rest))
        return false;
    *total = sum_of_costs + rest;
    return true;
}

}  // namespace

SignalKernels signal_kernels_avx2() {
    return {signal_avx2::partition_sums, signal_avx2::stereo_sums, signal_avx2::fixed_residual,
            level_costs_avx2};
}

}  // namespace tavol

#endif
