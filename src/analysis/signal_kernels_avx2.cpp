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
// the sums equal the plain kernel's exactly. W = s / 8 when it is a template
// argument (above 0), so that the eight sums stay in registers; 0 takes it
// from s.
template <int32_t W>
TAVOL_SIGNAL_TARGET void side_by_side_sums(const int32_t* residual, int32_t parts, int32_t s,
                                           uint32_t* sums) {
    const int32_t whole = W > 0 ? W : s / 8;
    const int32_t rest = s % 8;
    alignas(32) int32_t keep[8];
    for (int32_t q = 0; q < 8; ++q) keep[q] = q >= 8 - rest ? -1 : 0;
    const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
    for (int32_t j = 1; j + 8 <= parts; j += 8) {
        __m256i acc[8];
#pragma GCC unroll 8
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

TAVOL_SIGNAL_TARGET void partition_sums_avx2(const int32_t* residual, int32_t n, int32_t order,
                                             int32_t pmax, uint32_t* sums) {
    const int32_t parts = 1 << pmax;
    const int32_t s = n >> pmax;
    sums[0] = signal_avx2::folded_sum(residual + order, s - order);
    int32_t j = 1;
    if (s >= 8) {
        switch (s / 8) {
            case 1:
                side_by_side_sums<1>(residual, parts, s, sums);
                break;
            case 2:
                side_by_side_sums<2>(residual, parts, s, sums);
                break;
            case 3:
                side_by_side_sums<3>(residual, parts, s, sums);
                break;
            case 4:
                side_by_side_sums<4>(residual, parts, s, sums);
                break;
            case 5:
                side_by_side_sums<5>(residual, parts, s, sums);
                break;
            case 6:
                side_by_side_sums<6>(residual, parts, s, sums);
                break;
            case 7:
                side_by_side_sums<7>(residual, parts, s, sums);
                break;
            case 8:
                side_by_side_sums<8>(residual, parts, s, sums);
                break;
            case 9:
                side_by_side_sums<9>(residual, parts, s, sums);
                break;
            default:
                side_by_side_sums<0>(residual, parts, s, sums);
                break;
        }
        j += (parts - 1) / 8 * 8;
    }
    // The partitions left over, or all of them when they are shorter than a
    // vector, as the plain kernel does them.
    for (; j < parts; ++j) sums[j] = signal_avx2::folded_sum(residual + j * s, s);
}

// The bit length of each lane's a >= 2 plus 125, read from the exponent of
// a >> 1 (which fits a signed conversion) as a float; a = 0 or 1 gives less
// than 127. Beyond 2^25 the conversion may round a up to the next power of
// two and the length out by one, but only where a >= 2^m - 2^(m - 25) for
// its length m: the true guess g = m - bit_width(twice) is then at least 4
// and a >> g at least 2^bit_width(twice) - 1, above the even twice, so the
// rule takes g + 1 either way, and a >> (g + 1) < 2^(bit_width(twice) - 1)
// confirms it.
TAVOL_SIGNAL_TARGET inline __m256i biased_bit_width(__m256i a) {
    const __m256i x = _mm256_srli_epi32(a, 1);
    return _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(x)), 23);
}

// Eight partitions at a time, the parameter of each from the bit lengths as
// the plain kernel finds it (level_param); the last ones through masked
// loads and stores, which leave the lanes beyond `parts` untouched.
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
    const __m256i vmax = _mm256_set1_epi32(kMaxRiceParam);
    const __m256i zero = _mm256_setzero_si256();
    // guess = bit_width(a) - bit_width(twice), from the biased lengths.
    const __m256i vbias = _mm256_set1_epi32(125 + std::bit_width(twice));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i quotients = zero;
    __m256i ks = zero;
    __m256i wraps = zero;
    for (int32_t j = 0; j < parts; j += 8) {
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(parts - j), lane);
        const __m256i s = _mm256_maskload_epi32(reinterpret_cast<const int*>(sums + j), live);
        const __m256i a = _mm256_sub_epi32(s, vhalf);
        const __m256i unwrapped = _mm256_and_si256(live, at_least(s, vhalf));
        wraps = _mm256_or_si256(wraps, _mm256_and_si256(unwrapped, at_least(a, vlimit)));
        const __m256i guess = _mm256_sub_epi32(biased_bit_width(a), vbias);
        const __m256i k0 = _mm256_max_epi32(guess, zero);
        const __m256i above = at_least(_mm256_srlv_epi32(a, k0), vabove);
        __m256i k = _mm256_min_epi32(_mm256_sub_epi32(k0, above), vmax);
        k = _mm256_and_si256(k, unwrapped);
        _mm256_maskstore_epi32(reinterpret_cast<int*>(params + j), live, k);
        // The costs (A >> k) + (k + 1) * count summed as the sum of A >> k
        // and count times the sum of k + 1, modulo 2^32 alike: no multiply
        // (whose latency the short loops would wait on) per partition.
        quotients = _mm256_add_epi32(quotients, _mm256_and_si256(live, _mm256_srlv_epi32(a, k)));
        ks = _mm256_add_epi32(ks, _mm256_and_si256(live, k));
    }
    if (!_mm256_testz_si256(wraps, wraps)) return false;
    alignas(32) uint32_t lanes[2][8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), quotients);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), ks);
    uint32_t sum_of_quotients = 0;
    uint32_t sum_of_ks = 0;
    for (int32_t m = 0; m < 8; ++m) {
        sum_of_quotients += lanes[0][m];
        sum_of_ks += lanes[1][m];
    }
    *total = sum_of_quotients + (sum_of_ks + static_cast<uint32_t>(parts)) * c;
    return true;
}

}  // namespace

constinit const SignalKernels kSignalKernelsAvx2 = {partition_sums_avx2, signal_avx2::stereo_sums,
                                                    signal_avx2::fixed_residual, level_costs_avx2,
                                                    nullptr};

}  // namespace tavol
