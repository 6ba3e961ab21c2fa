// Most-significant-bit-first packing of 1- to 32-bit fields into big-endian
// 32-bit words, with a counting mode (no buffer) and a sticky overflow flag.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tavol {

struct BitWriter {
    // Pending bits are the low (32 - free_bits) bits, the oldest highest;
    // bits above them are stale copies of bits already stored.
    uint32_t accumulator;
    int32_t free_bits;  // 1 to 32; 32 means nothing is pending
    // First output byte; null selects counting mode.
    uint8_t* buffer_start;
    // Positions as plain addresses, so that counting mode can do the same
    // arithmetic from zero without forming pointers that point nowhere.
    uintptr_t write_ptr;
    uintptr_t buffer_end;
    int32_t overflowed;  // sticky until the next reset
};

// Points the writer at `buffer` (may be null: count only) of `length` bytes
// and empties it. A negative length counts as a null buffer of length 0.
inline void writer_reset(BitWriter* w, uint8_t* buffer, int32_t length) {
    if (length < 0) {
        buffer = nullptr;
        length = 0;
    }
    w->buffer_start = buffer;
    w->write_ptr = reinterpret_cast<uintptr_t>(buffer);
    w->buffer_end = w->write_ptr + static_cast<uint32_t>(length);
    w->free_bits = 32;
    w->accumulator = 0;
    w->overflowed = 0;
}

namespace detail {
inline void store_be32(uintptr_t at, uint32_t word) {
    // One byte-swapped store: four shifted byte stores are not always merged.
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(reinterpret_cast<void*>(at), &word, 4);
}
}  // namespace detail

// Appends the n-bit field `value` (1 <= n <= 32, value < 2^n).
inline void writer_put(BitWriter* w, int n, uint32_t value) {
    if (n == 0 || w->overflowed) return;
    // Every put keeps four bytes free at the write position, so that
    // completing a word never needs a second check.
    if (w->write_ptr + 3 >= w->buffer_end) {
        w->overflowed = 1;
        return;
    }
    if (n < w->free_bits) {
        w->accumulator = (w->accumulator << n) | value;
        w->free_bits -= n;
        return;
    }
    uint32_t word;
    if (w->free_bits == 32) {
        word = value;  // n is 32
    } else {
        word = (w->accumulator << w->free_bits) | (value >> (n - w->free_bits));
        w->free_bits += 32 - n;
    }
    if (w->buffer_start) detail::store_be32(w->write_ptr, word);
    w->write_ptr += 4;
    w->accumulator = value;
}

// Appends the low n bits (0 <= n <= 32) of the two's-complement value, or
// for n of 33 (the side channel of a 32-bit pair) the value sign-extended.
inline void writer_put_signed(BitWriter* w, int n, int32_t value) {
    if (n == 0) return;
    if (n > 32) {
        writer_put(w, n - 32, value < 0 ? (1u << (n - 32)) - 1u : 0u);
        n = 32;
    }
    const uint32_t mask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
    writer_put(w, n, static_cast<uint32_t>(value) & mask);
}

// The folded (zigzag) value of a residual, as the Rice codes carry it: 2r
// for r >= 0, -2r - 1 otherwise.
inline uint32_t fold_residual(int32_t r) {
    return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
}

// Appends `value` as a Rice code with parameter k (0 to 30).
inline void writer_put_rice(BitWriter* w, int k, int32_t value) {
    const uint32_t u = fold_residual(value);
    // The unary part is q zero bits and a closing 1 bit. Counting q rather
    // than q + 1 keeps the largest fold (q = 2^32 - 1) from wrapping to an
    // empty code.
    uint32_t q = u >> k;
    while (q >= 31) {
        writer_put(w, 31, 0);
        q -= 31;
    }
    writer_put(w, static_cast<int>(q) + 1, 1);
    if (k > 0) writer_put(w, k, u & ((1u << k) - 1u));
}

// Pads with zero bits to a byte boundary and stores every pending bit.
inline void writer_flush(BitWriter* w) {
    if (w->free_bits < 32 && !w->overflowed) {
        w->accumulator <<= w->free_bits;
        while (true) {
            if (w->write_ptr >= w->buffer_end) {
                w->overflowed = 1;
                break;
            }
            if (w->buffer_start)
                *reinterpret_cast<uint8_t*>(w->write_ptr) =
                    static_cast<uint8_t>(w->accumulator >> 24);
            w->write_ptr += 1;
            w->accumulator <<= 8;
            w->free_bits += 8;
            if (w->free_bits >= 32) break;
        }
    }
    w->accumulator = 0;
    w->free_bits = 32;
}

// Bytes used so far: stored bytes plus pending bits rounded up to bytes.
inline int32_t writer_byte_count(const BitWriter* w) {
    const uint64_t stored = w->write_ptr - reinterpret_cast<uintptr_t>(w->buffer_start);
    return static_cast<int32_t>((stored * 8 + static_cast<uint64_t>(32 - w->free_bits) + 7) / 8);
}

}  // namespace tavol
