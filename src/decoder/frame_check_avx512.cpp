// The AVX-512 build of the frame check's kernels, run only where the CPU
// reports AVX-512 (with VBMI, VNNI and VPCLMULQDQ), BMI2 and MOVBE: the
// compiler vectorises the portable bodies for it, the Rice codes are checked
// sixteen or eight at a time, the residuals of 16-bit blocks come from
// multiply-adds of sample pairs and the CRC-16 from carry-less multiplies of
// whole vectors.
#include <immintrin.h>

#include "bitstream/crc.h"
#include "bitstream/md5_pump.h"
#include "decoder/frame_check.h"

#if !defined(__x86_64__)
#error "the AVX-512 kernels are built for x86-64 alone"
#endif

#define TAVOL_CHECK_TARGET \
    __attribute__((        \
        target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx512vbmi,avx2,bmi2,movbe")))
#define TAVOL_CHECK_NAMESPACE check_avx512
#include "decoder/frame_check_body.h"

// GCC 12 takes the undefined vector that many AVX-512 intrinsics start from
// for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tavol {
namespace {

// Sixteen codes of at most 25 bits from bit *p on in 32-bit lanes (those of
// `mask` alone when kMasked), their differences from the codes of u added
// to *bad: false, with nothing done, when a code is longer or the group
// spans over 448 bits. See rice_run_matches_avx512.
template <bool kMasked>
TAVOL_CHECK_TARGET inline bool group16(const uint8_t* data, const uint32_t* u, __mmask16 mask,
                                       __m128i shift, __m512i k1, __m512i low, __m512i stop,
                                       uint64_t* p_io, __m512i* bad) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i v = kMasked ? _mm512_maskz_loadu_epi32(mask, u) : _mm512_loadu_si512(u);
    const __m512i len = kMasked ? _mm512_maskz_add_epi32(mask, _mm512_srl_epi32(v, shift), k1)
                                : _mm512_add_epi32(_mm512_srl_epi32(v, shift), k1);
    __m512i sum = _mm512_add_epi32(len, _mm512_alignr_epi32(len, zero, 15));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 14));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 12));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 8));
    const uint64_t total =
        static_cast<uint32_t>(_mm_extract_epi32(_mm512_extracti32x4_epi32(sum, 3), 3));
    const uint64_t p = *p_io;
    if ((p & 7) + total > 448 || _mm512_cmpgt_epu32_mask(len, _mm512_set1_epi32(25)) != 0)
        return false;
    const __m512i start =
        _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(p & 7)), _mm512_sub_epi32(sum, len));
    const __m512i spread = _mm512_set_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0, 0x0C0C0C0C,
                                            0x08080808, 0x04040404, 0, 0x0C0C0C0C, 0x08080808,
                                            0x04040404, 0, 0x0C0C0C0C, 0x08080808, 0x04040404, 0);
    const __m512i index = _mm512_add_epi8(_mm512_shuffle_epi8(_mm512_srli_epi32(start, 3), spread),
                                          _mm512_set1_epi32(0x00010203));
    const __m512i window = _mm512_loadu_si512(data + (p >> 3));
    __m512i word = _mm512_permutexvar_epi8(index, window);
    word = _mm512_sllv_epi32(word, _mm512_and_si512(start, _mm512_set1_epi32(7)));
    word = _mm512_srlv_epi32(word, _mm512_sub_epi32(_mm512_set1_epi32(32), len));
    const __m512i code = _mm512_or_si512(_mm512_and_si512(v, low), stop);
    *bad = _mm512_or_si512(
        *bad, kMasked ? _mm512_maskz_xor_epi32(mask, word, code) : _mm512_xor_si512(word, code));
    *p_io = p + total;
    return true;
}

// The portable kernel's contract, sixteen or eight codes to a vector: each
// code's place is the run's position plus the lengths before it (a prefix
// sum across the lanes); the 64 bytes from the position on hold every code
// of the group while the group spans at most 448 bits, and one byte permute
// takes each code's bytes out of them, most significant first, to be
// compared with the code its value must have. Sixteen codes of at most 25
// bits go in 32-bit lanes, the run's last few in as many lanes, eight of at
// most 57 in 64-bit ones; longer codes through the portable loop.
TAVOL_CHECK_TARGET __attribute__((noinline)) int64_t rice_run_lanes(const uint8_t* data,
                                                                    size_t length, uint64_t* p_io,
                                                                    const uint32_t* u,
                                                                    uint32_t count, unsigned k) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m512i zero = _mm512_setzero_si512();
    // 32-bit lanes.
    const __m512i k1_32 = _mm512_set1_epi32(static_cast<int>(k + 1));
    const __m512i low_32 = _mm512_set1_epi32(static_cast<int>((uint32_t(1) << k) - 1));
    const __m512i stop_32 = _mm512_set1_epi32(static_cast<int>(uint32_t(1) << (k & 31)));
    // 64-bit lanes.
    const __m512i k1 = _mm512_set1_epi64(static_cast<long long>(k + 1));
    const __m512i low = _mm512_set1_epi64(static_cast<long long>((uint64_t(1) << k) - 1));
    const __m512i stop = _mm512_set1_epi64(static_cast<long long>(uint64_t(1) << k));
    const __m512i seven = _mm512_set1_epi64(7);
    const __m512i width = _mm512_set1_epi64(64);
    const __m512i longest = _mm512_set1_epi64(57);
    const __m512i reverse = _mm512_set1_epi64(0x0001020304050607);
    const long long odd = 0x0808080808080808;
    const __m512i spread = _mm512_set_epi64(odd, 0, odd, 0, odd, 0, odd, 0);

    uint64_t p = *p_io;
    __m512i bad = zero;
    uint32_t i = 0;
    while ((p >> 3) + 64 <= length) {
        if (i < count && k < 25) {
            // A whole group, or the run's last few codes in masked lanes (no
            // length, no difference).
            const uint32_t left = count - i;
            const bool whole = left >= 16;
            const __mmask16 mask = whole ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
            if (whole ? group16<false>(data, u + i, mask, shift, k1_32, low_32, stop_32, &p, &bad)
                      : group16<true>(data, u + i, mask, shift, k1_32, low_32, stop_32, &p, &bad)) {
                i += whole ? 16 : left;
                continue;
            }
        }
        if (i + 8 > count) break;
        const __m512i v =
            _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + i)));
        const __m512i len = _mm512_add_epi64(_mm512_srl_epi64(v, shift), k1);
        __m512i sum = _mm512_add_epi64(len, _mm512_alignr_epi64(len, zero, 7));
        sum = _mm512_add_epi64(sum, _mm512_alignr_epi64(sum, zero, 6));
        sum = _mm512_add_epi64(sum, _mm512_alignr_epi64(sum, zero, 4));
        const uint64_t total =
            static_cast<uint64_t>(_mm_extract_epi64(_mm512_extracti64x2_epi64(sum, 3), 1));
        if ((p & 7) + total > 448 || _mm512_cmpgt_epu64_mask(len, longest) != 0) break;
        const __m512i start = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(p & 7)),
                                               _mm512_sub_epi64(sum, len));
        const __m512i index =
            _mm512_add_epi8(_mm512_shuffle_epi8(_mm512_srli_epi64(start, 3), spread), reverse);
        const __m512i window = _mm512_loadu_si512(data + (p >> 3));
        __m512i word = _mm512_permutexvar_epi8(index, window);
        word = _mm512_sllv_epi64(word, _mm512_and_si512(start, seven));
        word = _mm512_srlv_epi64(word, _mm512_sub_epi64(width, len));
        const __m512i code = _mm512_or_si512(_mm512_and_si512(v, low), stop);
        bad = _mm512_or_si512(bad, _mm512_xor_si512(word, code));
        p += total;
        i += 8;
    }
    if (_mm512_test_epi64_mask(bad, bad) != 0) return -1;
    if (i == count) {
        *p_io = p;
        return i;
    }
    uint64_t at = p;  // a copy, so that the loop's stays in a register
    const int64_t rest = check_avx512::rice_run_matches(data, length, &at, u + i, count - i, k);
    if (rest < 0) return -1;
    *p_io = at;
    return int64_t(i) + rest;
}

// Whole groups of sixteen codes of parameter k (below 25) from u on while
// the frame's MD5 has blocks left (the stream encoder's, see md5_pump.h),
// sixteen groups beside each block's steps, until a group does not fit its
// lanes or the bytes: how many codes it took, with *p_io moved past them,
// and *wrong set when one differs. Apart from the kernel's own loop, whose
// few vectors then stay in registers.
TAVOL_CHECK_TARGET __attribute__((noinline)) uint32_t rice_groups_beside_md5(
    const uint8_t* data, size_t length, uint64_t* p_io, const uint32_t* u, uint32_t count,
    unsigned k, bool* wrong) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m512i k1_32 = _mm512_set1_epi32(static_cast<int>(k + 1));
    const __m512i low_32 = _mm512_set1_epi32(static_cast<int>((uint32_t(1) << k) - 1));
    const __m512i stop_32 = _mm512_set1_epi32(static_cast<int>(uint32_t(1) << k));
    uint64_t p = *p_io;
    __m512i bad = _mm512_setzero_si512();
    uint32_t i = 0;
    bool fits = true;
    uint32_t taken = 0;  // the codes of the blocks begun
#define TAVOL_RICE_GROUP_BESIDE(piece)                                                       \
    if (fits) {                                                                              \
        fits = (p >> 3) + 64 <= length &&                                                    \
               group16<false>(data, u + i, 0xFFFF, shift, k1_32, low_32, stop_32, &p, &bad); \
        if (fits) i += 16;                                                                   \
    }
    TAVOL_MD5_BLOCKS_BESIDE(taken, 256, fits ? count : 0, TAVOL_RICE_GROUP_BESIDE);
#undef TAVOL_RICE_GROUP_BESIDE
    *p_io = p;
    *wrong = _mm512_test_epi32_mask(bad, bad) != 0;
    return i;
}

// The kernel of RiceRunMatchesFn: runs of parameter k below 25 (the codes
// of 16-bit and 24-bit audio) go sixteen codes at a time through the few
// vectors of group16, the MD5 blocks of the stream encoder's pump beside
// them while it has any (rice_groups_beside_md5); whatever stops a group
// (a long code, the end of the bytes) and every other run goes through
// rice_run_lanes, which takes longer codes in 64-bit lanes.
TAVOL_CHECK_TARGET int64_t rice_run_matches_avx512(const uint8_t* data, size_t length,
                                                   uint64_t* p_io, const uint32_t* u,
                                                   uint32_t count, unsigned k) {
    if (k >= 25) return rice_run_lanes(data, length, p_io, u, count, k);
    uint64_t p = *p_io;
    __m512i bad = _mm512_setzero_si512();
    uint32_t i = 0;
    if (count >= 256) {
        const Md5Pump* const pump = md5_pump_of_thread();
        if (pump != nullptr && pump->blocks != 0) {
            uint64_t at = p;
            bool wrong = false;
            i = rice_groups_beside_md5(data, length, &at, u, count, k, &wrong);
            if (wrong) return -1;
            p = at;
        }
    }
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m512i k1_32 = _mm512_set1_epi32(static_cast<int>(k + 1));
    const __m512i low_32 = _mm512_set1_epi32(static_cast<int>((uint32_t(1) << k) - 1));
    const __m512i stop_32 = _mm512_set1_epi32(static_cast<int>(uint32_t(1) << k));
    while (i + 16 <= count && (p >> 3) + 64 <= length &&
           group16<false>(data, u + i, 0xFFFF, shift, k1_32, low_32, stop_32, &p, &bad))
        i += 16;
    if (i < count && count - i < 16 && (p >> 3) + 64 <= length &&
        group16<true>(data, u + i, __mmask16((1u << (count - i)) - 1), shift, k1_32, low_32,
                      stop_32, &p, &bad))
        i = count;
    if (_mm512_test_epi32_mask(bad, bad) != 0) return -1;
    if (i == count) {
        *p_io = p;
        return i;
    }
    uint64_t at = p;  // a copy, so that the loop's stays in a register
    const int64_t rest = rice_run_lanes(data, length, &at, u + i, count - i, k);
    if (rest < 0) return -1;
    *p_io = at;
    return int64_t(i) + rest;
}

// FoldResidualFn sixteen residuals at a time: the products modulo 2^32 by
// vpmulld, summed tap by tap in 32-bit lanes, the sum shifted
// arithmetically: the portable loop's arithmetic, in a loop that can take
// the frame's MD5 blocks beside it. kOrder 0 takes the order at run time.
template <int kOrder>
TAVOL_CHECK_TARGET inline void fold_vector(const int32_t* s, uint32_t i, uint32_t taps,
                                           const __m512i* c, __m128i right, __mmask16 mask,
                                           uint32_t* u) {
    __m512i sum = _mm512_setzero_si512();
    for (uint32_t j = 0; j < (kOrder ? kOrder : taps); j++)
        sum = _mm512_add_epi32(
            sum, _mm512_mullo_epi32(_mm512_maskz_loadu_epi32(mask, s + i - 1 - j), c[j]));
    const __m512i r =
        _mm512_sub_epi32(_mm512_maskz_loadu_epi32(mask, s + i), _mm512_sra_epi32(sum, right));
    _mm512_mask_storeu_epi32(u + (i - (kOrder ? kOrder : taps)), mask,
                             _mm512_xor_si512(_mm512_slli_epi32(r, 1), _mm512_srai_epi32(r, 31)));
}

template <int kOrder>
TAVOL_CHECK_TARGET void fold_avx512(const int32_t* s, uint32_t n, uint32_t order,
                                    const int32_t* coefs, unsigned shift, uint32_t* u) {
    const uint32_t taps = kOrder ? kOrder : order;
    __m512i c[32];
    for (uint32_t j = 0; j < taps; j++) c[j] = _mm512_set1_epi32(coefs[j]);
    const __m128i right = _mm_cvtsi32_si128(static_cast<int>(shift));
    uint32_t i = taps;
    // While the frame's MD5 has blocks left (the stream encoder's, see
    // md5_pump.h), each takes sixteen vectors beside its steps.
#define TAVOL_FOLD_BESIDE(k) fold_vector<kOrder>(s, i + 16 * (k), taps, c, right, 0xFFFF, u)
    TAVOL_MD5_BLOCKS_BESIDE(i, 256, n, TAVOL_FOLD_BESIDE);
#undef TAVOL_FOLD_BESIDE
    for (; i < n; i += 16) {
        const uint32_t left = n - i;
        const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        fold_vector<kOrder>(s, i, taps, c, right, mask, u);
    }
}

TAVOL_CHECK_TARGET void fold_residual_avx512(const int32_t* s, uint32_t n, uint32_t order,
                                             const int32_t* coefs, unsigned shift, uint32_t* u) {
    switch (order) {
        // clang-format off
        case 1: fold_avx512<1>(s, n, order, coefs, shift, u); break;
        case 2: fold_avx512<2>(s, n, order, coefs, shift, u); break;
        case 3: fold_avx512<3>(s, n, order, coefs, shift, u); break;
        case 4: fold_avx512<4>(s, n, order, coefs, shift, u); break;
        case 5: fold_avx512<5>(s, n, order, coefs, shift, u); break;
        case 6: fold_avx512<6>(s, n, order, coefs, shift, u); break;
        case 7: fold_avx512<7>(s, n, order, coefs, shift, u); break;
        case 8: fold_avx512<8>(s, n, order, coefs, shift, u); break;
        case 9: fold_avx512<9>(s, n, order, coefs, shift, u); break;
        case 10: fold_avx512<10>(s, n, order, coefs, shift, u); break;
        case 11: fold_avx512<11>(s, n, order, coefs, shift, u); break;
        case 12: fold_avx512<12>(s, n, order, coefs, shift, u); break;
        default: fold_avx512<0>(s, n, order, coefs, shift, u); break;
            // clang-format on
    }
}

// FoldResidualFn's 64-bit form sixteen residuals at a time: each product by
// vpmuldq (the low 32 bits of a 64-bit lane, signed, times the coefficient,
// exact in 64 bits), the even samples' products summed in one vector and
// the odd ones' in another; the sums shifted arithmetically and their low
// halves interleaved back into order. The same sums as the portable loop,
// whose 64-bit multiplies cost three operations each. kOrder 0 takes the
// order at run time.
template <int kOrder>
TAVOL_CHECK_TARGET inline void fold_wide_vector(const int32_t* s, uint32_t i, uint32_t taps,
                                                const __m512i* c, __m128i right, __mmask16 mask,
                                                uint32_t* u) {
    __m512i even = _mm512_setzero_si512();
    __m512i odd = _mm512_setzero_si512();
    for (uint32_t j = 0; j < (kOrder ? kOrder : taps); j++) {
        const __m512i v = _mm512_maskz_loadu_epi32(mask, s + i - 1 - j);
        even = _mm512_add_epi64(even, _mm512_mul_epi32(v, c[j]));
        odd = _mm512_add_epi64(odd, _mm512_mul_epi32(_mm512_srli_epi64(v, 32), c[j]));
    }
    even = _mm512_sra_epi64(even, right);
    odd = _mm512_sra_epi64(odd, right);
    const __m512i prediction = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
    const __m512i r = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(mask, s + i), prediction);
    _mm512_mask_storeu_epi32(u + (i - (kOrder ? kOrder : taps)), mask,
                             _mm512_xor_si512(_mm512_slli_epi32(r, 1), _mm512_srai_epi32(r, 31)));
}

template <int kOrder>
TAVOL_CHECK_TARGET void fold_wide_avx512(const int32_t* s, uint32_t n, uint32_t order,
                                         const int32_t* coefs, unsigned shift, uint32_t* u) {
    const uint32_t taps = kOrder ? kOrder : order;
    __m512i c[32];
    for (uint32_t j = 0; j < taps; j++) c[j] = _mm512_set1_epi64(coefs[j]);
    const __m128i right = _mm_cvtsi32_si128(static_cast<int>(shift));
    uint32_t i = taps;
    // While the frame's MD5 has blocks left (the stream encoder's, see
    // md5_pump.h), each takes sixteen vectors beside its steps.
#define TAVOL_FOLD_WIDE_BESIDE(k) \
    fold_wide_vector<kOrder>(s, i + 16 * (k), taps, c, right, 0xFFFF, u)
    TAVOL_MD5_BLOCKS_BESIDE(i, 256, n, TAVOL_FOLD_WIDE_BESIDE);
#undef TAVOL_FOLD_WIDE_BESIDE
    for (; i < n; i += 16) {
        const uint32_t left = n - i;
        const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        fold_wide_vector<kOrder>(s, i, taps, c, right, mask, u);
    }
}

TAVOL_CHECK_TARGET void fold_residual_wide_avx512(const int32_t* s, uint32_t n, uint32_t order,
                                                  const int32_t* coefs, unsigned shift,
                                                  uint32_t* u) {
    switch (order) {
        // clang-format off
        case 1: fold_wide_avx512<1>(s, n, order, coefs, shift, u); break;
        case 2: fold_wide_avx512<2>(s, n, order, coefs, shift, u); break;
        case 3: fold_wide_avx512<3>(s, n, order, coefs, shift, u); break;
        case 4: fold_wide_avx512<4>(s, n, order, coefs, shift, u); break;
        case 5: fold_wide_avx512<5>(s, n, order, coefs, shift, u); break;
        case 6: fold_wide_avx512<6>(s, n, order, coefs, shift, u); break;
        case 7: fold_wide_avx512<7>(s, n, order, coefs, shift, u); break;
        case 8: fold_wide_avx512<8>(s, n, order, coefs, shift, u); break;
        case 9: fold_wide_avx512<9>(s, n, order, coefs, shift, u); break;
        case 10: fold_wide_avx512<10>(s, n, order, coefs, shift, u); break;
        case 11: fold_wide_avx512<11>(s, n, order, coefs, shift, u); break;
        case 12: fold_wide_avx512<12>(s, n, order, coefs, shift, u); break;
        default: fold_wide_avx512<0>(s, n, order, coefs, shift, u); break;
            // clang-format on
    }
}

// A 16-bit stereo block's signals sixteen frames a load, each frame's two
// halves sign-extended into the left and right samples: 0 left, 1 right,
// 2 side, 3 mid.
template <int kKind>
TAVOL_CHECK_TARGET inline __m512i stereo_lanes(__m512i v) {
    const __m512i l = _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16);
    const __m512i r = _mm512_srai_epi32(v, 16);
    if constexpr (kKind == 0) return l;
    if constexpr (kKind == 1) return r;
    if constexpr (kKind == 2) return _mm512_sub_epi32(l, r);
    return _mm512_srai_epi32(_mm512_add_epi32(l, r), 1);
}

template <int kKind>
TAVOL_CHECK_TARGET void stereo_signal16(const int16_t* block, uint32_t n, int32_t* e) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_si512(e + i, stereo_lanes<kKind>(_mm512_loadu_si512(block + 2 * size_t(i))));
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_epi32(
            e + i, mask,
            stereo_lanes<kKind>(_mm512_maskz_loadu_epi32(mask, block + 2 * size_t(i))));
    }
}

// The kernel of SubframeSignal16Fn (frame_check.h): stereo blocks by
// stereo_signal16, which the compiler did not make of the portable body.
TAVOL_CHECK_TARGET void subframe_signal16_avx512(const int16_t* block, uint32_t channels,
                                                 uint32_t n, uint32_t assignment, uint32_t ch,
                                                 int32_t* e) {
    if (channels != 2) {
        check_avx512::subframe_signal16(block, channels, n, assignment, ch, e);
        return;
    }
    if (assignment >= 8 && ch == (assignment == 9 ? 0u : 1u)) {
        stereo_signal16<2>(block, n, e);
    } else if (assignment == 10) {
        stereo_signal16<3>(block, n, e);
    } else if (ch == 0) {
        stereo_signal16<0>(block, n, e);
    } else {
        stereo_signal16<1>(block, n, e);
    }
}

#define TAVOL_VNNI_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vnni,avx2")))

// The 16-bit signal x[0 .. n - 1] of channel `ch` of a 16-bit block, of one
// channel (the left, right or mid signal of a stereo pair: 16 bits each),
// with zeros for 32 entries before and 64 after.
TAVOL_VNNI_TARGET void narrow_signal(const int16_t* block, uint32_t channels, uint32_t n,
                                     uint32_t assignment, uint32_t ch, int16_t* x) {
    std::memset(x - 32, 0, 32 * sizeof(int16_t));
    std::memset(x + n, 0, 64 * sizeof(int16_t));
    uint32_t i = 0;
    if (channels == 2) {
        const bool mid = assignment == 10;
        // ch 0 is the left channel (or mid), 1 the right one.
        for (; i + 16 <= n; i += 16) {
            const __m512i v = _mm512_loadu_si512(block + 2 * size_t(i));
            const __m512i l = _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16);
            const __m512i r = _mm512_srai_epi32(v, 16);
            const __m512i e = mid ? _mm512_srai_epi32(_mm512_add_epi32(l, r), 1) : ch == 0 ? l : r;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm512_cvtepi32_epi16(e));
        }
        for (; i < n; i++) {
            const int32_t l = block[2 * size_t(i)];
            const int32_t r = block[2 * size_t(i) + 1];
            x[i] = static_cast<int16_t>(mid ? (l + r) >> 1 : ch == 0 ? l : r);
        }
    } else if (channels == 1) {
        std::memcpy(x, block, n * sizeof(int16_t));
    } else {
        for (; i < n; i++) x[i] = block[size_t(i) * channels + ch];
    }
}

// d[t] = x[t] in the low half, x[t + 1] in the high one, for t from -16 to
// n + 15: the pairs of samples that one multiply-add takes at once.
TAVOL_VNNI_TARGET void sample_pairs(const int16_t* x, uint32_t n, int32_t* d) {
    const __m512i index = _mm512_set_epi16(16, 15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9,
                                           8, 8, 7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0);
    for (int64_t t = -16; t < int64_t(n) + 16; t += 16)
        _mm512_storeu_si512(d + t, _mm512_permutexvar_epi16(index, _mm512_loadu_si512(x + t)));
}

// The folded residual from the pairs: each sample's prediction is kPairs
// multiply-adds of two coefficients and two samples, of one signal, or of
// the left less the right (the side channel, 17 bits). Sixteen samples from
// i on, those of `mask`.
template <int kPairs, bool kSide>
TAVOL_VNNI_TARGET inline void fold_pair_vector(const int16_t* xa, const int16_t* xb,
                                               const int32_t* da, const int32_t* db, uint32_t i,
                                               uint32_t order, const __m512i* pairs, __m128i count,
                                               __mmask16 mask, uint32_t* u) {
    __m512i sum = _mm512_setzero_si512();
    for (int p = 0; p < kPairs; p++)
        sum = _mm512_dpwssd_epi32(sum, _mm512_loadu_si512(da + i - 2 - 2 * p), pairs[p]);
    __m512i x = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xa + i)));
    if constexpr (kSide) {
        __m512i other = _mm512_setzero_si512();
        for (int p = 0; p < kPairs; p++)
            other = _mm512_dpwssd_epi32(other, _mm512_loadu_si512(db + i - 2 - 2 * p), pairs[p]);
        sum = _mm512_sub_epi32(sum, other);
        x = _mm512_sub_epi32(
            x, _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + i))));
    }
    const __m512i r = _mm512_sub_epi32(x, _mm512_sra_epi32(sum, count));
    const __m512i folded = _mm512_xor_si512(_mm512_slli_epi32(r, 1), _mm512_srai_epi32(r, 31));
    _mm512_mask_storeu_epi32(u + i - order, mask, folded);
}

template <int kPairs, bool kSide>
TAVOL_VNNI_TARGET void fold_pairs(const int16_t* xa, const int16_t* xb, const int32_t* da,
                                  const int32_t* db, uint32_t n, uint32_t order,
                                  const __m512i* pairs, unsigned shift, uint32_t* u) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    uint32_t i = order;
    // While the frame's MD5 has blocks left (the stream encoder's, see
    // md5_pump.h), each takes sixteen vectors beside its steps.
#define TAVOL_FOLD_PAIRS_BESIDE(k) \
    fold_pair_vector<kPairs, kSide>(xa, xb, da, db, i + 16 * (k), order, pairs, count, 0xFFFF, u)
    TAVOL_MD5_BLOCKS_BESIDE(i, 256, n, TAVOL_FOLD_PAIRS_BESIDE);
#undef TAVOL_FOLD_PAIRS_BESIDE
    for (; i < n; i += 16) {
        const uint32_t left = n - i;
        const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        fold_pair_vector<kPairs, kSide>(xa, xb, da, db, i, order, pairs, count, mask, u);
    }
}

template <bool kSide>
TAVOL_VNNI_TARGET void fold_pairs_of(const int16_t* xa, const int16_t* xb, const int32_t* da,
                                     const int32_t* db, uint32_t n, uint32_t order,
                                     const __m512i* pairs, unsigned shift, uint32_t* u) {
    switch ((order + 1) / 2) {
        // clang-format off
        case 1: fold_pairs<1, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 2: fold_pairs<2, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 3: fold_pairs<3, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 4: fold_pairs<4, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 5: fold_pairs<5, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 6: fold_pairs<6, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 7: fold_pairs<7, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 8: fold_pairs<8, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 9: case 10: fold_pairs<10, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        case 11: case 12: fold_pairs<12, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
        default: fold_pairs<16, kSide>(xa, xb, da, db, n, order, pairs, shift, u); break;
            // clang-format on
    }
}

// The kernel of FoldResidual16Fn (frame_check.h) by 16-bit multiply-adds
// of sample pairs (VNNI): the block's 16-bit samples need no widening, and
// half the multiplies. The sum is the same modulo 2^32 as the sum of the
// products one by one, and a side channel's is its left's less its right's.
TAVOL_VNNI_TARGET void fold_residual16_vnni(const int16_t* block, uint32_t channels, uint32_t n,
                                            uint32_t assignment, uint32_t ch, uint32_t order,
                                            const int32_t* coefs, unsigned shift, uint32_t* u,
                                            int32_t* work) {
    // Coefficient pairs: c[2p + 1] in the low half (it takes x[t]), c[2p] in
    // the high one; zeros past the order, which the padded builds read.
    __m512i pairs[16];
    for (uint32_t p = 0; p < 16; p++) {
        const uint32_t high = 2 * p < order ? static_cast<uint32_t>(coefs[2 * p]) : 0;
        const uint32_t low = 2 * p + 1 < order ? static_cast<uint32_t>(coefs[2 * p + 1]) : 0;
        pairs[p] = _mm512_set1_epi32(static_cast<int>((high << 16) | (low & 0xFFFF)));
    }
    const bool side = assignment >= 8 && ch == (assignment == 9 ? 0u : 1u);
    // Below nine taps (below 13 for the side channel's two sums) the
    // products one by one were as fast.
    if (order <= 8 || (side && order <= 12)) {
        subframe_signal16_avx512(block, channels, n, assignment, ch, work);
        fold_residual_avx512(work, n, order, coefs, shift, u);
        return;
    }
    const size_t stride = (size_t(n) + 96 + 15) & ~size_t(15);  // int16 entries
    int16_t* xa = reinterpret_cast<int16_t*>(work) + 32;
    int16_t* xb = xa + stride;
    int32_t* da = work + stride + 16;  // after both signals
    int32_t* db = da + (size_t(n) + 48);
    if (!side) {
        narrow_signal(block, channels, n, assignment, ch, xa);
        sample_pairs(xa, n, da);
        fold_pairs_of<false>(xa, nullptr, da, nullptr, n, order, pairs, shift, u);
        return;
    }
    narrow_signal(block, channels, n, 8, 0, xa);
    narrow_signal(block, channels, n, 8, 1, xb);
    sample_pairs(xa, n, da);
    sample_pairs(xb, n, db);
    fold_pairs_of<true>(xa, xb, da, db, n, order, pairs, shift, u);
}

#define TAVOL_VPCLMUL_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,ssse3")))

// Each 128-bit lane: a block that stands `distance` bits before the one in
// the same lane of `next`, its high half times x^(distance + 64) mod P and
// its low half times x^distance mod P, added to the next (the remainder
// modulo P of the bytes they stand for stays the same).
TAVOL_VPCLMUL_TARGET inline __m512i fold512(__m512i block, __m512i constants, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(block, constants, 0x11),
                                     _mm512_clmulepi64_epi128(block, constants, 0x00), next, 0x96);
}

TAVOL_VPCLMUL_TARGET inline __m128i fold128(__m128i block, __m128i constants, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x11),
                                       _mm_clmulepi64_si128(block, constants, 0x00)),
                         next);
}

// x^(distance + 64) and x^distance mod P, high and low (worked out as the
// code is compiled).
template <int kDistance>
TAVOL_VPCLMUL_TARGET inline __m128i fold_constants() {
    constexpr uint64_t high = crc16_x_pow_mod(kDistance + 64);
    constexpr uint64_t low = crc16_x_pow_mod(kDistance);
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The next 64 bytes as four 128-bit polynomials, the first byte highest.
TAVOL_VPCLMUL_TARGET inline __m512i load_reversed(const uint8_t* p, __m512i reverse4) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse4);
}

// The frame's CRC-16, folded 256 bytes a round in four vectors of four
// 16-byte blocks (the blocks' bytes reversed so that the first is the
// highest term), then into one vector, one block, and through the table
// with the bytes left over. The check's own, apart from the encoder's.
TAVOL_VPCLMUL_TARGET uint16_t crc16_vpclmul(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i reverse4 = _mm512_broadcast_i32x4(reverse);
    const __m128i by_128 = fold_constants<128>();
    int32_t i = 0;
    uint32_t c = 0;
    if (length >= 256) {
        const __m512i by_2048 = _mm512_broadcast_i32x4(fold_constants<2048>());
        const __m512i by_512 = _mm512_broadcast_i32x4(fold_constants<512>());
        __m512i a0 = load_reversed(data, reverse4);
        __m512i a1 = load_reversed(data + 64, reverse4);
        __m512i a2 = load_reversed(data + 128, reverse4);
        __m512i a3 = load_reversed(data + 192, reverse4);
        for (i = 256; i + 256 <= length; i += 256) {
            a0 = fold512(a0, by_2048, load_reversed(data + i, reverse4));
            a1 = fold512(a1, by_2048, load_reversed(data + i + 64, reverse4));
            a2 = fold512(a2, by_2048, load_reversed(data + i + 128, reverse4));
            a3 = fold512(a3, by_2048, load_reversed(data + i + 192, reverse4));
        }
        __m512i a = fold512(fold512(fold512(a0, by_512, a1), by_512, a2), by_512, a3);
        for (; i + 64 <= length; i += 64) a = fold512(a, by_512, load_reversed(data + i, reverse4));
        __m128i x = fold128(_mm512_castsi512_si128(a), by_128, _mm512_extracti32x4_epi32(a, 1));
        x = fold128(x, by_128, _mm512_extracti32x4_epi32(a, 2));
        x = fold128(x, by_128, _mm512_extracti32x4_epi32(a, 3));
        for (; i + 16 <= length; i += 16)
            x = fold128(x, by_128,
                        _mm_shuffle_epi8(
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), reverse));
        alignas(16) uint8_t block[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi8(x, reverse));
        for (const uint8_t byte : block) c = crc16_byte(c, byte);
    }
    for (; i < length; i++) c = crc16_byte(c, data[i]);
    return static_cast<uint16_t>(c);
}

}  // namespace

const FrameCheckKernels kFrameCheckKernelsAvx512 = {fold_residual_avx512,
                                                    fold_residual_wide_avx512,
                                                    rice_run_matches_avx512,
                                                    subframe_signal16_avx512,
                                                    check_avx512::subframe_signal32,
                                                    fold_residual16_vnni,
                                                    crc16_vpclmul,
                                                    check_avx512::strip_wasted};

}  // namespace tavol
