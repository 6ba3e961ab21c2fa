// A digest advanced from inside other passes: the MD5 of a block is one
// long chain of dependent additions that leaves most of the core idle, so a
// pass of independent vector work that puts a few of its steps between
// slices of its own runs both at once. Whatever the number of blocks taken
// inside other passes, md5_pump_finish takes the rest, and the digest is
// that of md5_add_bytes on the same bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "bitstream/md5.h"

namespace tavol {

struct Md5Pump {
    uint32_t state[4];    // the chaining values before `data`
    const uint8_t* data;  // the next whole block
    uint32_t blocks;      // whole blocks left
    const uint8_t* tail;  // the bytes after them, fed by md5_pump_finish
    uint32_t tail_length;
};

// The four rounds of one block, shared with md5.cpp. The chain through a
// step runs from x, the value the previous step made. Everything that does
// not depend on it (the old w, the message word and the constant, and for
// G and H the half of the function made of y and z alone) is summed first,
// so that only the last few operations wait for x. G's two halves have no
// bit in common, so they combine with an add; H's two older inputs combine
// first.
namespace md5_rounds {

inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

#define TAVOL_MD5_STEP(f, w, x, y, z, i, k, s)       \
    do {                                             \
        w += k;                                      \
        m.add(w, i);                                 \
        w = x + md5_rounds::rotl(w + f(x, y, z), s); \
    } while (0)
#define TAVOL_MD5_STEP_G(w, x, y, z, i, k, s)                \
    do {                                                     \
        w += k;                                              \
        m.add(w, i);                                         \
        w = x + md5_rounds::rotl(w + (y & ~z) + (x & z), s); \
    } while (0)
#define TAVOL_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define TAVOL_MD5_H(x, y, z) (x ^ (y ^ z))
#define TAVOL_MD5_I(x, y, z) (y ^ (x | ~z))

// Steps 4P to 4P + 3 of a block (P = 0 to 15): four steps take each
// chaining value's role once, so the roles are as they began after them.
template <int P, typename Words>
__attribute__((always_inline)) inline void four_steps(uint32_t& a, uint32_t& b, uint32_t& c,
                                                      uint32_t& d, const Words& m) {
    if constexpr (P == 0) {
        TAVOL_MD5_STEP(TAVOL_MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
        TAVOL_MD5_STEP(TAVOL_MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
        TAVOL_MD5_STEP(TAVOL_MD5_F, c, d, a, b, 2, 0x242070db, 17);
        TAVOL_MD5_STEP(TAVOL_MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    } else if constexpr (P == 1) {
        TAVOL_MD5_STEP(TAVOL_MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
        TAVOL_MD5_STEP(TAVOL_MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
        TAVOL_MD5_STEP(TAVOL_MD5_F, c, d, a, b, 6, 0xa8304613, 17);
        TAVOL_MD5_STEP(TAVOL_MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    } else if constexpr (P == 2) {
        TAVOL_MD5_STEP(TAVOL_MD5_F, a, b, c, d, 8, 0x698098d8, 7);
        TAVOL_MD5_STEP(TAVOL_MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
        TAVOL_MD5_STEP(TAVOL_MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
        TAVOL_MD5_STEP(TAVOL_MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    } else if constexpr (P == 3) {
        TAVOL_MD5_STEP(TAVOL_MD5_F, a, b, c, d, 12, 0x6b901122, 7);
        TAVOL_MD5_STEP(TAVOL_MD5_F, d, a, b, c, 13, 0xfd987193, 12);
        TAVOL_MD5_STEP(TAVOL_MD5_F, c, d, a, b, 14, 0xa679438e, 17);
        TAVOL_MD5_STEP(TAVOL_MD5_F, b, c, d, a, 15, 0x49b40821, 22);
    } else if constexpr (P == 4) {
        TAVOL_MD5_STEP_G(a, b, c, d, 1, 0xf61e2562, 5);
        TAVOL_MD5_STEP_G(d, a, b, c, 6, 0xc040b340, 9);
        TAVOL_MD5_STEP_G(c, d, a, b, 11, 0x265e5a51, 14);
        TAVOL_MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
    } else if constexpr (P == 5) {
        TAVOL_MD5_STEP_G(a, b, c, d, 5, 0xd62f105d, 5);
        TAVOL_MD5_STEP_G(d, a, b, c, 10, 0x02441453, 9);
        TAVOL_MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681, 14);
        TAVOL_MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
    } else if constexpr (P == 6) {
        TAVOL_MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6, 5);
        TAVOL_MD5_STEP_G(d, a, b, c, 14, 0xc33707d6, 9);
        TAVOL_MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87, 14);
        TAVOL_MD5_STEP_G(b, c, d, a, 8, 0x455a14ed, 20);
    } else if constexpr (P == 7) {
        TAVOL_MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905, 5);
        TAVOL_MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9);
        TAVOL_MD5_STEP_G(c, d, a, b, 7, 0x676f02d9, 14);
        TAVOL_MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20);
    } else if constexpr (P == 8) {
        TAVOL_MD5_STEP(TAVOL_MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
        TAVOL_MD5_STEP(TAVOL_MD5_H, d, a, b, c, 8, 0x8771f681, 11);
        TAVOL_MD5_STEP(TAVOL_MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
        TAVOL_MD5_STEP(TAVOL_MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    } else if constexpr (P == 9) {
        TAVOL_MD5_STEP(TAVOL_MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
        TAVOL_MD5_STEP(TAVOL_MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
        TAVOL_MD5_STEP(TAVOL_MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
        TAVOL_MD5_STEP(TAVOL_MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    } else if constexpr (P == 10) {
        TAVOL_MD5_STEP(TAVOL_MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
        TAVOL_MD5_STEP(TAVOL_MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
        TAVOL_MD5_STEP(TAVOL_MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
        TAVOL_MD5_STEP(TAVOL_MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    } else if constexpr (P == 11) {
        TAVOL_MD5_STEP(TAVOL_MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
        TAVOL_MD5_STEP(TAVOL_MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
        TAVOL_MD5_STEP(TAVOL_MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
        TAVOL_MD5_STEP(TAVOL_MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);
    } else if constexpr (P == 12) {
        TAVOL_MD5_STEP(TAVOL_MD5_I, a, b, c, d, 0, 0xf4292244, 6);
        TAVOL_MD5_STEP(TAVOL_MD5_I, d, a, b, c, 7, 0x432aff97, 10);
        TAVOL_MD5_STEP(TAVOL_MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
        TAVOL_MD5_STEP(TAVOL_MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    } else if constexpr (P == 13) {
        TAVOL_MD5_STEP(TAVOL_MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
        TAVOL_MD5_STEP(TAVOL_MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
        TAVOL_MD5_STEP(TAVOL_MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
        TAVOL_MD5_STEP(TAVOL_MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    } else if constexpr (P == 14) {
        TAVOL_MD5_STEP(TAVOL_MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
        TAVOL_MD5_STEP(TAVOL_MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
        TAVOL_MD5_STEP(TAVOL_MD5_I, c, d, a, b, 6, 0xa3014314, 15);
        TAVOL_MD5_STEP(TAVOL_MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    } else if constexpr (P == 15) {
        TAVOL_MD5_STEP(TAVOL_MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
        TAVOL_MD5_STEP(TAVOL_MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
        TAVOL_MD5_STEP(TAVOL_MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
        TAVOL_MD5_STEP(TAVOL_MD5_I, b, c, d, a, 9, 0xeb86d391, 21);
    }
}

// A block's 64 steps on a, b, c, d.
template <typename Words>
__attribute__((always_inline)) inline void all_steps(uint32_t& a, uint32_t& b, uint32_t& c,
                                                     uint32_t& d, const Words& m) {
    four_steps<0>(a, b, c, d, m);
    four_steps<1>(a, b, c, d, m);
    four_steps<2>(a, b, c, d, m);
    four_steps<3>(a, b, c, d, m);
    four_steps<4>(a, b, c, d, m);
    four_steps<5>(a, b, c, d, m);
    four_steps<6>(a, b, c, d, m);
    four_steps<7>(a, b, c, d, m);
    four_steps<8>(a, b, c, d, m);
    four_steps<9>(a, b, c, d, m);
    four_steps<10>(a, b, c, d, m);
    four_steps<11>(a, b, c, d, m);
    four_steps<12>(a, b, c, d, m);
    four_steps<13>(a, b, c, d, m);
    four_steps<14>(a, b, c, d, m);
    four_steps<15>(a, b, c, d, m);
}

#undef TAVOL_MD5_STEP
#undef TAVOL_MD5_STEP_G
#undef TAVOL_MD5_F
#undef TAVOL_MD5_H
#undef TAVOL_MD5_I

// The message words of a block as they lie in memory, each loaded where
// its step needs it (little-endian hosts).
// On x86-64 each word is an operand of its add, so that steps inlined
// into a vector loop holds no word in a register of its own: compilers
// otherwise load all sixteen up front and park them in vector registers.
struct WordsInPlace {
    const uint8_t* block;
    void add(uint32_t& w, int i) const {
#if defined(__x86_64__) && defined(__GNUC__)
        asm("addl %1, %0" : "+r"(w) : "m"(*reinterpret_cast<const uint32_t*>(block + 4 * i)));
#else
        uint32_t v;
        std::memcpy(&v, block + 4 * i, 4);
        w += v;
#endif
    }
};

// Words held in an array (md5.cpp's transform).
struct WordArray {
    const uint32_t* words;
    void add(uint32_t& w, int i) const { w += words[i]; }
};

}  // namespace md5_rounds

// Feeds data[0 .. length) to `ctx`: the bytes that complete its pending
// block now, the whole blocks after them through `pump` (those that passes
// take beside their work with TAVOL_MD5_BLOCK_BESIDE, advancing state, data
// and blocks, then md5_pump_finish), the rest in md5_pump_finish.
// Until md5_pump_finish, `ctx` counts the bytes but its chaining values
// lag; the bytes must stay in place and `ctx` must not be fed otherwise.
void md5_pump_begin(Md5Pump* pump, Md5Context* ctx, const uint8_t* data, uint32_t length);

// One block's 64 steps on the chaining values a, b, c, d (variables of
// the caller's), from the block at `block`, in sixteen pieces of four steps
// with BESIDE(k) after piece k = 0 to 15: a pass of independent work that
// puts a slice of itself there runs beside the chain, the few instructions
// of each piece being taken in with the slice around them. All is inlined,
// so the chaining values stay in registers. (Little-endian hosts only: the
// message words are the bytes as they lie.)
#define TAVOL_MD5_BLOCK_BESIDE(a, b, c, d, block, BESIDE)              \
    do {                                                               \
        const ::tavol::md5_rounds::WordsInPlace md5_words_{block};     \
        const uint32_t md5_a_ = a, md5_b_ = b, md5_c_ = c, md5_d_ = d; \
        TAVOL_MD5_PIECE(a, b, c, d, 0, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 1, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 2, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 3, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 4, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 5, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 6, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 7, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 8, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 9, BESIDE);                        \
        TAVOL_MD5_PIECE(a, b, c, d, 10, BESIDE);                       \
        TAVOL_MD5_PIECE(a, b, c, d, 11, BESIDE);                       \
        TAVOL_MD5_PIECE(a, b, c, d, 12, BESIDE);                       \
        TAVOL_MD5_PIECE(a, b, c, d, 13, BESIDE);                       \
        TAVOL_MD5_PIECE(a, b, c, d, 14, BESIDE);                       \
        TAVOL_MD5_PIECE(a, b, c, d, 15, BESIDE);                       \
        a += md5_a_;                                                   \
        b += md5_b_;                                                   \
        c += md5_c_;                                                   \
        d += md5_d_;                                                   \
    } while (0)
#define TAVOL_MD5_PIECE(a, b, c, d, k, BESIDE)                  \
    ::tavol::md5_rounds::four_steps<k>(a, b, c, d, md5_words_); \
    BESIDE(k);                                                  \
    TAVOL_MD5_KEEP_APART()
// Keeps the compiler from hoisting the loads of later slices above earlier
// pieces, which spills them all to the stack; the core reorders by itself.
#if defined(__GNUC__)
#define TAVOL_MD5_KEEP_APART() asm volatile("" ::: "memory")
#else
#define TAVOL_MD5_KEEP_APART() ((void)0)
#endif

// A pass's loop over its own work beside the blocks of this thread's pump:
// while blocks are left and `at` + `span` <= `end`, one block's steps with
// BESIDE(k) for k = 0 to 15 between them (TAVOL_MD5_BLOCK_BESIDE), `at`
// then advanced by `span`. The chaining values, the next block and the
// count are held in locals for the loop and written back after it, so that
// they stay in registers; without a pump, or with no block left, nothing.
#define TAVOL_MD5_BLOCKS_BESIDE(at, span, end, BESIDE)                                       \
    do {                                                                                     \
        ::tavol::Md5Pump* const md5_pump_ = ::tavol::md5_pump_of_thread();                   \
        if (md5_pump_ == nullptr || md5_pump_->blocks == 0) break;                           \
        uint32_t md5_run_a = md5_pump_->state[0], md5_run_b = md5_pump_->state[1];           \
        uint32_t md5_run_c = md5_pump_->state[2], md5_run_d = md5_pump_->state[3];           \
        const uint8_t* md5_run_data = md5_pump_->data;                                       \
        uint32_t md5_run_blocks = md5_pump_->blocks;                                         \
        for (; md5_run_blocks != 0 && (at) + (span) <= (end);                                \
             (at) += (span), md5_run_data += 64, --md5_run_blocks)                           \
            TAVOL_MD5_BLOCK_BESIDE(md5_run_a, md5_run_b, md5_run_c, md5_run_d, md5_run_data, \
                                   BESIDE);                                                  \
        md5_pump_->state[0] = md5_run_a;                                                     \
        md5_pump_->state[1] = md5_run_b;                                                     \
        md5_pump_->state[2] = md5_run_c;                                                     \
        md5_pump_->state[3] = md5_run_d;                                                     \
        md5_pump_->data = md5_run_data;                                                      \
        md5_pump_->blocks = md5_run_blocks;                                                  \
    } while (0)

// The pump the passes of this thread advance, or null: set by the encoder,
// through Md5PumpScope, around the analysis of a frame whose MD5 it keeps.
Md5Pump* md5_pump_of_thread();

// Makes `pump` this thread's for its lifetime, then restores the one before.
class Md5PumpScope {
  public:
    explicit Md5PumpScope(Md5Pump* pump);
    ~Md5PumpScope();
    Md5PumpScope(const Md5PumpScope&) = delete;
    Md5PumpScope& operator=(const Md5PumpScope&) = delete;

  private:
    Md5Pump* before_;
};

// Takes the blocks left and the bytes after them: `ctx`, the
// context md5_pump_begin took, then holds the digest of everything fed.
void md5_pump_finish(Md5Pump* pump, Md5Context* ctx);

}  // namespace tavol
