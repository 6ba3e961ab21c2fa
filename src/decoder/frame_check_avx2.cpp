// The AVX2 build of the frame check's kernels, run only where the CPU
// reports AVX2, BMI2, MOVBE and carry-less multiply: the compiler vectorises
// the portable bodies for it, and the Rice codes and the residuals go eight
// to a vector, with the frame's MD5 blocks beside them (md5_pump.h).
#include <immintrin.h>

#include "bitstream/crc.h"
#include "bitstream/md5_pump.h"
#include "decoder/frame_check.h"

#if !defined(__x86_64__)
#error "the AVX2 kernels are built for x86-64 alone"
#endif

#define TAVOL_CHECK_TARGET __attribute__((target("avx2,bmi2,movbe")))
#define TAVOL_CHECK_NAMESPACE check_avx2
#include "decoder/frame_check_body.h"

namespace tavol {
namespace {

// The vectors of parameter k that every group of codes takes.
struct RiceVectors {
    __m128i shift;
    __m256i k1;    // k + 1: a code's length less its unary part
    __m256i low;   // the low k bits
    __m256i stop;  // the closing 1 bit above them
};

TAVOL_CHECK_TARGET inline RiceVectors rice_vectors(unsigned k) {
    return {_mm_cvtsi32_si128(static_cast<int>(k)), _mm256_set1_epi32(static_cast<int>(k + 1)),
            _mm256_set1_epi32(static_cast<int>((uint32_t(1) << k) - 1)),
            _mm256_set1_epi32(static_cast<int>(uint32_t(1) << k))};
}

// Eight codes of at most 25 bits from bit *p_io on (those of `live` alone
// when kMasked), four to each 128-bit lane, their differences from the
// codes of u or-ed into *bad: false, with nothing done, when a code is
// longer. The 32 bytes from *p_io / 8 on must be readable.
//
// Each code's place is the run's position plus the lengths before it (a
// prefix sum across the lanes). Four codes of at most 25 bits from a bit
// within a byte span at most 107 bits, so each half of the group lies in
// the 16 bytes from the byte where its first code begins; a byte shuffle
// takes each code's four bytes out of its half's, most significant first,
// and two shifts leave the code, to be compared with the one its value
// must have.
template <bool kMasked>
TAVOL_CHECK_TARGET inline bool group8(const uint8_t* data, const uint32_t* u, __m256i live,
                                      const RiceVectors& r, uint64_t* p_io, __m256i* bad) {
    const __m256i v = kMasked ? _mm256_maskload_epi32(reinterpret_cast<const int*>(u), live)
                              : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
    __m256i len = _mm256_add_epi32(_mm256_srl_epi32(v, r.shift), r.k1);
    if constexpr (kMasked) len = _mm256_and_si256(len, live);
    // Unsigned: a value near 2^32 makes a length that is negative as a
    // signed one. (One that wraps to 0 can only differ from its code.)
    const __m256i longest = _mm256_set1_epi32(25);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(len, longest), len)) != -1)
        return false;
    // The lengths up to each code, lane by lane, then the first half's
    // total added to the second.
    __m256i sum = _mm256_add_epi32(len, _mm256_slli_si256(len, 4));
    sum = _mm256_add_epi32(sum, _mm256_slli_si256(sum, 8));
    const __m256i half_totals = _mm256_shuffle_epi32(sum, 0xFF);
    sum = _mm256_add_epi32(sum, _mm256_permute2x128_si256(half_totals, half_totals, 0x08));
    const uint64_t p = *p_io;
    const uint32_t offset = static_cast<uint32_t>(p & 7);
    const uint32_t first_half =
        static_cast<uint32_t>(_mm_extract_epi32(_mm256_castsi256_si128(sum), 3));
    const uint32_t total = static_cast<uint32_t>(_mm256_extract_epi32(sum, 7));
    const uint32_t second_byte = (offset + first_half) >> 3;
    const __m256i start =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(offset)), _mm256_sub_epi32(sum, len));
    const uint8_t* const at = data + (p >> 3);
    const __m256i window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + second_byte)), 1);
    const __m256i half_start =
        _mm256_setr_epi32(0, 0, 0, 0, static_cast<int>(second_byte), static_cast<int>(second_byte),
                          static_cast<int>(second_byte), static_cast<int>(second_byte));
    const __m256i byte = _mm256_sub_epi32(_mm256_srli_epi32(start, 3), half_start);
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0,
                                            0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    const __m256i index =
        _mm256_add_epi8(_mm256_shuffle_epi8(byte, spread), _mm256_set1_epi32(0x00010203));
    __m256i word = _mm256_shuffle_epi8(window, index);
    word = _mm256_sllv_epi32(word, _mm256_and_si256(start, _mm256_set1_epi32(7)));
    word = _mm256_srlv_epi32(word, _mm256_sub_epi32(_mm256_set1_epi32(32), len));
    const __m256i code = _mm256_or_si256(_mm256_and_si256(v, r.low), r.stop);
    __m256i wrong = _mm256_xor_si256(word, code);
    if constexpr (kMasked) wrong = _mm256_and_si256(wrong, live);
    *bad = _mm256_or_si256(*bad, wrong);
    *p_io = p + total;
    return true;
}

// Whole groups of eight codes of parameter k (below 25) from u on while
// the frame's MD5 has blocks left (the stream encoder's, see md5_pump.h),
// sixteen groups beside each block's steps, until a group does not fit its
// lanes or the bytes: how many codes it took, with *p_io moved past them
// and their differences or-ed into *bad. Apart from the kernel's own loop,
// whose few vectors then stay in registers.
TAVOL_CHECK_TARGET __attribute__((noinline)) uint32_t rice_groups_beside_md5(
    const uint8_t* data, size_t length, uint64_t* p_io, const uint32_t* u, uint32_t count,
    unsigned k, __m256i* bad_io) {
    const RiceVectors r = rice_vectors(k);
    const __m256i all = _mm256_set1_epi32(-1);
    uint64_t p = *p_io;
    __m256i bad = *bad_io;
    uint32_t i = 0;
    bool fits = true;
    uint32_t taken = 0;  // the codes of the blocks begun
#define TAVOL_RICE_GROUP_BESIDE(piece)                                                  \
    if (fits) {                                                                         \
        fits = (p >> 3) + 32 <= length && group8<false>(data, u + i, all, r, &p, &bad); \
        if (fits) i += 8;                                                               \
    }
    TAVOL_MD5_BLOCKS_BESIDE(taken, 128, fits ? count : 0, TAVOL_RICE_GROUP_BESIDE);
#undef TAVOL_RICE_GROUP_BESIDE
    *p_io = p;
    *bad_io = bad;
    return i;
}

// The kernel of RiceRunMatchesFn: runs of parameter k below 25 (the codes
// of 16-bit and 24-bit audio) eight codes at a time, the last few in as
// many lanes, the MD5 blocks of the stream encoder's pump beside them while
// it has any (rice_groups_beside_md5); whatever stops a group (a long code,
// the end of the bytes) and every other run through the portable loop.
TAVOL_CHECK_TARGET int64_t rice_run_matches_avx2(const uint8_t* data, size_t length, uint64_t* p_io,
                                                 const uint32_t* u, uint32_t count, unsigned k) {
    if (k >= 25) return check_avx2::rice_run_matches(data, length, p_io, u, count, k);
    const RiceVectors r = rice_vectors(k);
    const __m256i all = _mm256_set1_epi32(-1);
    uint64_t p = *p_io;
    __m256i bad = _mm256_setzero_si256();
    uint32_t i = 0;
    if (count >= 128) {
        const Md5Pump* const pump = md5_pump_of_thread();
        if (pump != nullptr && pump->blocks != 0) {
            uint64_t at = p;
            i = rice_groups_beside_md5(data, length, &at, u, count, k, &bad);
            p = at;
        }
    }
    while (i + 8 <= count && (p >> 3) + 32 <= length &&
           group8<false>(data, u + i, all, r, &p, &bad))
        i += 8;
    if (i < count && count - i < 8 && (p >> 3) + 32 <= length) {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i live =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - i)), lanes);
        if (group8<true>(data, u + i, live, r, &p, &bad)) i = count;
    }
    if (!_mm256_testz_si256(bad, bad)) return -1;
    if (i == count) {
        *p_io = p;
        return i;
    }
    uint64_t at = p;  // a copy, so that the loop's stays in a register
    const int64_t rest = check_avx2::rice_run_matches(data, length, &at, u + i, count - i, k);
    if (rest < 0) return -1;
    *p_io = at;
    return int64_t(i) + rest;
}

// FoldResidualFn eight residuals at a time, in the portable loop's
// arithmetic, the frame's MD5 blocks beside them while it has any (sixteen
// vectors beside each block's steps). In 32 bits the products modulo 2^32
// by vpmulld, summed tap by tap, the sum shifted arithmetically. In 64
// bits (kWide) each product by vpmuldq (the low 32 bits of a 64-bit lane,
// signed, times the coefficient, exact in 64 bits), the even samples'
// products summed in one vector and the odd ones' in another; the low 32
// bits of a sum shifted right by at most 32 are the same whether the
// shift is arithmetic or not, and AVX2 has only the logical one. kOrder 0
// takes the order at run time.
template <int kOrder, bool kWide>
TAVOL_CHECK_TARGET inline void fold_vector(const int32_t* s, uint32_t i, uint32_t taps,
                                           const __m256i* c, __m128i right, uint32_t* u) {
    __m256i prediction;
    if constexpr (kWide) {
        __m256i even = _mm256_setzero_si256();
        __m256i odd = _mm256_setzero_si256();
        for (uint32_t j = 0; j < (kOrder ? kOrder : taps); j++) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 1 - j));
            even = _mm256_add_epi64(even, _mm256_mul_epi32(x, c[j]));
            odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), c[j]));
        }
        prediction = _mm256_blend_epi32(_mm256_srl_epi64(even, right),
                                        _mm256_slli_epi64(_mm256_srl_epi64(odd, right), 32), 0xAA);
    } else {
        __m256i sum = _mm256_setzero_si256();
        for (uint32_t j = 0; j < (kOrder ? kOrder : taps); j++)
            sum = _mm256_add_epi32(
                sum,
                _mm256_mullo_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 1 - j)), c[j]));
        prediction = _mm256_sra_epi32(sum, right);
    }
    const __m256i r =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), prediction);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + (i - (kOrder ? kOrder : taps))),
                        _mm256_xor_si256(_mm256_slli_epi32(r, 1), _mm256_srai_epi32(r, 31)));
}

template <int kOrder, bool kWide>
TAVOL_CHECK_TARGET void fold_avx2(const int32_t* s, uint32_t n, uint32_t order,
                                  const int32_t* coefs, unsigned shift, uint32_t* u) {
    const uint32_t taps = kOrder ? kOrder : order;
    __m256i c[32];
    for (uint32_t j = 0; j < taps; j++) c[j] = _mm256_set1_epi32(coefs[j]);
    const __m128i right = _mm_cvtsi32_si128(static_cast<int>(shift));
    uint32_t i = taps;
#define TAVOL_FOLD_BESIDE(k) fold_vector<kOrder, kWide>(s, i + 8 * (k), taps, c, right, u)
    TAVOL_MD5_BLOCKS_BESIDE(i, 128, n, TAVOL_FOLD_BESIDE);
#undef TAVOL_FOLD_BESIDE
    for (; i + 8 <= n; i += 8) fold_vector<kOrder, kWide>(s, i, taps, c, right, u);
    if (i < n) {
        // The last few through the portable loop, on the samples from the
        // first it needs.
        const uint32_t done = i - taps;
        if constexpr (kWide) {
            check_avx2::fold_residual_wide(s + done, n - done, order, coefs, shift, u + done);
        } else {
            check_avx2::fold_residual(s + done, n - done, order, coefs, shift, u + done);
        }
    }
}

template <bool kWide>
TAVOL_CHECK_TARGET void fold_of_order(const int32_t* s, uint32_t n, uint32_t order,
                                      const int32_t* coefs, unsigned shift, uint32_t* u) {
    switch (order) {
        // clang-format off
        case 1: fold_avx2<1, kWide>(s, n, order, coefs, shift, u); break;
        case 2: fold_avx2<2, kWide>(s, n, order, coefs, shift, u); break;
        case 3: fold_avx2<3, kWide>(s, n, order, coefs, shift, u); break;
        case 4: fold_avx2<4, kWide>(s, n, order, coefs, shift, u); break;
        case 5: fold_avx2<5, kWide>(s, n, order, coefs, shift, u); break;
        case 6: fold_avx2<6, kWide>(s, n, order, coefs, shift, u); break;
        case 7: fold_avx2<7, kWide>(s, n, order, coefs, shift, u); break;
        case 8: fold_avx2<8, kWide>(s, n, order, coefs, shift, u); break;
        case 9: fold_avx2<9, kWide>(s, n, order, coefs, shift, u); break;
        case 10: fold_avx2<10, kWide>(s, n, order, coefs, shift, u); break;
        case 11: fold_avx2<11, kWide>(s, n, order, coefs, shift, u); break;
        case 12: fold_avx2<12, kWide>(s, n, order, coefs, shift, u); break;
        default: fold_avx2<0, kWide>(s, n, order, coefs, shift, u); break;
            // clang-format on
    }
}

TAVOL_CHECK_TARGET void fold_residual_avx2(const int32_t* s, uint32_t n, uint32_t order,
                                           const int32_t* coefs, unsigned shift, uint32_t* u) {
    fold_of_order<false>(s, n, order, coefs, shift, u);
}

TAVOL_CHECK_TARGET void fold_residual_wide_avx2(const int32_t* s, uint32_t n, uint32_t order,
                                                const int32_t* coefs, unsigned shift, uint32_t* u) {
    fold_of_order<true>(s, n, order, coefs, shift, u);
}

// FoldResidual16Fn: the subframe's signal, then its residual as above.
TAVOL_CHECK_TARGET void fold_residual16_avx2(const int16_t* block, uint32_t channels, uint32_t n,
                                             uint32_t assignment, uint32_t ch, uint32_t order,
                                             const int32_t* coefs, unsigned shift, uint32_t* u,
                                             int32_t* work) {
    check_avx2::subframe_signal16(block, channels, n, assignment, ch, work);
    fold_of_order<false>(work, n, order, coefs, shift, u);
}

}  // namespace

const FrameCheckKernels kFrameCheckKernelsAvx2 = {fold_residual_avx2,
                                                  fold_residual_wide_avx2,
                                                  rice_run_matches_avx2,
                                                  check_avx2::subframe_signal16,
                                                  check_avx2::subframe_signal32,
                                                  fold_residual16_avx2,
                                                  crc16_clmul,
                                                  check_avx2::strip_wasted};

}  // namespace tavol
