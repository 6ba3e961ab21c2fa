#include "bitstream/frame_writer.h"

#include <bit>

#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"
#include "bitstream/rice_run.h"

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

// Rice codes with a parameter beyond the runs', one value at a time.
void put_rice_values(BitWriter* w, int k, const int32_t* residual, int32_t count) {
    for (int32_t i = 0; i < count; i++) writer_put_rice(w, k, residual[i]);
}

// Coding method 1 (5-bit parameters) when some partition needs a parameter
// above 14; method 0 otherwise, as every 16-bit stream has it.
bool needs_wide_params(const RiceParams& rice) {
    const int32_t partitions = 1 << rice.partition_order;
    for (int32_t i = 0; i < partitions; i++)
        if (rice.rice_params[i] > kMaxRiceParam) return true;
    return false;
}

// The residual section of one channel. Callers hand a local copy of the
// writer: a store through the output bytes may alias anything, so a writer
// reached through the state would be reloaded after every word.
void put_residual(RiceRunFn put_rice_run, BitWriter* w, const ChannelState& cs, int32_t n) {
    const bool wide = cs.rice.extended && needs_wide_params(cs.rice);
    const int param_bits = wide ? 5 : 4;
    const uint32_t escape = wide ? 31u : 15u;
    writer_put(w, 2, wide ? 1u : 0u);
    const int32_t p = cs.rice.partition_order;
    writer_put(w, 4, static_cast<uint32_t>(p));
    const int32_t s = n >> p;
    const int32_t* const residual = cs.residual;
    const int32_t partitions = 1 << p;
    int32_t j = cs.order;
    for (int32_t i = 0; i < partitions; i++) {
        const int k = cs.rice.rice_params[i];
        // Partition 0 starts after the warm-up samples and so holds s - order.
        int32_t end = i == 0 ? s : j + s;
        if (end > n) end = n;
        if (k == kEscapedPartition) {
            const int bits = cs.rice.raw_bits[i];
            writer_put(w, param_bits, escape);
            writer_put(w, 5, static_cast<uint32_t>(bits));
            if (j < end) {
                if (!put_raw_run(w, bits, residual + j, end - j)) return;
                j = end;
            }
            if (w->overflowed) return;
            continue;
        }
        writer_put(w, param_bits, static_cast<uint32_t>(k));
        if (w->overflowed) return;
        if (j < end) {
            if (k > kMaxRunRiceParam) {
                put_rice_values(w, k, residual + j, end - j);
                if (w->overflowed) return;
            } else if (!put_rice_run(w, k, residual + j, end - j)) {
                return;
            }
            j = end;
        }
    }
}

// The wasted-bits flag, and after a set one the count less one in unary.
void put_wasted_bits(BitWriter* w, int32_t wasted) {
    if (wasted <= 0) {
        writer_put(w, 1, 0);
        return;
    }
    writer_put(w, 1, 1);
    int32_t zeros = wasted - 1;
    for (; zeros >= 31; zeros -= 31) writer_put(w, 31, 0);
    writer_put(w, zeros + 1, 1);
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

void write_frame_footer(const BitstreamKernels& kernels, BitWriter* w) {
    writer_flush(w);
    writer_put(w, 16, kernels.crc16(w->buffer_start, writer_byte_count(w)) & 0xFFFFu);
    writer_flush(w);
}

void write_subframes(const BitstreamKernels& kernels, BitWriter* writer,
                     const ChannelState* channels, int count, int32_t n, int32_t lpc_precision) {
    BitWriter w = *writer;
    for (int c = 0; c < count; c++) {
        const ChannelState& cs = channels[c];
        const int precision = cs.precision > 0 ? cs.precision : lpc_precision;
        const int bits = cs.sample_bits;
        writer_put(&w, 1, 0);
        writer_put(&w, 6, static_cast<uint32_t>(cs.type_code));
        put_wasted_bits(&w, cs.wasted_bits);
        switch (cs.subframe_type) {
            case SUBFRAME_CONSTANT:
                writer_put_signed(&w, bits, cs.residual[0]);
                break;
            case SUBFRAME_VERBATIM:
                put_signed_run(&w, bits, cs.residual, n);
                break;
            case SUBFRAME_FIXED:
                put_signed_run(&w, bits, cs.residual, cs.order);
                put_residual(kernels.put_rice_run, &w, cs, n);
                break;
            case SUBFRAME_LPC:
                put_signed_run(&w, bits, cs.residual, cs.order);
                writer_put(&w, 4, static_cast<uint32_t>(precision - 1));
                writer_put(&w, 5, static_cast<uint32_t>(cs.shift) & 0x1Fu);
                put_signed_run(&w, precision, cs.coefs, cs.order);
                put_residual(kernels.put_rice_run, &w, cs, n);
                break;
            default:
                break;
        }
    }
    *writer = w;
}

void write_residual(const BitstreamKernels& kernels, BitWriter* writer, const ChannelState& channel,
                    int32_t n) {
    BitWriter w = *writer;
    put_residual(kernels.put_rice_run, &w, channel, n);
    *writer = w;
}

}  // namespace tavol
