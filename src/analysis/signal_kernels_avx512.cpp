// The AVX-512 build of the signal kernels, run only where the CPU reports
// the AVX-512 level: the Rice search's two written for it, the others the
// plain bodies compiled for it. Only the kernels carry the target attribute.
#include "analysis/signal_kernels.h"

#if !defined(__x86_64__)
#error "the AVX-512 kernels are built for x86-64 alone"
#endif

#include <immintrin.h>

#define TAVOL_SIGNAL_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx2,bmi2")))
#define TAVOL_SIGNAL_NAMESPACE signal_avx512
#include "analysis/signal_kernels_body.h"

namespace tavol {

namespace {

// Shifts and the like go through their zero-masking forms: GCC 12 warns
// about the undefined vector inside the plain ones.

TAVOL_SIGNAL_TARGET inline __m512i fold16(__m512i r) {
    return _mm512_xor_si512(_mm512_add_epi32(r, r), _mm512_maskz_srai_epi32(0xFFFF, r, 31));
}

// The sum of the sixteen lanes, modulo 2^32.
TAVOL_SIGNAL_TARGET inline uint32_t lane_sum(__m512i v) {
    alignas(64) uint32_t lanes[16];
    _mm512_store_si512(lanes, v);
    uint32_t sum = 0;
    for (const uint32_t lane : lanes) sum += lane;
    return sum;
}

// The same sum by halving steps, for the one result a loop ends with.
TAVOL_SIGNAL_TARGET inline uint32_t lanes_total(__m512i v) {
    const __m256i h = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    __m128i q = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0x4E));
    q = _mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(q));
}

// The lanes of a vector whose index is below `count` (0 to 16).
TAVOL_SIGNAL_TARGET inline __mmask16 first_lanes(int32_t count) {
    return static_cast<__mmask16>((1u << count) - 1u);
}

// Partitions of 1, 2, 4, 8 or 16 values: 16 / s of them per vector, each
// group of s lanes added into its lowest lane by halving steps, and those
// lanes packed into the sums.
template <int32_t S>
TAVOL_SIGNAL_TARGET void small_partition_sums(const int32_t* residual, int32_t parts,
                                              uint32_t* sums) {
    constexpr int32_t kPerVector = 16 / S;
    // Lane 0 of every group of S lanes.
    constexpr __mmask16 kLeaders = S == 1   ? 0xFFFF
                                   : S == 2 ? 0x5555
                                   : S == 4 ? 0x1111
                                   : S == 8 ? 0x0101
                                            : 0x0001;
    int32_t j = 0;
    for (; j + kPerVector <= parts; j += kPerVector) {
        __m512i v = fold16(_mm512_loadu_si512(residual + j * S));
        if constexpr (S >= 2) v = _mm512_add_epi32(v, _mm512_maskz_srli_epi64(0xFF, v, 32));
        if constexpr (S >= 4) v = _mm512_add_epi32(v, _mm512_bsrli_epi128(v, 8));
        if constexpr (S >= 8) v = _mm512_add_epi32(v, _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0xB1));
        if constexpr (S >= 16)
            v = _mm512_add_epi32(v, _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0x4E));
        _mm512_mask_compressstoreu_epi32(sums + j, kLeaders, v);
    }
    for (; j < parts; ++j) sums[j] = signal_avx512::folded_sum(residual + j * S, S);
}

// The sums of sixteen vectors, lane by lane, in one: vector q's sum in lane
// kSumLane[q]. Halves, quarters, pairs and lanes are folded in four steps.
constexpr int32_t kSumLane[16] = {0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15};

TAVOL_SIGNAL_TARGET inline __m512i sum_sixteen(const __m512i* acc) {
    __m512i t[8];
    for (int i = 0; i < 8; ++i)
        t[i] = _mm512_add_epi32(_mm512_maskz_shuffle_i64x2(0xFF, acc[i], acc[i + 8], 0x44),
                                _mm512_maskz_shuffle_i64x2(0xFF, acc[i], acc[i + 8], 0xEE));
    __m512i u[4];
    for (int i = 0; i < 4; ++i)
        u[i] = _mm512_add_epi32(_mm512_maskz_shuffle_i64x2(0xFF, t[i], t[i + 4], 0x88),
                                _mm512_maskz_shuffle_i64x2(0xFF, t[i], t[i + 4], 0xDD));
    __m512i v[2];
    for (int i = 0; i < 2; ++i)
        v[i] = _mm512_add_epi32(_mm512_maskz_unpacklo_epi64(0xFF, u[i], u[i + 2]),
                                _mm512_maskz_unpackhi_epi64(0xFF, u[i], u[i + 2]));
    const __m512 a = _mm512_castsi512_ps(v[0]);
    const __m512 b = _mm512_castsi512_ps(v[1]);
    return _mm512_add_epi32(_mm512_castps_si512(_mm512_maskz_shuffle_ps(0xFFFF, a, b, 0x88)),
                            _mm512_castps_si512(_mm512_maskz_shuffle_ps(0xFFFF, a, b, 0xDD)));
}

// Sixteen partitions of any length s side by side, each in W = s / 16 whole
// vectors and one masked load of its last s % 16 values (the lanes past it
// load as 0, whose fold is 0), and one transposing sum for all sixteen. W is
// a template argument so that the sixteen sums stay in registers. Needs
// parts to be a multiple of 16.
template <int32_t W>
TAVOL_SIGNAL_TARGET void side_by_side_sums(const int32_t* residual, int32_t parts, int32_t s,
                                           uint32_t* sums) {
    const __mmask16 rest = first_lanes(s % 16);
    for (int32_t j = 0; j < parts; j += 16) {
        __m512i acc[16];
#pragma GCC unroll 16
        for (int32_t q = 0; q < 16; ++q) {
            // Slot q sums partition j + kSumLane[q], which lands in lane
            // kSumLane[q] of the result.
            const int32_t* const p = residual + (j + kSumLane[q]) * s;
            __m512i a = fold16(_mm512_maskz_loadu_epi32(rest, p + 16 * W));
            for (int32_t t = 0; t < W; ++t)
                a = _mm512_add_epi32(a, fold16(_mm512_loadu_si512(p + 16 * t)));
            acc[q] = a;
        }
        _mm512_storeu_si512(sums + j, sum_sixteen(acc));
    }
}

// Wrap-around addition is associative, so every grouping of the terms gives
// the plain kernel's sums exactly.
TAVOL_SIGNAL_TARGET void partition_sums_avx512(const int32_t* residual, int32_t n, int32_t order,
                                               int32_t pmax, uint32_t* sums) {
    const int32_t parts = 1 << pmax;
    const int32_t s = n >> pmax;
    if (parts > 1) {
        switch (s) {
            case 1:
                small_partition_sums<1>(residual, parts, sums);
                break;
            case 2:
                small_partition_sums<2>(residual, parts, sums);
                break;
            case 4:
                small_partition_sums<4>(residual, parts, sums);
                break;
            case 8:
                small_partition_sums<8>(residual, parts, sums);
                break;
            case 16:
                small_partition_sums<16>(residual, parts, sums);
                break;
            default:
                // Other lengths: sixteen partitions side by side, or the AVX2
                // kernel's eight for fewer or longer partitions.
                if (parts >= 16 && s < 80) {
                    switch (s / 16) {
                        case 0:
                            side_by_side_sums<0>(residual, parts, s, sums);
                            break;
                        case 1:
                            side_by_side_sums<1>(residual, parts, s, sums);
                            break;
                        case 2:
                            side_by_side_sums<2>(residual, parts, s, sums);
                            break;
                        case 3:
                            side_by_side_sums<3>(residual, parts, s, sums);
                            break;
                        default:
                            side_by_side_sums<4>(residual, parts, s, sums);
                            break;
                    }
                    break;
                }
                kSignalKernelsAvx2.partition_sums(residual, n, order, pmax, sums);
                return;
        }
    }
    // Partition 0 leaves out the warm-up samples.
    sums[0] = signal_avx512::folded_sum(residual + order, s - order);
}

// What pricing partitions of one size needs: with count samples a partition,
// half the count, twice the count, the bound past which a cost could wrap,
// and the leading zeros of twice the count.
struct LevelPrices {
    __m512i half;
    __m512i twice;
    __m512i limit;
    __m512i twice_zeros;
};

TAVOL_SIGNAL_TARGET inline LevelPrices level_prices(uint32_t c) {
    LevelPrices l;
    l.half = _mm512_set1_epi32(static_cast<int32_t>(c >> 1));
    l.twice = _mm512_set1_epi32(static_cast<int32_t>(2 * c));
    l.limit = _mm512_set1_epi32(static_cast<int32_t>(0u - 15u * c));
    // bit_width(a) - bit_width(twice) = lzcnt(twice) - lzcnt(a).
    l.twice_zeros = _mm512_lzcnt_epi32(l.twice);
    return l;
}

// The live lanes of one vector of partition sums priced as level_param
// prices them: each parameter stored, A >> k added to the quotients and k
// to the ks, and any lane whose cost could wrap noted in wraps.
TAVOL_SIGNAL_TARGET inline void price_sums(__m512i s, __mmask16 live, const LevelPrices& l,
                                           int32_t* params, __m512i* quotients, __m512i* ks,
                                           __mmask16* wraps) {
    const __m512i vmax = _mm512_set1_epi32(kMaxRiceParam);
    const __m512i a = _mm512_sub_epi32(s, l.half);
    const __mmask16 unwrapped = _mm512_mask_cmpge_epu32_mask(live, s, l.half);
    *wraps |= _mm512_mask_cmpge_epu32_mask(unwrapped, a, l.limit);
    const __m512i guess = _mm512_sub_epi32(l.twice_zeros, _mm512_lzcnt_epi32(a));
    const __m512i k0 = _mm512_maskz_max_epi32(0xFFFF, guess, _mm512_setzero_si512());
    const __mmask16 above =
        _mm512_cmpgt_epu32_mask(_mm512_maskz_srlv_epi32(0xFFFF, a, k0), l.twice);
    __m512i k = _mm512_mask_add_epi32(k0, above, k0, _mm512_set1_epi32(1));
    k = _mm512_mask_mov_epi32(k, _mm512_cmpge_epi32_mask(guess, vmax), vmax);
    k = _mm512_maskz_mov_epi32(unwrapped, k);
    _mm512_mask_storeu_epi32(params, live, k);
    *quotients =
        _mm512_mask_add_epi32(*quotients, live, *quotients, _mm512_maskz_srlv_epi32(0xFFFF, a, k));
    *ks = _mm512_mask_add_epi32(*ks, live, *ks, k);
}

// Sixteen partitions at a time, the parameter of each from the bit lengths
// as the plain kernel finds it (level_param), the last ones masked.
TAVOL_SIGNAL_TARGET bool level_costs_avx512(const uint32_t* sums, int32_t parts, int32_t count,
                                            int32_t* params, uint32_t* total) {
    const uint32_t c = static_cast<uint32_t>(count);
    const LevelPrices l = level_prices(c);
    __m512i quotients = _mm512_setzero_si512();
    __m512i ks = _mm512_setzero_si512();
    __mmask16 wraps = 0;
    for (int32_t j = 0; j < parts; j += 16) {
        const __mmask16 live =
            parts - j >= 16 ? static_cast<__mmask16>(0xFFFF) : first_lanes(parts - j);
        // The costs (A >> k) + (k + 1) * count summed as the sum of A >> k
        // and count times the sum of k + 1, modulo 2^32 alike: no multiply
        // (whose latency the short loops would wait on) per partition.
        price_sums(_mm512_maskz_loadu_epi32(live, sums + j), live, l, params + j, &quotients, &ks,
                   &wraps);
    }
    if (wraps != 0) return false;
    *total = lane_sum(quotients) + (lane_sum(ks) + static_cast<uint32_t>(parts)) * c;
    return true;
}

// Every partition order's costs in one pass: the sums stay in registers,
// each coarser order made from the finer one by adding neighbouring lanes
// (vpermt2d of the even and of the odd lanes of two vectors), and each
// order's parameters found as level_costs_avx512 finds them, partition 0
// masked out. Only the stores of the parameters and each order's one
// reduction leave the registers.
TAVOL_SIGNAL_TARGET bool level_costs_all_avx512(const uint32_t* sums, int32_t pmin, int32_t pmax,
                                                int32_t n, int32_t (*params)[256], uint32_t* first,
                                                uint32_t* rest) {
    __m512i v[16];
    const int32_t finest = 1 << pmax;
    for (int32_t i = 0; i < (finest + 15) / 16; ++i) {
        const int32_t left = finest - 16 * i;
        v[i] = _mm512_maskz_loadu_epi32(
            left >= 16 ? static_cast<__mmask16>(0xFFFF) : first_lanes(left), sums + 16 * i);
    }
    const __m512i even =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    __mmask16 wraps = 0;
    for (int32_t p = pmax; p >= pmin; --p) {
        const int32_t parts = 1 << p;
        const int32_t vectors = (parts + 15) / 16;
        first[p] =
            static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(0xF, v[0], 0)));
        rest[p] = 0;
        if (p > 0) {
            const uint32_t c = static_cast<uint32_t>(n >> p);
            const LevelPrices l = level_prices(c);
            __m512i quotients = _mm512_setzero_si512();
            __m512i ks = _mm512_setzero_si512();
            for (int32_t i = 0; i < vectors; ++i) {
                __mmask16 live =
                    parts - 16 * i >= 16 ? static_cast<__mmask16>(0xFFFF) : first_lanes(parts);
                if (i == 0) live = static_cast<__mmask16>(live & ~1u);
                price_sums(v[i], live, l, params[p] + 16 * i, &quotients, &ks, &wraps);
            }
            // The sum of (A >> k) + (k + 1) * count over the partitions,
            // modulo 2^32 as the plain kernel's.
            const __m512i costs = _mm512_add_epi32(
                quotients, _mm512_mullo_epi32(ks, _mm512_set1_epi32(static_cast<int32_t>(c))));
            rest[p] = lanes_total(costs) + static_cast<uint32_t>(parts - 1) * c;
        }
        if (p > pmin) {
            if (vectors == 1) {
                v[0] = _mm512_add_epi32(_mm512_maskz_permutexvar_epi32(0xFFFF, even, v[0]),
                                        _mm512_maskz_permutexvar_epi32(0xFFFF, odd, v[0]));
            } else {
                for (int32_t i = 0; i < vectors / 2; ++i)
                    v[i] = _mm512_add_epi32(
                        _mm512_maskz_permutex2var_epi32(0xFFFF, v[2 * i], even, v[2 * i + 1]),
                        _mm512_maskz_permutex2var_epi32(0xFFFF, v[2 * i], odd, v[2 * i + 1]));
            }
        }
    }
    return wraps == 0;
}

}  // namespace

constinit const SignalKernels kSignalKernelsAvx512 = {
    partition_sums_avx512, signal_avx512::stereo_sums, signal_avx512::fixed_residual,
    level_costs_avx512, level_costs_all_avx512};

}  // namespace tavol
