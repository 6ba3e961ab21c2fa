// Reads a FLAC frame most significant bit first through a 64-bit cache.
// It never reads a byte outside [data, data + length): past the end it
// delivers zero bits and remembers that it overran, which every caller
// checks before it trusts what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavol {

class BitReader {
  public:
    BitReader(const uint8_t* data, size_t length) : start_(data), pos_(data), end_(data + length) {
        refill();
    }

    // Bits consumed since the start.
    uint64_t position() const {
        return static_cast<uint64_t>(pos_ - start_) * 8 + phantom_ - count_;
    }
    // True once a read went past the last byte.
    bool overrun() const { return position() > static_cast<uint64_t>(end_ - start_) * 8; }

    // n from 0 to 32 bits, unsigned.
    uint32_t read(unsigned n) {
        if (n == 0) return 0;
        if (count_ < 32) refill();
        const uint32_t value = static_cast<uint32_t>(cache_ >> (64 - n));
        cache_ <<= n;
        count_ -= n;
        return value;
    }
    // n from 1 to 32 bits, two's complement.
    int32_t read_signed(unsigned n) {
        const uint32_t u = read(n);
        const unsigned unused = 32 - n;
        return static_cast<int32_t>(u << unused) >> unused;
    }
    // n from 1 to 33 bits, two's complement.
    int64_t read_signed_wide(unsigned n) {
        if (n <= 32) return read_signed(n);
        const uint64_t high = read(n - 32);
        const uint64_t u = (high << 32) | read(32);
        const unsigned unused = 64 - n;
        return static_cast<int64_t>(u << unused) >> unused;
    }

    // The number of 0 bits before the next 1 bit, which is consumed too;
    // false when the stream ends first.
    bool read_unary(uint32_t* zeros) {
        uint32_t total = 0;
        for (;;) {
            if (count_ < 32) refill();
            if (cache_ != 0) {
                const unsigned z = static_cast<unsigned>(__builtin_clzll(cache_));
                if (z < count_) {
                    cache_ <<= z;
                    cache_ <<= 1;
                    count_ -= z + 1;
                    *zeros = total + z;
                    return true;
                }
            }
            // Every cached bit is 0.
            total += count_;
            cache_ = 0;
            count_ = 0;
            if (pos_ >= end_) return false;
        }
    }

    // Rice codes with parameter k (0 to 31) into n residuals, folded back to
    // signed values. False when the stream ends inside them or a value does
    // not fit 32 bits.
    bool read_rice(int32_t* out, uint32_t n, unsigned k) {
        // The cache lives in locals here: the stores to `out` could alias a
        // member, which would keep the compiler from holding it in a register.
        uint64_t cache = cache_;
        unsigned count = count_;
        const uint8_t* pos = pos_;
        uint64_t all = 0;  // every value ORed: one check of the width at the end
        for (uint32_t i = 0; i < n;) {
            if (count < 40) {
                if (end_ - pos < 8) {
                    cache_ = cache, count_ = count, pos_ = pos;
                    refill();
                    cache = cache_, count = count_, pos = pos_;
                } else {
                    uint64_t word;
                    std::memcpy(&word, pos, 8);
                    cache |= __builtin_bswap64(word) >> count;
                    pos += (63 - count) >> 3;
                    count |= 56;
                }
            }
            const unsigned z = cache != 0 ? static_cast<unsigned>(__builtin_clzll(cache)) : 64;
            if (z + 1 + k <= count) {
                // The whole code is in the cache: the common case.
                cache <<= z;
                cache <<= 1;
                const uint64_t low = (cache >> 1) >> (63 - k);
                cache <<= k;
                count -= z + 1 + k;
                const uint64_t u = (static_cast<uint64_t>(z) << k) | low;
                all |= u;
                const uint32_t v = static_cast<uint32_t>(u);
                out[i++] = static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
                continue;
            }
            // A long unary part: through the general readers.
            cache_ = cache, count_ = count, pos_ = pos;
            uint32_t q;
            if (!read_unary(&q)) return false;
            // A quotient of 2^32 >> k or more cannot give a 32-bit value.
            if (k < 32 && (static_cast<uint64_t>(q) >> (32 - k)) != 0) return false;
            const uint64_t u = (static_cast<uint64_t>(q) << k) | read(k);
            all |= u;
            const uint32_t v = static_cast<uint32_t>(u);
            out[i++] = static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
            if (overrun()) return false;
            cache = cache_, count = count_, pos = pos_;
        }
        cache_ = cache, count_ = count, pos_ = pos;
        return (all >> 32) == 0 && !overrun();
    }

    // Continues at bit `bit` from the start, at most the length in bits.
    void seek(uint64_t bit) {
        pos_ = start_ + bit / 8;
        cache_ = 0;
        count_ = 0;
        phantom_ = 0;
        refill();
        (void)read(static_cast<unsigned>(bit & 7));
    }

    // Skips to the next byte boundary.
    void align() { (void)read(static_cast<unsigned>(position() & 7) ? 8 - (position() & 7) : 0); }

  private:
    // Tops the cache up to at least 56 valid bits.
    void refill() {
        if (end_ - pos_ >= 8) {
            uint64_t word;
            std::memcpy(&word, pos_, 8);
            word = __builtin_bswap64(word);
            cache_ |= word >> count_;
            pos_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ < 56) {
            if (pos_ < end_) {
                cache_ |= static_cast<uint64_t>(*pos_++) << (56 - count_);
            } else {
                // Zero bits past the end, counted so that position() still
                // says how far the reads went.
                phantom_ += 8;
            }
            count_ += 8;
        }
    }

    const uint8_t* start_;
    const uint8_t* pos_;
    const uint8_t* end_;
    uint64_t cache_ = 0;  // valid bits at the top
    unsigned count_ = 0;  // valid bits in the cache
    uint64_t phantom_ = 0;
};

}  // namespace tavol
