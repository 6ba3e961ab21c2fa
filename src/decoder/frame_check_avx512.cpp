// The AVX-512 build of the frame check's kernels, run only where the CPU
// reports AVX-512 (with VBMI), BMI2 and MOVBE: the compiler vectorises the
// portable bodies for it, and the Rice codes are checked eight at a time.
#include <immintrin.h>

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

// The portable kernel's contract, sixteen or eight codes to a vector: each
// code's place is the run's position plus the lengths before it (a prefix
// sum across the lanes); the 64 bytes from the position on hold every code
// of the group while the group spans at most 448 bits, and one byte permute
// takes each code's bytes out of them, most significant first, to be
// compared with the code its value must have. Sixteen codes of at most 25
// bits go in 32-bit lanes, eight of at most 57 in 64-bit ones; longer codes
// and the last few through the portable loop.
TAVOL_CHECK_TARGET int64_t rice_run_matches_avx512(const uint8_t* data, size_t length,
                                                   uint64_t* p_io, const uint32_t* u,
                                                   uint32_t count, unsigned k) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(k));
    const __m512i zero = _mm512_setzero_si512();
    // 32-bit lanes.
    const __m512i k1_32 = _mm512_set1_epi32(static_cast<int>(k + 1));
    const __m512i low_32 = _mm512_set1_epi32(static_cast<int>((uint32_t(1) << k) - 1));
    const __m512i stop_32 = _mm512_set1_epi32(static_cast<int>(uint32_t(1) << (k & 31)));
    const __m512i seven_32 = _mm512_set1_epi32(7);
    const __m512i width_32 = _mm512_set1_epi32(32);
    const __m512i longest_32 = _mm512_set1_epi32(25);
    const __m512i reverse_32 = _mm512_set1_epi32(0x00010203);
    const __m512i spread_32 = _mm512_set_epi32(
        0x0C0C0C0C, 0x08080808, 0x04040404, 0, 0x0C0C0C0C, 0x08080808, 0x04040404, 0, 0x0C0C0C0C,
        0x08080808, 0x04040404, 0, 0x0C0C0C0C, 0x08080808, 0x04040404, 0);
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
        if (i + 16 <= count && k < 25) {
            const __m512i v = _mm512_loadu_si512(u + i);
            const __m512i len = _mm512_add_epi32(_mm512_srl_epi32(v, shift), k1_32);
            __m512i sum = _mm512_add_epi32(len, _mm512_alignr_epi32(len, zero, 15));
            sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 14));
            sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 12));
            sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 8));
            const uint64_t total =
                static_cast<uint32_t>(_mm_extract_epi32(_mm512_extracti32x4_epi32(sum, 3), 3));
            if ((p & 7) + total <= 448 && _mm512_cmpgt_epu32_mask(len, longest_32) == 0) {
                const __m512i start = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(p & 7)),
                                                       _mm512_sub_epi32(sum, len));
                const __m512i index = _mm512_add_epi8(
                    _mm512_shuffle_epi8(_mm512_srli_epi32(start, 3), spread_32), reverse_32);
                const __m512i window = _mm512_loadu_si512(data + (p >> 3));
                __m512i word = _mm512_permutexvar_epi8(index, window);
                word = _mm512_sllv_epi32(word, _mm512_and_si512(start, seven_32));
                word = _mm512_srlv_epi32(word, _mm512_sub_epi32(width_32, len));
                const __m512i code = _mm512_or_si512(_mm512_and_si512(v, low_32), stop_32);
                bad = _mm512_or_si512(bad, _mm512_xor_si512(word, code));
                p += total;
                i += 16;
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
    const int64_t rest = check_avx512::rice_run_matches(data, length, &p, u + i, count - i, k);
    if (rest < 0) return -1;
    *p_io = p;
    return int64_t(i) + rest;
}

}  // namespace

const FrameCheckKernels kFrameCheckKernelsAvx512 = {
    check_avx512::fold_residual, check_avx512::fold_residual_wide, rice_run_matches_avx512,
    check_avx512::subframe_signal16, check_avx512::subframe_signal32};

}  // namespace tavol
