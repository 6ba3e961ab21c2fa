#include "bitstream/rice_run.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitstream/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVOL_RICE_AVX2 1
#endif

// The helpers are forced inline so that the AVX2 loop compiles them with its
// own instruction set (variable shifts without the count register).
#define TAVOL_RICE_INLINE inline __attribute__((always_inline))

namespace tavol {
namespace {

// The codes of a partition go out through two loops, and both leave exactly
// the writer's bits at the writer's positions. The writer tests its capacity
// at every put; here it is tested once for a run of codes: codes of at most
// 32 bits add at most a word each, so room for m more words bounds every
// store of the next m. Nothing is stored past the end, and an overflow is
// raised only where the position already stands within the writer's
// four-byte margin of the end, so that the writer's next put would raise it
// too: a frame, whose last put is its CRC-16, overflows exactly when it
// would through the writer. Neither loop has a branch that depends on the
// lengths of the codes, which are as random as the signal: each stores at
// every step, complete or not, and moves its position by the bits
// completed. What a step stores ahead of the position is the pending bits
// and zeros, which a later store or the final flush overwrites.

struct RiceRun {
    uintptr_t at;      // the writer's position
    uint64_t acc;      // pending bits at the bottom; bits above them are stale
    uint32_t pending;  // 0 to 31
};

// What every code of a partition shares.
struct RiceShape {
    int k;
    uint32_t low_mask;
    uint32_t stop_bit;    // the unary part's closing 1, above the low bits
    uint32_t fixed_bits;  // the closing bit and the low bits
    // The largest quotient the pairs take: codes of at most 28 bits, so that
    // two fit the register and m codes stay within 4m bytes.
    uint32_t pair_limit;
    explicit RiceShape(int k_)
        : k(k_),
          low_mask((1u << k_) - 1u),
          stop_bit(1u << k_),
          fixed_bits(static_cast<uint32_t>(k_) + 1),
          pair_limit(static_cast<uint32_t>(27 - k_)) {}
};

// Bits left-aligned in a 64-bit register, flushed by whole bytes with one
// 8-byte store: at most 7 bits stay behind, so two codes of 28 bits always
// fit. Needs 4m + 12 bytes of room for m codes; every store stays inside
// them.
template <bool kStore>
struct ByteFlusher {
    uintptr_t word_at;  // the writer's position on entry
    uintptr_t at;
    uint64_t bits;
    uint32_t used;

    TAVOL_RICE_INLINE explicit ByteFlusher(const RiceRun& r)
        : word_at(r.at),
          at(r.at),
          bits(r.pending ? r.acc << (64 - r.pending) : 0),
          used(r.pending) {
        flush();
    }

    TAVOL_RICE_INLINE void flush() {
        if constexpr (kStore) {
            uint64_t be = bits;
            if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
            std::memcpy(reinterpret_cast<void*>(at), &be, 8);
        }
        at += used >> 3;
        bits <<= used & 56;
        used &= 7;
    }

    // Appends the low n bits of `code` (1 <= n <= 56; nothing above them).
    TAVOL_RICE_INLINE void put(uint64_t code, uint32_t n) {
        used += n;
        bits |= code << (64 - used);
        flush();
    }

    // Back to the writer's words. The last flush stored the pending bits,
    // and zeros after them, at the byte position.
    TAVOL_RICE_INLINE void finish(RiceRun* r) const {
        const uint64_t total = 8 * static_cast<uint64_t>(at - word_at) + used;
        r->at = word_at + 4 * static_cast<uintptr_t>(total >> 5);
        r->pending = static_cast<uint32_t>(total & 31);
        r->acc = 0;
        if constexpr (kStore) {
            if (r->pending) {
                uint32_t word;
                std::memcpy(&word, reinterpret_cast<const void*>(r->at), 4);
                if constexpr (std::endian::native == std::endian::little)
                    word = __builtin_bswap32(word);
                r->acc = word >> (32 - r->pending);
            }
        }
    }
};

// Codes two at a time while both have at most 28 bits, then a last single
// one. Stops before a pair (or last code) with a longer code, or at `stop`.
template <bool kStore>
TAVOL_RICE_INLINE const int32_t* put_pairs(ByteFlusher<kStore>* f, const RiceShape& s,
                                           const int32_t* p, const int32_t* stop) {
    for (; stop - p >= 2; p += 2) {
        const uint32_t u0 = fold_residual(p[0]);
        const uint32_t u1 = fold_residual(p[1]);
        const uint32_t q0 = u0 >> s.k;
        const uint32_t q1 = u1 >> s.k;
        if (std::max(q0, q1) > s.pair_limit) return p;
        const uint32_t n1 = q1 + s.fixed_bits;
        const uint64_t pair = (static_cast<uint64_t>((u0 & s.low_mask) | s.stop_bit) << n1) |
                              ((u1 & s.low_mask) | s.stop_bit);
        f->put(pair, q0 + s.fixed_bits + n1);  // at most 56
    }
    if (stop - p == 1) {
        const uint32_t u0 = fold_residual(p[0]);
        const uint32_t q0 = u0 >> s.k;
        if (q0 > s.pair_limit) return p;
        f->put((u0 & s.low_mask) | s.stop_bit, q0 + s.fixed_bits);
        p++;
    }
    return p;
}

template <bool kStore>
const int32_t* put_rice_pairs(RiceRun* r, const RiceShape& s, const int32_t* p,
                              const int32_t* stop) {
    ByteFlusher<kStore> f(*r);
    p = put_pairs(&f, s, p, stop);
    f.finish(r);
    return p;
}

#if TAVOL_RICE_AVX2
#define TAVOL_RICE_TARGET __attribute__((target("avx2,bmi,bmi2,movbe")))

// As put_rice_pairs, with the codes of eight values made at once and joined
// into four pairs, the earlier code of each above the later one, and the
// pairs into two where they fit: only the appending stays one at a time. It
// stores less often than put_rice_pairs, so what it leaves past the
// position may differ; the bits before it never do.
template <bool kStore>
TAVOL_RICE_TARGET const int32_t* put_rice_pairs_avx2(RiceRun* r, const RiceShape& s,
                                                     const int32_t* p, const int32_t* stop) {
    ByteFlusher<kStore> f(*r);
    const __m128i shift = _mm_cvtsi32_si128(s.k);
    const __m256i low_mask = _mm256_set1_epi32(static_cast<int32_t>(s.low_mask));
    const __m256i stop_bit = _mm256_set1_epi32(static_cast<int32_t>(s.stop_bit));
    const __m256i fixed_bits = _mm256_set1_epi32(static_cast<int32_t>(s.fixed_bits));
    const __m256i low_half = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i past_limit = _mm256_set1_epi32(static_cast<int32_t>(s.pair_limit + 1));
    // Only lanes 0 and 2 hold two pairs; the others never fail the test.
    const __m256i max_quad = _mm256_set_epi64x(INT64_MAX, 56, INT64_MAX, 56);
    alignas(32) uint64_t codes[4];
    alignas(32) uint64_t lengths[4];
    while (stop - p >= 8) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i u = _mm256_xor_si256(_mm256_slli_epi32(e, 1), _mm256_srai_epi32(e, 31));
        const __m256i q = _mm256_srl_epi32(u, shift);
        // Unsigned: q passes the limit where it is the larger of q and the
        // limit plus one.
        const __m256i too_long = _mm256_cmpeq_epi32(_mm256_max_epu32(q, past_limit), q);
        if (_mm256_movemask_epi8(too_long) != 0) {
            // A code too long for the pairs: these eight one pair at a time.
            const int32_t* const group_end = p + 8;
            p = put_pairs(&f, s, p, group_end);
            if (p != group_end) {
                f.finish(r);
                return p;
            }
            continue;
        }
        const __m256i code = _mm256_or_si256(_mm256_and_si256(u, low_mask), stop_bit);
        const __m256i n = _mm256_add_epi32(q, fixed_bits);
        const __m256i n_later = _mm256_srli_epi64(n, 32);
        const __m256i pairs =
            _mm256_or_si256(_mm256_sllv_epi64(_mm256_and_si256(code, low_half), n_later),
                            _mm256_srli_epi64(code, 32));
        const __m256i pair_lengths = _mm256_add_epi64(_mm256_and_si256(n, low_half), n_later);
        // Two pairs of at most 56 bits together go out as one: in each half
        // of the register the first pair above the second.
        const __m256i later_lengths = _mm256_unpackhi_epi64(pair_lengths, pair_lengths);
        const __m256i quad_lengths = _mm256_add_epi64(pair_lengths, later_lengths);
        if (_mm256_movemask_epi8(_mm256_cmpgt_epi64(quad_lengths, max_quad)) == 0) {
            const __m256i quads = _mm256_or_si256(_mm256_sllv_epi64(pairs, later_lengths),
                                                  _mm256_unpackhi_epi64(pairs, pairs));
            _mm256_store_si256(reinterpret_cast<__m256i*>(codes), quads);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lengths), quad_lengths);
            f.put(codes[0], static_cast<uint32_t>(lengths[0]));
            f.put(codes[2], static_cast<uint32_t>(lengths[2]));
        } else {
            _mm256_store_si256(reinterpret_cast<__m256i*>(codes), pairs);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lengths), pair_lengths);
            for (int j = 0; j < 4; j++) f.put(codes[j], static_cast<uint32_t>(lengths[j]));
        }
        p += 8;
    }
    p = put_pairs(&f, s, p, stop);
    f.finish(r);
    return p;
}
#endif

// Codes one at a time into a right-aligned 64-bit accumulator that leaves a
// word once 32 bits are pending, up to the last one that fits 32 bits. For
// the end of the room, where the pairs' wider stores no longer fit.
template <bool kStore>
const int32_t* put_rice_words(RiceRun* r, const RiceShape& s, const int32_t* p,
                              const int32_t* stop) {
    const uint32_t short_limit = static_cast<uint32_t>(31 - s.k);
    uintptr_t at = r->at;
    uint64_t acc = r->acc;
    uint32_t pending = r->pending;
    for (; p < stop; p++) {
        const uint32_t u = fold_residual(*p);
        const uint32_t q = u >> s.k;
        if (q > short_limit) break;
        const uint32_t n = q + s.fixed_bits;
        acc = (acc << n) | ((u & s.low_mask) | s.stop_bit);
        const uint32_t total = pending + n;  // at most 63
        if constexpr (kStore) {
            // The oldest 32 pending bits, left-aligned.
            detail::store_be32(at, static_cast<uint32_t>((acc << (64 - total)) >> 32));
        }
        at += (total & 32) >> 3;
        pending = total & 31;
    }
    r->at = at;
    r->acc = acc;
    r->pending = pending;
    return p;
}

template <bool kStore, bool kAvx2>
bool put_rice_run_with(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    if (w->overflowed) return false;  // as the writer, which stores no more
    const RiceShape s(k);
    const uintptr_t end = w->buffer_end;
    RiceRun r{w->write_ptr, w->accumulator, static_cast<uint32_t>(32 - w->free_bits)};
    const int32_t* p = residual;
    const int32_t* const last = residual + count;
    while (p < last) {
        const uintptr_t room = end - r.at;  // the position never passes the end
        const uintptr_t left = static_cast<uintptr_t>(last - p);
        const int32_t* run_end;
        if (room >= 16) {
            run_end = p + std::min(left, (room - 12) / 4);
#if TAVOL_RICE_AVX2
            if constexpr (kAvx2) {
                p = put_rice_pairs_avx2<kStore>(&r, s, p, run_end);
            } else {
                p = put_rice_pairs<kStore>(&r, s, p, run_end);
            }
#else
            p = put_rice_pairs<kStore>(&r, s, p, run_end);
#endif
        } else {
            if (room < 4) {
                w->overflowed = 1;
                return false;
            }
            run_end = p + std::min(left, room / 4);
            p = put_rice_words<kStore>(&r, s, p, run_end);
        }
        if (p == run_end) continue;
        // A code that did not fit the loop goes through the writer, which
        // also makes the capacity test for it.
        w->write_ptr = r.at;
        w->accumulator = static_cast<uint32_t>(r.acc);
        w->free_bits = static_cast<int32_t>(32 - r.pending);
        writer_put_rice(w, k, *p);
        if (w->overflowed) return false;
        r = {w->write_ptr, w->accumulator, static_cast<uint32_t>(32 - w->free_bits)};
        p++;
    }
    w->write_ptr = r.at;
    w->accumulator = static_cast<uint32_t>(r.acc);
    w->free_bits = static_cast<int32_t>(32 - r.pending);
    return true;
}

}  // namespace

bool put_rice_run_portable(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    return w->buffer_start ? put_rice_run_with<true, false>(w, k, residual, count)
                           : put_rice_run_with<false, false>(w, k, residual, count);
}

#if TAVOL_RICE_AVX2
bool put_rice_run_avx2(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    return w->buffer_start ? put_rice_run_with<true, true>(w, k, residual, count)
                           : put_rice_run_with<false, true>(w, k, residual, count);
}

bool rice_run_avx2_available() {
    const CpuFeatures& f = cpu_features();
    return f.avx2 && f.bmi2 && f.movbe;
}
#else
bool put_rice_run_avx2(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    return put_rice_run_portable(w, k, residual, count);
}

bool rice_run_avx2_available() {
    return false;
}
#endif

namespace {

// The low `bits` bits of each value, two to a put while both fit 28 bits.
template <bool kStore>
void put_raw_values(RiceRun* r, int bits, const int32_t* p, const int32_t* stop) {
    ByteFlusher<kStore> f(*r);
    const uint64_t mask = (uint64_t{1} << bits) - 1u;
    const uint32_t n = static_cast<uint32_t>(bits);
    if (bits <= 28) {
        for (; stop - p >= 2; p += 2) {
            const uint64_t pair =
                ((static_cast<uint32_t>(p[0]) & mask) << n) | (static_cast<uint32_t>(p[1]) & mask);
            f.put(pair, 2 * n);  // at most 56
        }
    }
    for (; p < stop; p++) f.put(static_cast<uint32_t>(*p) & mask, n);
    f.finish(r);
}

template <bool kStore>
bool put_raw_run_with(BitWriter* w, int bits, const int32_t* values, int32_t count) {
    const int32_t* p = values;
    const int32_t* const last = values + count;
    if (bits >= 1 && bits <= 32 && !w->overflowed) {
        RiceRun r{w->write_ptr, w->accumulator, static_cast<uint32_t>(32 - w->free_bits)};
        // Values of at most 32 bits add at most a word each: the rule of
        // the Rice runs' room holds for them too. The last bytes of the
        // room, and widths beyond 32, go through the writer, which then
        // overflows exactly where it would.
        while (p < last && w->buffer_end - r.at >= 16) {
            const uintptr_t room = w->buffer_end - r.at;
            const int32_t* const run_end =
                p + std::min(static_cast<uintptr_t>(last - p), (room - 12) / 4);
            put_raw_values<kStore>(&r, bits, p, run_end);
            p = run_end;
        }
        w->write_ptr = r.at;
        w->accumulator = static_cast<uint32_t>(r.acc);
        w->free_bits = static_cast<int32_t>(32 - r.pending);
    }
    for (; p < last && !w->overflowed; p++) writer_put_signed(w, bits, *p);
    return !w->overflowed;
}

}  // namespace

bool put_raw_run(BitWriter* w, int bits, const int32_t* values, int32_t count) {
    return w->buffer_start ? put_raw_run_with<true>(w, bits, values, count)
                           : put_raw_run_with<false>(w, bits, values, count);
}

bool put_rice_run_reference(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    for (int32_t i = 0; i < count && !w->overflowed; i++) writer_put_rice(w, k, residual[i]);
    return !w->overflowed;
}

}  // namespace tavol
