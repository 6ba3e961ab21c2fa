// The AVX2 build of the signal kernels, run only where the CPU reports AVX2.
// Only the kernels carry the target attribute, so nothing shared with the
// rest of the program is compiled for AVX2.
#include "analysis/signal_kernels.h"

#if !defined(__x86_64__)
#error "the AVX2 kernels are built for x86-64 alone"
#endif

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

TAVOL_SIGNAL_TARGET inline __m256i fold8(__m256i r) {
    return _mm256_xor_si256(_mm256_slli_epi32(r, 1), _mm256_srai_epi32(r, 31));
}

// Short partitions leave the plain loop mostly in its scalar tail and its
// horizontal sum. Here eight partitions of s >= 8 values are summed side by
// side in whole vectors: the last s % 8 values of each come from the vector
// that ends with the partition, masked to them, and one transposing
// reduction yields all eight sums. Wrap-around addition is associative, so
// the sums equal the plain kernel's exactly.
TAVOL_SIGNAL_TARGET void partition_sums_avx2(const int32_t* residual, int32_t n, int32_t order,
                                             int32_t pmax, uint32_t* sums) {
    const int32_t parts = 1 << pmax;
    const int32_t s = n >> pmax;
    sums[0] = signal_avx2::folded_sum(residual + order, s - order);
    int32_t j = 1;
    if (s >= 8) {
        const int32_t whole = s / 8;
        const int32_t rest = s % 8;
        alignas(32) int32_t keep[8];
        for (int32_t q = 0; q < 8; ++q) keep[q] = q >= 8 - rest ? -1 : 0;
        const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
        for (; j + 8 <= parts; j += 8) {
            __m256i acc[8];
            for (int32_t q = 0; q < 8; ++q) {
                const int32_t* p = residual + (j + q) * s;
                __m256i a = _mm256_setzero_si256();
                for (int32_t t = 0; t < whole; ++t) {
                    a = _mm256_add_epi32(
                        a, fold8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * t))));
                }
                if (rest != 0) {
                    const __m256i last =
                        fold8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s - 8)));
                    a = _mm256_add_epi32(a, _mm256_and_si256(tail, last));
                }
                acc[q] = a;
            }
            const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]);
            const __m256i h23 = _mm256_hadd_epi32(acc[2], acc[3]);
            const __m256i h45 = _mm256_hadd_epi32(acc[4], acc[5]);
            const __m256i h67 = _mm256_hadd_epi32(acc[6], acc[7]);
            const __m256i h0123 = _mm256_hadd_epi32(h01, h23);
            const __m256i h4567 = _mm256_hadd_epi32(h45, h67);
            const __m256i low = _mm256_permute2x128_si256(h0123, h4567, 0x20);
            const __m256i high = _mm256_permute2x128_si256(h0123, h4567, 0x31);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + j), _mm256_add_epi32(low, high));
        }
    }
    // The partitions left over, or all of them when they are shorter than a
    // vector, as the plain kernel does them.
    for (; j < parts; ++j) sums[j] = signal_avx2::folded_sum(residual + j * s, s);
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

constinit const SignalKernels kSignalKernelsAvx2 = {partition_sums_avx2, signal_avx2::stereo_sums,
                                                    signal_avx2::fixed_residual, level_costs_avx2};

}  // namespace tavol
