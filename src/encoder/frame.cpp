// One block of interleaved samples into one FLAC frame: block-size codes,
// the MD5, de-interleaving, the channel mode, the subframe choice, writing,
// and the verbatim retry when the frame does not fit.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "analysis/analysis.h"
#include "bitstream/frame_writer.h"
#include "bitstream/md5_pump.h"
#include "encoder/encoder_state.h"
#include "tavol/encoder.h"

namespace tavol {
namespace {

void set_block_size_codes(EncoderState* st, int32_t n) {
    st->frame_block_size = n;
    const int32_t code = st->params.variable_block_size == 0 ? standard_block_size_code(n) : 0;
    if (code != 0) {
        st->block_size_code = code;
        st->block_size_extra = -1;
        return;
    }
    st->block_size_code = n <= 256 ? 6 : 7;
    st->block_size_extra = n - 1;
}

template <typename Sample>
void deinterleave(EncoderState* st, const Sample* __restrict in, int32_t n) {
    const int channels = st->channels;
    if (channels == 1) {
        int32_t* __restrict x = st->channel_states[0].samples;
        for (int32_t i = 0; i < n; i++) x[i] = in[i];
    } else if (channels == 2) {
        int32_t* __restrict l = st->channel_states[0].samples;
        int32_t* __restrict r = st->channel_states[1].samples;
        for (int32_t i = 0; i < n; i++) {
            l[i] = in[2 * i];
            r[i] = in[2 * i + 1];
        }
    } else {
        for (int c = 0; c < channels; c++) {
            int32_t* __restrict x = st->channel_states[c].samples;
            const Sample* src = in + c;
            for (int32_t i = 0; i < n; i++) x[i] = src[static_cast<size_t>(i) * channels];
        }
    }
}

// A copy of the record `from` in `to`, which keeps its own room: the
// samples and residual are copied into it.
void take_record(ChannelState* to, const ChannelState& from, int32_t n) {
    int32_t* const samples = to->samples;
    int32_t* const residual = to->residual;
    *to = from;
    to->samples = samples;
    to->residual = residual;
    std::memcpy(samples, from.samples, sizeof(int32_t) * static_cast<size_t>(n));
    std::memcpy(residual, from.residual, sizeof(int32_t) * static_cast<size_t>(n));
}

// The stereo coding of a 16-bit pair chosen by coded size: the left, right,
// mid and side signals are each analysed in full and the cheapest coding of
// their sizes kept, under the same rule as the estimate's. Returns the
// ChannelMode, or -1.
int32_t analyse_pair_exactly(EncoderState* st, int32_t n) {
    if (st->stereo_block_size < n) {
        st->stereo_memory.reset(new (std::nothrow) int32_t[4 * static_cast<size_t>(n)]);
        st->stereo_block_size = st->stereo_memory ? n : 0;
        if (!st->stereo_memory) return -1;
    }
    ChannelState* const ch = st->channel_states;
    const size_t room = static_cast<size_t>(st->stereo_block_size);
    ChannelState mid = ch[0];
    ChannelState side = ch[1];
    mid.samples = st->stereo_memory.get();
    mid.residual = mid.samples + room;
    side.samples = mid.samples + 2 * room;
    side.residual = mid.samples + 3 * room;
    side.sample_bits += 1;
    const int32_t* const l = ch[0].samples;
    const int32_t* const r = ch[1].samples;
    for (int32_t i = 0; i < n; ++i) {
        mid.samples[i] = (l[i] + r[i]) >> 1;
        side.samples[i] = l[i] - r[i];
    }
    int32_t size[4];
    ChannelState* const records[4] = {&ch[0], &ch[1], &mid, &side};
    for (int k = 0; k < 4; ++k) {
        size[k] = encode_channel(st->kernels, records[k], n, st->params, st->lpc_precision,
                                 st->window_scratch, &st->window_banks);
        if (size[k] < 0) return -1;
    }
    const auto bits = [](int32_t s) { return static_cast<uint64_t>(s); };
    switch (cheapest_stereo_coding(bits(size[0]), bits(size[1]), bits(size[2]), bits(size[3]))) {
        case 0:
            return CHANNELS_INDEPENDENT;
        case 1:
            take_record(&ch[1], side, n);
            return CHANNELS_LEFT_SIDE;
        case 2:
            take_record(&ch[0], side, n);
            return CHANNELS_RIGHT_SIDE;
        default:
            take_record(&ch[0], mid, n);
            take_record(&ch[1], side, n);
            return CHANNELS_MID_SIDE;
    }
}

// Header, subframes and footer into the writer; true when it all fit.
bool write_frame(EncoderState* st, uint8_t* out, int32_t length) {
    BitWriter* w = st->bit_writer;
    writer_reset(w, out, length);
    write_frame_header(w, frame_header_of(*st));
    write_subframes(st->kernels.bitstream, w, st->channel_states, st->channels,
                    st->frame_block_size, st->lpc_precision);
    write_frame_footer(st->kernels.bitstream, w);
    return !w->overflowed;
}

}  // namespace

FrameHeader frame_header_of(const EncoderState& st) {
    return FrameHeader{
        .variable_block_size = st.params.variable_block_size != 0,
        .number = st.frame_number,
        .block_size_code = st.block_size_code,
        .block_size_extra = st.block_size_extra,
        .sample_rate_code = st.sample_rate_code,
        .sample_rate_value = st.sample_rate_value,
        .channel_assignment = st.channel_mode != CHANNELS_APART ? st.channel_mode : st.channel_code,
        .bits_per_sample_code = st.bits_per_sample_code,
    };
}

template <typename Sample>
int analyse_frame_of(EncoderState* st, const Sample* samples, int32_t n) {
    if (n < 1 || n > st->reserved_block_size) return -1;
    // Streams of 16 bits are coded as they always were; the others may use
    // wasted bits, wider Rice parameters and escaped partitions.
    const bool extended = st->bits_per_sample != 16;
    ChannelState* const channels = st->channel_states;
    for (int c = 0; c < st->channels; c++) {
        channels[c].sample_bits = st->bits_per_sample;
        channels[c].wasted_bits = 0;
        channels[c].rice.extended = extended;
    }

    deinterleave(st, samples, n);
    if (!extended && st->channels == 2 && st->params.exact_stereo != 0 &&
        st->params.stereo_method != 0 && n > 32) {
        st->channel_mode = analyse_pair_exactly(st, n);
        return st->channel_mode < 0 ? -1 : 0;
    }
    if (extended)
        st->channel_mode = prepare_extended_channels(st->kernels, channels, st->channels, n,
                                                     st->params.stereo_method);
    else
        st->channel_mode = st->channels == 2
                               ? choose_channel_mode(st->kernels, &channels[0], &channels[1], n,
                                                     st->params.stereo_method)
                               : CHANNELS_APART;
    for (int c = 0; c < st->channels; c++)
        if (encode_channel(st->kernels, &channels[c], n, st->params, st->lpc_precision,
                           st->window_scratch, &st->window_banks) < 0)
            return -1;
    return 0;
}

template <typename Sample>
int encode_frame_of(EncoderState* st, uint8_t* out, const Sample* samples, int32_t n,
                    uint32_t number) {
    if (analyse_frame_of(st, samples, n) < 0) return -1;
    return write_analysed_frame(st, out, n, number, nullptr);
}

int write_analysed_frame(EncoderState* st, uint8_t* out, int32_t n, uint32_t number,
                         bool* went_verbatim) {
    if (went_verbatim) *went_verbatim = false;
    if (n < 1 || n > st->reserved_block_size) return -1;
    st->frame_number = number;
    st->frame_bound = frame_size_bound(st->channels, st->bits_per_sample, n);
    set_block_size_codes(st, n);
    ChannelState* const channels = st->channel_states;

    // A real frame never runs past the room the caller has left; a measured
    // one is held to its own bound, as it would be when written alone.
    int32_t length = st->frame_bound;
    if (out && st->out_room > 0) length = std::min(length, st->out_room);

    if (!write_frame(st, out, length)) {
        for (int c = 0; c < st->channels; c++) make_verbatim(&channels[c], n);
        if (went_verbatim) *went_verbatim = true;
        // The bound leaves room for a verbatim frame with the longest header,
        // so this fails only when the caller's buffer is short: never hand
        // back a cut frame.
        if (!write_frame(st, out, length)) return -1;
    }
    return writer_byte_count(st->bit_writer);
}

namespace {

// With hold_md5_pump, a wide frame's MD5 bytes packed into md5_bytes and
// a pump over them left open, as a 16-bit frame's is; false, with nothing
// done, where that is not to be or memory runs out.
bool hold_packed_md5(EncoderState* st, const int32_t* samples, int32_t n) {
    if (!st->hold_md5_pump || std::endian::native != std::endian::little) return false;
    const int bytes = (st->bits_per_sample + 7) / 8;
    const uint32_t total = static_cast<uint32_t>(n) * static_cast<uint32_t>(st->channels);
    const size_t room = static_cast<size_t>(total) * static_cast<size_t>(bytes) + 4;
    if (st->md5_bytes_room < room) {
        st->md5_bytes.reset(new (std::nothrow) uint8_t[room]);
        st->md5_bytes_room = st->md5_bytes ? room : 0;
        if (!st->md5_bytes) return false;
    }
    st->kernels.bitstream.md5_pack_samples_wide(st->md5_bytes.get(), samples, total, bytes);
    st->held_md5 = st->md5;
    md5_pump_begin(&st->held_pump, &st->held_md5, st->md5_bytes.get(),
                   total * static_cast<uint32_t>(bytes));
    st->md5_pump_held = true;
    return true;
}

}  // namespace

template <typename Sample>
int encode_frame_in(EncoderContext* ctx, uint8_t* out, const Sample* samples) {
    if (!ctx || !ctx->state || !samples) return -1;
    EncoderState* st = ctx->state;

    int32_t n = ctx->params.block_size;
    st->params.block_size = n;
    if (st->params.block_time_ms < 0) return -1;
    if (n == 0) n = block_size_for_time(st->sample_rate, st->params.block_time_ms);
    if (n < 1 || n > kMaxBlockSize) return -1;
    // A caller may hand a block longer than the stream's: the records grow.
    if (n > st->reserved_block_size && encoder_state_reserve(st, n) != 0) return -1;
    st->params.block_size = n;
    ctx->params.block_size = n;

    encoder_settle_md5(st);
    const uint32_t number = st->frame_number;
    int r;
    if (std::is_same_v<Sample, int16_t> && std::endian::native == std::endian::little && out &&
        st->bits_per_sample == 16) {
        // The frame's MD5 (of its samples as they lie in memory) goes into
        // a copy, advanced by the analysis's passes as they run
        // (md5_pump.h), and is kept only once the frame is written.
        Md5Context md5 = st->md5;
        Md5Pump pump;
        md5_pump_begin(&pump, &md5, reinterpret_cast<const uint8_t*>(samples),
                       static_cast<uint32_t>(n) * static_cast<uint32_t>(st->channels) * 2);
        {
            const Md5PumpScope scope(&pump);
            r = encode_frame_of(st, out, samples, n, number);
        }
        if (r >= 0 && st->hold_md5_pump) {
            st->held_pump = pump;
            st->held_md5 = md5;
            st->md5_pump_held = true;
        } else if (r >= 0) {
            md5_pump_finish(&pump, &md5);
            st->md5 = md5;
        }
    } else {
        r = encode_frame_of(st, out, samples, n, number);
        if (r >= 0 && out) {
            bool held = false;
            if constexpr (std::is_same_v<Sample, int32_t>) held = hold_packed_md5(st, samples, n);
            if (!held) md5_add_block(st, samples, n);
        }
    }
    if (r < 0 || !out) {
        st->frame_number = number;
        return r;
    }
    st->frame_number =
        number + (st->params.variable_block_size != 0 ? static_cast<uint32_t>(n) : 1u);
    return r;
}

Md5Pump* encoder_held_md5_pump(EncoderState* st) {
    return st->md5_pump_held ? &st->held_pump : nullptr;
}

void encoder_settle_md5(EncoderState* st) {
    if (!st->md5_pump_held) return;
    md5_pump_finish(&st->held_pump, &st->held_md5);
    st->md5 = st->held_md5;
    st->md5_pump_held = false;
}

int encode_frame_at(EncoderState* st, uint8_t* out, const int16_t* samples, int32_t n,
                    uint32_t number) {
    return encode_frame_of(st, out, samples, n, number);
}

int analyse_frame_at(EncoderState* st, const int16_t* samples, int32_t n) {
    return analyse_frame_of(st, samples, n);
}

int analyse_frame_at(EncoderState* st, const int32_t* samples, int32_t n) {
    return analyse_frame_of(st, samples, n);
}

int encode_frame_at(EncoderState* st, uint8_t* out, const int32_t* samples, int32_t n,
                    uint32_t number) {
    return encode_frame_of(st, out, samples, n, number);
}

int encode_frame(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    return encode_frame_in(ctx, out, samples);
}

int encode_frame(EncoderContext* ctx, uint8_t* out, const int32_t* samples) {
    return encode_frame_in(ctx, out, samples);
}

}  // namespace tavol
