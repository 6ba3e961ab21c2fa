/*
 * Proves that a frame decodes to known samples without decoding it: the frame's own predictor runs
 * over those samples, and the residuals it leaves are compared with the coded bits.
 * frame_matches_of parses the header, then has subframe_matches take the channels in order, since
 * each subframe starts where the last one ended; residual_matches checks the codes, and a CRC-16
 * comparison comes last. A false result means only that the proof failed, not which fault there
 * is. Subframes overwrite the FrameChecker's buffers, so a checker serves one call at a time.
 */
#include "decoder/frame_check.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "bitstream/crc.h"
#include "decoder/bit_reader.h"
#include "decoder/frame_decoder.h"

#define TAVOL_CHECK_TARGET
// The kernels in the included body take this namespace, which is how kPortable names them below.
#define TAVOL_CHECK_NAMESPACE check_portable
#include "decoder/frame_check_body.h"

namespace tavol {
namespace {

// Turns a signed residual, given as its bit pattern, into the unsigned value that a Rice code
// carries: 0, -1, 1, -2 become 0, 1, 2, 3. Negating the sign bit gives a mask of all ones for
// negative values.
inline uint32_t fold32(uint32_t r) {
    return (r << 1) ^ (0u - (r >> 31));
}

// The references: one sample at a time, the sum in a plain loop.
void fold_residual_scalar(const int32_t* s, uint32_t n, uint32_t order, const int32_t* coefs,
                          unsigned shift, uint32_t* u) {
    // The first `order` samples are warm-up and have no residual, so u[0] belongs to s[order].
    // With coefs {2, -1}, shift 0 and samples 10, 12, 15, the prediction is 2 * 12 - 10 = 14, the
    // residual 1 and u[0] = 2.
    for (uint32_t i = order; i < n; i++) {
        uint32_t sum = 0;
        for (uint32_t j = 0; j < order; j++)
            sum += static_cast<uint32_t>(coefs[j]) * static_cast<uint32_t>(s[i - 1 - j]);
        // The sum wraps as unsigned, where overflow is defined, and turns signed only for the
        // shift, which must carry the sign down.
        u[i - order] = fold32(static_cast<uint32_t>(s[i]) -
                              static_cast<uint32_t>(static_cast<int32_t>(sum) >> shift));
    }
}

void fold_residual_wide_scalar(const int32_t* s, uint32_t n, uint32_t order, const int32_t* coefs,
                               unsigned shift, uint32_t* u) {
    for (uint32_t i = order; i < n; i++) {
        int64_t sum = 0;
        for (uint32_t j = 0; j < order; j++) sum += int64_t(coefs[j]) * s[i - 1 - j];
        // The shift comes before the cut to 32 bits: cutting the sum first would lose the high
        // bits that the shift brings down.
        u[i - order] = fold32(static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(sum >> shift));
    }
}

// Rebuilds the signal that channel `ch` codes. Assignments below 8 keep the channels apart; 8 is
// left and side, 9 side and right, 10 mid and side. For l = 5 and r = 2 the side is 3 and the mid
// is 7 >> 1 = 3.
template <typename Sample>
void subframe_signal_scalar(const Sample* block, uint32_t channels, uint32_t n, uint32_t assignment,
                            uint32_t ch, int32_t* e) {
    for (uint32_t i = 0; i < n; i++) {
        const int64_t l = block[size_t(i) * channels];
        const int64_t r = channels > 1 ? block[size_t(i) * channels + 1] : 0;
        int64_t v;
        if (assignment < 8) {
            v = block[size_t(i) * channels + ch];
        } else if (assignment == 9 ? ch == 0 : ch == 1) {
            v = l - r;
        } else if (assignment == 10) {
            v = (l + r) >> 1;
        } else {
            v = ch == 0 ? l : r;
        }
        e[i] = static_cast<int32_t>(v);
    }
}

// The scalar level leaves every code to the code-by-code check.
int64_t rice_run_scalar(const uint8_t*, size_t, uint64_t*, const uint32_t*, uint32_t, unsigned) {
    // Zero codes proven and the position left alone: rice_codes_match then checks one code itself
    // and asks again.
    return 0;
}

void fold_residual16_scalar(const int16_t* block, uint32_t channels, uint32_t n,
                            uint32_t assignment, uint32_t ch, uint32_t order, const int32_t* coefs,
                            unsigned shift, uint32_t* u, int32_t* work) {
    // `work` holds the whole signal here, so it needs at least n entries.
    subframe_signal_scalar(block, channels, n, assignment, ch, work);
    fold_residual_scalar(work, n, order, coefs, shift, u);
}

// Sample by sample, stopping at the first with a low bit set.
bool strip_wasted_scalar(int32_t* e, uint32_t n, unsigned wasted) {
    for (uint32_t i = 0; i < n; i++) {
        // The divisor is 64-bit so that 1 << 31 stays positive. The division is exact, also for
        // negative values: -12 with 2 wasted bits gives -3. On false the entries before this one
        // have already been divided.
        if (e[i] % (int64_t(1) << wasted) != 0) return false;
        e[i] = static_cast<int32_t>(e[i] / (int64_t(1) << wasted));
    }
    return true;
}

// The entries are matched to the fields of FrameCheckKernels by position, so both tables must
// follow its order.
const FrameCheckKernels kScalar = {fold_residual_scalar,
                                   fold_residual_wide_scalar,
                                   rice_run_scalar,
                                   subframe_signal_scalar<int16_t>,
                                   subframe_signal_scalar<int32_t>,
                                   fold_residual16_scalar,
                                   crc16_bytewise,
                                   strip_wasted_scalar};

const FrameCheckKernels kPortable = {check_portable::fold_residual,
                                     check_portable::fold_residual_wide,
                                     check_portable::rice_run_matches,
                                     check_portable::subframe_signal16,
                                     check_portable::subframe_signal32,
                                     check_portable::fold_residual16,
                                     crc16_table_driven,
                                     check_portable::strip_wasted};
// The inverse of fold32: 3 becomes 1 ^ 0xFFFFFFFF, which is -2.
inline int32_t unfold32(uint32_t u) {
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return __builtin_bswap64(word);
}

// The n bits (1 to 57) from bit p on, zero past the end.
uint64_t peek_bits(const uint8_t* data, size_t length, uint64_t p, unsigned n) {
    // The first bit may lie up to 7 bits into its byte, so 8 loaded bytes leave 57 usable ones.
    // For p = 13 and n = 4 the load starts at byte 1, 5 bits are shifted out and the top 4 are
    // kept. n = 0 would shift by 64, which is undefined.
    const size_t byte = static_cast<size_t>(p >> 3);
    uint64_t word = 0;
    if (byte + 8 <= length) {
        word = load_be64(data + byte);
    } else {
        for (size_t k = 0; k < 8; k++)
            word = (word << 8) | (byte + k < length ? data[byte + k] : 0);
    }
    return (word << (p & 7)) >> (64 - n);
}

// True when the bits from *p on hold the Rice code of parameter k of the
// folded value v, of any length; *p moves past it.
bool rice_code_matches(const uint8_t* data, size_t length, uint64_t* p_io, uint32_t v, unsigned k) {
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    uint64_t p = *p_io;
    // For v = 37 and k = 3 the quotient is 4 and the low part 5, so the code is 0000 1 101: four
    // zeros, the stop bit and three low bits.
    uint64_t q = v >> k;
    // The whole code must lie inside the data, since peek_bits pads with zeros that would pass for
    // unary ones.
    if (p + q + 1 + k > bits) return false;
    while (q > 0) {
        // Long runs of zeros are compared in pieces that fit the 57 bits of one peek.
        const unsigned m = q > 56 ? 56 : static_cast<unsigned>(q);
        if (peek_bits(data, length, p, m) != 0) return false;
        p += m;
        q -= m;
    }
    const uint64_t low = v & ((uint64_t(1) << k) - 1);
    // The stop bit and the low bits are compared in one step: 1101 in the example above. *p_io
    // moves only on a match.
    if (peek_bits(data, length, p, 1 + k) != (low | (uint64_t(1) << k))) return false;
    *p_io = p + 1 + k;
    return true;
}

// The Rice codes of a run: as many as the kernel proves at once, the code
// it stops before by itself, and so on.
bool rice_codes_match(const FrameCheckKernels& kernels, const uint8_t* data, size_t length,
                      uint64_t* p, const uint32_t* u, uint32_t count, unsigned k) {
    uint32_t i = 0;
    while (i < count) {
        const int64_t done = kernels.rice_run_matches(data, length, p, u + i, count - i, k);
        // A negative count reports a mismatch; zero or more is the number of codes proven, with p
        // already past them.
        if (done < 0) return false;
        i += static_cast<uint32_t>(done);
        // When the kernel has proven the rest there is no u[i] left to read. Otherwise one code is
        // checked below, so each round advances even if the kernel proves none.
        if (i == count) break;
        if (!rice_code_matches(data, length, p, u[i], k)) return false;
        i++;
    }
    return true;
}

// The residual section of a subframe of n samples with predictor `order`:
// every partition's codes against u[0 .. n - order - 1].
bool residual_matches(const FrameCheckKernels& kernels, BitReader& br, const uint8_t* data,
                      size_t length, const uint32_t* u, uint32_t n, uint32_t order) {
    const uint32_t method = br.read(2);
    if (method > 1) return false;
    const unsigned param_bits = method == 0 ? 4 : 5;
    // The parameter with all its bits set marks a partition stored as plain fixed-width values.
    const uint32_t escape = method == 0 ? 15 : 31;
    const uint32_t partition_order = br.read(4);
    if (br.overrun()) return false;
    const uint32_t partitions = 1u << partition_order;
    // The partition count is a power of two, so the mask tests that it divides n.
    if ((n & (partitions - 1)) != 0) return false;
    const uint32_t per_partition = n >> partition_order;
    // The first partition leaves out the warm-up samples, and its count must not wrap below zero.
    // With n = 4096, 8 partitions and order 8 it holds 504 codes, the others 512.
    if (per_partition < order) return false;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    // From here a plain bit position replaces the reader, whose start must therefore be `data`;
    // the seek at the end brings it back in step for the next subframe.
    uint64_t p = br.position();
    for (uint32_t part = 0; part < partitions; part++) {
        const uint32_t count = part == 0 ? per_partition - order : per_partition;
        if (p + param_bits > bits) return false;
        const uint32_t k = static_cast<uint32_t>(peek_bits(data, length, p, param_bits));
        p += param_bits;
        if (k == escape) {
            if (p + 5 > bits) return false;
            const unsigned raw = static_cast<unsigned>(peek_bits(data, length, p, 5));
            p += 5;
            if (p + uint64_t(raw) * count > bits) return false;
            for (uint32_t j = 0; j < count; j++) {
                int32_t value = 0;
                // Width 0 means that the residuals are zero and take no bits; it must skip the
                // peek and the shifts by 32 - raw, which are undefined for it.
                if (raw != 0) {
                    const uint32_t w = static_cast<uint32_t>(peek_bits(data, length, p, raw));
                    // Moves the value's top bit to bit 31 and back to extend the sign: with raw =
                    // 4, 1101 becomes -3.
                    value = static_cast<int32_t>(w << (32 - raw)) >> (32 - raw);
                    p += raw;
                }
                if (value != unfold32(u[j])) return false;
            }
        } else if (!rice_codes_match(kernels, data, length, &p, u, count, k)) {
            return false;
        }
        u += count;
    }
    br.seek(p);
    return true;
}

// Indexed by order, with the coefficient of the newest sample first: order 2 predicts 2 * s[i - 1]
// - s[i - 2].
constexpr int32_t kFixedCoefs[5][4] = {{0}, {1}, {2, -1}, {3, -3, 1}, {4, -6, 4, -1}};

bool fits_int32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

}  // namespace

struct FrameChecker {
    FlacStreamInfo info{};
    size_t capacity = 0;
    std::unique_ptr<int32_t[]> signal;  // one subframe's expected samples
    std::unique_ptr<int64_t[]> wide;    // the same, for a 32-bit frame's stereo pair
    // The folded residuals of one subframe, which the coded bits are compared with.
    std::unique_ptr<uint32_t[]> folded;
    std::unique_ptr<int32_t[]> work;  // fold_residual16's scratch
    FrameCheckKernels kernels{};
};

// A subframe of a 16-bit block whose signal is made only where the check
// needs it: the warm-up samples alone, when fold_residual16 takes the rest
// from the block.
struct NarrowSource {
    const int16_t* block;
    uint32_t channels;
    uint32_t assignment;
    uint32_t ch;
};

namespace {

// One subframe of `bits` bits per sample against e[0 .. n-1], the samples
// it must decode to (overwritten).
// With `narrow`, e is not made yet: the subframe's signal comes from the
// 16-bit block it describes.
template <typename T>
bool subframe_matches(FrameChecker* c, BitReader& br, const uint8_t* data, size_t length, T* e,
                      uint32_t n, uint32_t bits, const NarrowSource* narrow) {
    if (br.read(1) != 0) return false;
    const uint32_t type = br.read(6);
    uint32_t wasted = 0;
    if (br.read(1) != 0) {
        uint32_t zeros;
        // At least one bit per sample must remain: at 16 bits, zeros may reach 14, which makes 15
        // wasted bits.
        if (!br.read_unary(&zeros) || zeros >= bits - 1) return false;
        wasted = zeros + 1;
    }
    if (br.overrun()) return false;
    const uint32_t sbits = bits - wasted;
    // The signal of the first `count` samples, when it is not made yet.
    const auto make_signal = [&](uint32_t count) {
        // A narrow source comes only with 32-bit entries; the 64-bit instance has nothing to make.
        if constexpr (sizeof(T) == 4) {
            c->kernels.subframe_signal16(narrow->block, narrow->channels, count, narrow->assignment,
                                         narrow->ch, e);
        }
    };
    // Type 8, the fixed predictor of order 0, is left out: its residual is the signal itself,
    // which is therefore made whole.
    const bool predicted = (type >= 9 && type <= 12) || type >= 32;
    if (narrow && (wasted != 0 || !predicted)) {
        make_signal(n);
        // From here a null `narrow` says that e holds all n samples. Wasted bits need this because
        // the predictor works on the stripped samples, not on the block's.
        narrow = nullptr;
    }
    if (wasted != 0) {
        // The decoder shifts the subframe's samples up: the block's low
        // bits must be zero, and the subframe holds the rest.
        if constexpr (sizeof(T) == 4) {
            if (!c->kernels.strip_wasted(e, n, wasted)) return false;
        } else {
            if (!check_portable::strip_wasted_of(e, n, wasted)) return false;
        }
    }
    const auto read_sample = [&br, sbits]() -> T {
        if constexpr (sizeof(T) == 4) {
            return br.read_signed(sbits);
        } else {
            return br.read_signed_wide(sbits);
        }
    };

    if (type == 0) {
        const T value = read_sample();
        T diff = 0;
        // Differences are gathered with OR, so diff stays 0 only if each sample equals the
        // constant.
        for (uint32_t i = 0; i < n; i++) diff |= e[i] ^ value;
        return diff == 0 && !br.overrun();
    }
    if (type == 1) {
        for (uint32_t i = 0; i < n; i++)
            if (read_sample() != e[i]) return false;
        return !br.overrun();
    }
    uint32_t order;
    const int32_t* coefs;
    int32_t lpc[32];
    unsigned shift = 0;
    uint32_t precision = 0;
    bool fixed = false;
    if (type >= 8 && type <= 12) {
        order = type - 8;
        if (order > n) return false;
        // Only the warm-up samples are needed as signal so far; whether the rest is needed is
        // decided once the coefficients are known.
        if (narrow) make_signal(order);
        for (uint32_t i = 0; i < order; i++)
            if (read_sample() != e[i]) return false;
        coefs = kFixedCoefs[order];
        fixed = true;
    } else if (type >= 32) {
        // Types 32 to 63 give orders 1 to 32, which is what lpc has room for.
        order = type - 31;
        if (order > n) return false;
        if (narrow) make_signal(order);
        for (uint32_t i = 0; i < order; i++)
            if (read_sample() != e[i]) return false;
        precision = br.read(4) + 1;
        // The stored value 15 is reserved, so coefficients have at most 15 bits.
        if (precision == 16) return false;
        const int32_t s = br.read_signed(5);
        // The shift field is signed, and shifting by a negative count is undefined.
        if (s < 0) return false;
        shift = static_cast<unsigned>(s);
        for (uint32_t j = 0; j < order; j++) lpc[j] = br.read_signed(precision);
        coefs = lpc;
    } else {
        return false;
    }
    if (br.overrun()) return false;

    uint32_t* u = c->folded.get();
    if constexpr (sizeof(T) == 4) {
        const uint32_t log2_order = order ? 31u - static_cast<uint32_t>(__builtin_clz(order)) : 0;
        // For 16-bit samples, 12-bit coefficients and order 12 this is 16 + 12 + 3 = 31, which
        // passes; 14-bit coefficients give 33 and need the 64-bit sum.
        const bool narrow_sum = fixed || sbits + precision + log2_order <= 32;
        if (narrow) {
            // Where the decoder's sum is taken modulo 2^32, or cannot
            // overflow 32 bits on the block's samples (at most 2^15 in
            // magnitude, 2^16 for a side channel), the residual comes from
            // the block's samples directly.
            const bool side =
                narrow->assignment >= 8 && narrow->ch == (narrow->assignment == 9 ? 0u : 1u);
            // The sum of the absolute coefficients times the largest sample bounds each partial
            // sum. It may reach 65535 for a plain channel and 32767 for a side channel, whose
            // samples are twice as large.
            uint64_t magnitude = 0;
            for (uint32_t j = 0; j < order; j++)
                magnitude += static_cast<uint64_t>(coefs[j] < 0 ? -int64_t(coefs[j]) : coefs[j]);
            if (narrow_sum || (magnitude << (side ? 16 : 15)) <= uint64_t(INT32_MAX)) {
                // With order equal to n the warm-up is the whole subframe and there is no residual
                // to fold.
                if (order < n)
                    c->kernels.fold_residual16(narrow->block, narrow->channels, n,
                                               narrow->assignment, narrow->ch, order, coefs, shift,
                                               u, c->work.get());
                // Returns here because e holds only the warm-up samples; the branches below read
                // all of it.
                return residual_matches(c->kernels, br, data, length, u, n, order);
            }
            // The sum may need 64 bits, so the full signal is made for fold_residual_wide.
            make_signal(n);
        }
        if (order == 0) {
            for (uint32_t i = 0; i < n; i++) u[i] = fold32(static_cast<uint32_t>(e[i]));
        } else if (narrow_sum) {
            // Where the decoder's sum stays within 32 bits (a fixed
            // predictor's result is taken modulo 2^32 anyway).
            c->kernels.fold_residual(e, n, order, coefs, shift, u);
        } else {
            // Coefficients of at most 15 bits: no 64-bit sum of 32
            // products of 32-bit samples overflows.
            c->kernels.fold_residual_wide(e, n, order, coefs, shift, u);
        }
    } else {
        // A 33-bit side channel and its partner: 64-bit predictions, and a
        // residual that must fit the 32 bits the decoder reads it into.
        for (uint32_t i = order; i < n; i++) {
            // Unsigned 64-bit arithmetic makes any wrap defined; the signed cast before the shift
            // restores the sign.
            uint64_t sum = 0;
            for (uint32_t j = 0; j < order; j++)
                sum += static_cast<uint64_t>(int64_t(coefs[j])) *
                       static_cast<uint64_t>(int64_t(e[i - 1 - j]));
            const int64_t pred = static_cast<int64_t>(sum) >> shift;
            const int64_t r = static_cast<int64_t>(static_cast<uint64_t>(e[i]) - uint64_t(pred));
            if (!fits_int32(r)) return false;
            u[i - order] = fold32(static_cast<uint32_t>(r));
        }
    }
    return residual_matches(c->kernels, br, data, length, u, n, order);
}

// A 32-bit stereo frame's subframe signals, in 64 bits: the side channel
// needs 33.
void wide_subframe_signal(const int32_t* block, uint32_t n, uint32_t assignment, uint32_t ch,
                          int64_t* e) {
    // The widest difference, INT32_MAX - INT32_MIN, is 4294967295, so the side channel cannot be
    // held in 32 bits.
    const bool side = assignment == 9 ? ch == 0 : ch == 1;
    for (uint32_t i = 0; i < n; i++) {
        const int64_t l = block[2 * i];
        const int64_t r = block[2 * i + 1];
        e[i] = side ? l - r : assignment == 10 ? (l + r) >> 1 : ch == 0 ? l : r;
    }
}

void subframe_signal(const FrameCheckKernels& k, const int32_t* block, uint32_t channels,
                     uint32_t n, uint32_t assignment, uint32_t ch, int32_t* e) {
    k.subframe_signal32(block, channels, n, assignment, ch, e);
}

template <typename Sample>
bool frame_matches_of(FrameChecker* c, const uint8_t* data, size_t length, const Sample* block,
                      uint32_t available, FlacFrameInfo* frame_out, size_t* frame_bytes) {
    if (!c || !data || !block || !frame_out || !frame_bytes) return false;
    FlacFrameInfo frame;
    if (parse_frame_header(data, length, c->info, &frame) != DECODE_OK) return false;
    const uint32_t n = frame.block_size;
    const uint32_t channels = frame.channels;
    const uint32_t bits = frame.bits_per_sample;
    // The buffers hold `capacity` samples and the block only `available` more, so a larger frame
    // is refused before either is touched.
    if (n > c->capacity || n > available || channels > 8) return false;
    const uint8_t* body = data + frame.header_bytes;
    const size_t body_length = length - frame.header_bytes;
    // The reader starts after the header, so bit positions count from `body` and the header's
    // length is added back for the CRC.
    BitReader br(body, body_length);
    const uint32_t assignment = frame.channel_assignment;
    // The index of the side channel, or -1 when the channels are coded independently.
    const int side = assignment == 8 ? 1 : assignment == 9 ? 0 : assignment == 10 ? 1 : -1;
    const bool wide = side >= 0 && bits == 32;
    for (uint32_t ch = 0; ch < channels; ch++) {
        // A difference needs one bit more than its operands: a 16-bit frame with assignment 8 has
        // subframes of 16 and 17 bits.
        const uint32_t cbits = bits + (static_cast<int>(ch) == side ? 1 : 0);
        bool ok;
        if (wide) {
            int64_t* e = c->wide.get();
            if constexpr (std::is_same_v<Sample, int32_t>) {
                wide_subframe_signal(block, n, assignment, ch, e);
            } else {
                return false;  // 16-bit samples never make a 32-bit frame
            }
            ok = subframe_matches(c, br, body, body_length, e, n, cbits, nullptr);
        } else if constexpr (std::is_same_v<Sample, int16_t>) {
            // The signal buffer is passed unfilled; subframe_matches fills as much of it as the
            // subframe type calls for.
            const NarrowSource narrow = {block, channels, assignment, ch};
            ok = subframe_matches(c, br, body, body_length, c->signal.get(), n, cbits, &narrow);
        } else {
            int32_t* e = c->signal.get();
            subframe_signal(c->kernels, block, channels, n, assignment, ch, e);
            ok = subframe_matches(c, br, body, body_length, e, n, cbits, nullptr);
        }
        if (!ok) return false;
    }
    // The padding bits are skipped without a look at their value; the CRC below covers them.
    br.align();
    const uint64_t body_bytes = br.position() / 8;
    // The 2 bytes of the stored CRC must also lie within the data.
    if (br.overrun() || frame.header_bytes + body_bytes + 2 > length) return false;
    const size_t crc_at = frame.header_bytes + static_cast<size_t>(body_bytes);
    const uint16_t stored = static_cast<uint16_t>((data[crc_at] << 8) | data[crc_at + 1]);
    // The CRC runs from the first header byte up to the stored value. The outputs are written only
    // after it matches, so a failed check leaves the caller's frame and length as they were.
    if (c->kernels.crc16(data, static_cast<int32_t>(crc_at)) != stored) return false;
    *frame_out = frame;
    *frame_bytes = crc_at + 2;
    return true;
}

}  // namespace

const FrameCheckKernels& frame_check_kernels_for(KernelLevel level) {
#if defined(TAVOL_X86_64)
    const CpuFeatures& cpu = cpu_features();
    // A set of kernels needs its CPU features as well as the level. When some are missing, the
    // choice falls to the tests further down and in the end to kPortable; kScalar is given for
    // KERNELS_SCALAR alone.
    if (level == KERNELS_AVX512 && cpu.bmi2 && cpu.movbe && cpu.vbmi && cpu.vnni && cpu.vpclmul)
        return kFrameCheckKernelsAvx512;
    if (level >= KERNELS_AVX2 && cpu.bmi2 && cpu.movbe && cpu.clmul) return kFrameCheckKernelsAvx2;
#endif
    return level == KERNELS_SCALAR ? kScalar : kPortable;
}

// Defined where FrameChecker is complete, so that delete also frees its buffers.
void FrameCheckerDeleter::operator()(FrameChecker* checker) const {
    delete checker;
}

// Gives null both for a description out of range and for memory that runs out; frame_matches
// answers false for a null checker.
FrameCheckerPtr frame_checker_new(const FlacStreamInfo& info, KernelLevel level) {
    if (info.channels < 1 || info.channels > 8 || info.max_block_size < 1 ||
        info.max_block_size > 65535 || info.bits_per_sample < 4 || info.bits_per_sample > 32)
        return nullptr;
    FrameCheckerPtr c(new (std::nothrow) FrameChecker);
    if (!c) return nullptr;
    c->info = info;
    c->capacity = info.max_block_size;
    c->kernels = frame_check_kernels_for(level);
    // Room for one channel is enough, as subframes are checked one after another.
    c->signal.reset(new (std::nothrow) int32_t[c->capacity]);
    c->folded.reset(new (std::nothrow) uint32_t[c->capacity]);
    c->work.reset(new (std::nothrow) int32_t[4 * (c->capacity + 64)]);
    // Returning null here lets `c` free whatever was allocated.
    if (!c->signal || !c->folded || !c->work) return nullptr;
    // Below 32 bits a side channel needs at most 32 and fits `signal`, so the 64-bit buffer is
    // left out.
    if (info.bits_per_sample == 32) {
        c->wide.reset(new (std::nothrow) int64_t[c->capacity]);
        if (!c->wide) return nullptr;
    }
    return c;
}

bool frame_matches(FrameChecker* checker, const uint8_t* data, size_t length, const int16_t* block,
                   uint32_t available, FlacFrameInfo* frame, size_t* frame_bytes) {
    return frame_matches_of(checker, data, length, block, available, frame, frame_bytes);
}

bool frame_matches(FrameChecker* checker, const uint8_t* data, size_t length, const int32_t* block,
                   uint32_t available, FlacFrameInfo* frame, size_t* frame_bytes) {
    return frame_matches_of(checker, data, length, block, available, frame, frame_bytes);
}

}  // namespace tavol
