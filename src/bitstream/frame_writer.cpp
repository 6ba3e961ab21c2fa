#include "bitstream/frame_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"

namespace tavol {
namespace {

// The coded frame or sample number: FLAC's UTF-8-like form of 1 to 7 bytes.
void put_coded_number(BitWriter* w, uint32_t v) {
    if (v < 0x80) {
        writer_put(w, 8, v);
        return;
    }
    const int top_bit = std::bit_width(v) - 1;
    const int bytes = (top_bit + 4) / 5;
    const int lead_shift = 6 * (bytes - 1);
    const uint32_t lead_value = lead_shift < 32 ? v >> lead_shift : 0;
    writer_put(w, 8, lead_value | (0x100u - (0x100u >> bytes)));
    for (int s = 6 * (bytes - 2); s >= 0; s -= 6) writer_put(w, 8, 0x80u | ((v >> s) & 0x3Fu));
}

// The Rice codes of one partition go out through two loops, and both leave
// exactly the writer's words at the writer's positions. The writer tests its
// capacity at every put; a code of at most 32 bits adds at most one word, so
// with room for m more words (and the writer's four-byte margin) the next m
// codes would all pass that test. Each loop makes the test once for such a
// run of codes, so an overflow comes at the same code as in the writer.
// Neither has a branch that depends on the lengths of the codes, which are as
// random as the signal: each stores at every step, complete or not, and
// moves its position by the bits completed. What a step stores ahead of the
// position is the pending bits and zeros, which a later store or the final
// flush overwrites.

struct RiceRun {
    uintptr_t at;      // the writer's position
    uint64_t acc;      // pending bits at the bottom; bits above them are stale
    uint32_t pending;  // 0 to 31
};

uint32_t fold(int32_t e) {
    return (static_cast<uint32_t>(e) << 1) ^ static_cast<uint32_t>(e >> 31);
}

// Codes two at a time, while both fit 56 bits together, in a left-aligned
// 64-bit register flushed by whole bytes: at most 7 bits stay behind, so a
// pair always fits. Stops before a pair that does not fit, or at `stop`.
// Needs 4m + 12 bytes of room for m codes; every store stays inside them.
template <bool kStore>
const int32_t* put_rice_pairs(RiceRun* r, int k, const int32_t* p, const int32_t* stop) {
    const uint32_t low_mask = (1u << k) - 1u;
    const uint32_t stop_bit = 1u << k;
    const uint32_t fixed_bits = static_cast<uint32_t>(k) + 1;
    const uint64_t pair_limit = 54 - 2 * static_cast<uint64_t>(k);  // both quotients
    const uintptr_t word_at = r->at;
    uintptr_t at = word_at;
    uint32_t used = r->pending;
    uint64_t bits = used ? r->acc << (64 - used) : 0;
    const auto flush = [&] {
        if constexpr (kStore) {
            uint64_t be = bits;
            if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
            std::memcpy(reinterpret_cast<void*>(at), &be, 8);
        }
        at += used >> 3;
        bits <<= used & 56;
        used &= 7;
    };
    flush();
    for (; stop - p >= 2; p += 2) {
        const uint32_t u0 = fold(p[0]);
        const uint32_t u1 = fold(p[1]);
        const uint32_t q0 = u0 >> k;
        const uint32_t q1 = u1 >> k;
        if (static_cast<uint64_t>(q0) + q1 > pair_limit) break;
        const uint32_t n1 = q1 + fixed_bits;
        const uint64_t pair = (static_cast<uint64_t>((u0 & low_mask) | stop_bit) << n1) |
                              ((u1 & low_mask) | stop_bit);
        used += q0 + fixed_bits + n1;  // at most 63
        bits |= pair << (64 - used);
        flush();
    }
    if (stop - p == 1) {
        const uint32_t u0 = fold(p[0]);
        const uint32_t q0 = u0 >> k;
        if (q0 <= pair_limit) {
            used += q0 + fixed_bits;
            bits |= static_cast<uint64_t>((u0 & low_mask) | stop_bit) << (64 - used);
            flush();
            p++;
        }
    }
    // Back to the writer's words. The last flush stored the pending bits,
    // and zeros after them, at the byte position.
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
    return p;
}

// Codes one at a time into a right-aligned 64-bit accumulator that leaves a
// word once 32 bits are pending, up to the last one that fits 32 bits. For
// the end of the room, where the pairs' wider stores no longer fit.
template <bool kStore>
const int32_t* put_rice_words(RiceRun* r, int k, const int32_t* p, const int32_t* stop) {
    const uint32_t short_limit = static_cast<uint32_t>(31 - k);
    const uint32_t low_mask = (1u << k) - 1u;
    const uint32_t stop_bit = 1u << k;
    const uint32_t fixed_bits = static_cast<uint32_t>(k) + 1;
    uintptr_t at = r->at;
    uint64_t acc = r->acc;
    uint32_t pending = r->pending;
    for (; p < stop; p++) {
        const uint32_t u = fold(*p);
        const uint32_t q = u >> k;
        if (q > short_limit) break;
        const uint32_t n = q + fixed_bits;
        acc = (acc << n) | ((u & low_mask) | stop_bit);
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

// Returns false once the writer has overflowed, after which nothing more
// would be stored. A code of more than 32 bits goes through the writer.
template <bool kStore>
bool put_rice_run(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    const uintptr_t end = w->buffer_end;
    RiceRun r{w->write_ptr, w->accumulator, static_cast<uint32_t>(32 - w->free_bits)};
    const int32_t* p = residual;
    const int32_t* const last = residual + count;
    while (p < last) {
        const uintptr_t room = end - r.at;  // the position never passes the end
        const uintptr_t left = static_cast<uintptr_t>(last - p);
        const int32_t* stopped;
        const int32_t* run_end;
        if (room >= 16) {
            run_end = p + std::min(left, (room - 12) / 4);
            stopped = put_rice_pairs<kStore>(&r, k, p, run_end);
        } else {
            if (room < 4) {
                w->overflowed = 1;
                return false;
            }
            run_end = p + std::min(left, room / 4);
            stopped = put_rice_words<kStore>(&r, k, p, run_end);
        }
        p = stopped;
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

bool put_rice_run(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    return w->buffer_start ? put_rice_run<true>(w, k, residual, count)
                           : put_rice_run<false>(w, k, residual, count);
}

// The residual section of one channel. Callers hand a local copy of the
// writer: a store through the output bytes may alias anything, so a writer
// reached through the state would be reloaded after every word.
void put_residual(BitWriter* w, const ChannelState& cs, int32_t n) {
    writer_put(w, 2, 0);  // Rice coding, 4-bit parameters
    const int32_t p = cs.rice.partition_order;
    writer_put(w, 4, static_cast<uint32_t>(p));
    const int32_t s = n >> p;
    const int32_t* const residual = cs.residual;
    const int32_t partitions = 1 << p;
    int32_t j = cs.order;
    for (int32_t i = 0; i < partitions; i++) {
        const int k = cs.rice.rice_params[i];
        writer_put(w, 4, static_cast<uint32_t>(k));
        // Partition 0 starts after the warm-up samples and so holds s - order.
        int32_t end = i == 0 ? s : j + s;
        if (end > n) end = n;
        if (w->overflowed) return;
        if (j < end) {
            if (!put_rice_run(w, k, residual + j, end - j)) return;
            j = end;
        }
    }
}

void put_signed_run(BitWriter* w, int bits, const int32_t* values, int32_t count) {
    for (int32_t i = 0; i < count; i++) writer_put_signed(w, bits, values[i]);
}

}  // namespace

void write_frame_header(BitWriter* w, const FrameHeader& h) {
    // The blocking-strategy bit after the sync code tells a decoder whether
    // the coded number counts frames (0) or samples (1); a variable block
    // size codes the first sample of each frame.
    writer_put(w, 16, h.variable_block_size ? 0xFFF9 : 0xFFF8);
    writer_put(w, 4, static_cast<uint32_t>(h.block_size_code));
    writer_put(w, 4, static_cast<uint32_t>(h.sample_rate_code));
    writer_put(w, 4, static_cast<uint32_t>(h.channel_assignment));
    writer_put(w, 3, static_cast<uint32_t>(h.bits_per_sample_code));
    writer_put(w, 1, 0);
    put_coded_number(w, h.number);
    // The explicit fields follow only the codes that announce them.
    const int32_t size_code = h.block_size_code;
    if (h.block_size_extra >= 0 && (size_code == 6 || size_code == 7))
        writer_put(w, size_code == 6 ? 8 : 16, static_cast<uint32_t>(h.block_size_extra));
    const int32_t rate_code = h.sample_rate_code;
    if (h.sample_rate_value > 0 && rate_code >= 12 && rate_code <= 14)
        writer_put(w, rate_code == 12 ? 8 : 16, static_cast<uint32_t>(h.sample_rate_value));
    writer_flush(w);
    // In counting mode the start is null and the CRC comes out as 0, while
    // the header keeps its true length.
    writer_put(w, 8, crc8(w->buffer_start, writer_byte_count(w)));
}

void write_frame_footer(BitWriter* w) {
    writer_flush(w);
    writer_put(w, 16, crc16(w->buffer_start, writer_byte_count(w)) & 0xFFFFu);
    writer_flush(w);
}

void write_subframes(BitWriter* writer, const ChannelState* channels, int count, int32_t n,
                     int32_t lpc_precision) {
    BitWriter w = *writer;
    const int precision = lpc_precision;
    for (int c = 0; c < count; c++) {
        const ChannelState& cs = channels[c];
        const int bits = cs.sample_bits;
        writer_put(&w, 1, 0);
        writer_put(&w, 6, static_cast<uint32_t>(cs.type_code));
        writer_put(&w, 1, 0);  // no wasted bits
        switch (cs.subframe_type) {
            case SUBFRAME_CONSTANT:
                writer_put_signed(&w, bits, cs.residual[0]);
                break;
            case SUBFRAME_VERBATIM:
                put_signed_run(&w, bits, cs.residual, n);
                break;
            case SUBFRAME_FIXED:
                put_signed_run(&w, bits, cs.residual, cs.order);
                put_residual(&w, cs, n);
                break;
            case SUBFRAME_LPC:
                put_signed_run(&w, bits, cs.residual, cs.order);
                writer_put(&w, 4, static_cast<uint32_t>(precision - 1));
                writer_put(&w, 5, static_cast<uint32_t>(cs.shift) & 0x1Fu);
                put_signed_run(&w, precision, cs.coefs, cs.order);
                put_residual(&w, cs, n);
                break;
            default:
                break;
        }
    }
    *writer = w;
}

void write_residual(BitWriter* writer, const ChannelState& channel, int32_t n) {
    BitWriter w = *writer;
    put_residual(&w, channel, n);
    *writer = w;
}

}  // namespace tavol
