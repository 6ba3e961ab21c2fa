// Encoder set-up and tear-down: settles the stream's frame-header codes and
// the frame-size bound, and builds the stream header (marker, STREAMINFO,
// VORBIS_COMMENT and PADDING).
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/md5.h"
#include "encoder/encoder_state.h"
#include "encoder/stream_header.h"
#include "tavol/encoder.h"
#include "tavol/params.h"
#include "tavol/version.h"

namespace tavol {
namespace {

// Bytes of a frame that are not sample data, at their longest: the frame
// header (2 sync, 2 code bytes, a 7-byte coded number, a 16-bit explicit
// block size, a 16-bit explicit sample rate, the CRC-8), one subframe header
// byte per channel, the footer (a padding byte and the CRC-16), and the four
// bytes the bit writer keeps free at its write position before every put.
int64_t frame_allowance(int32_t channels) {
    constexpr int64_t kLongestHeader = 2 + 2 + 7 + 2 + 2 + 1;
    constexpr int64_t kFooter = 1 + 2;
    constexpr int64_t kWriterMargin = 4;
    return kLongestHeader + channels + kFooter + kWriterMargin;
}

// The frame header's sample-size code; widths without one are read from
// STREAMINFO (code 0).
int32_t sample_size_code(int32_t bits) {
    switch (bits) {
        case 8:
            return 1;
        case 12:
            return 2;
        case 16:
            return 4;
        case 20:
            return 5;
        case 24:
            return 6;
        case 32:
            return 7;
        default:
            return bits >= 4 && bits <= 32 ? 0 : -1;
    }
}

int32_t lpc_precision_for(int32_t block_size) {
    if (block_size <= 192) return 7;
    if (block_size <= 384) return 8;
    if (block_size <= 576) return 9;
    if (block_size <= 1152) return 10;
    if (block_size <= 2304) return 11;
    if (block_size <= 4608) return 12;
    if (block_size <= 8192) return 13;
    if (block_size <= 16384) return 14;
    return 15;
}

// What STREAMINFO says when the stream starts: the sample count the caller
// announced and no MD5 yet.
StreamInfo initial_stream_info(const EncoderContext* ctx, const EncoderState* st) {
    const EncoderParams& p = st->params;
    const int32_t block_size = p.block_size;
    // STREAMINFO's minimum must be a real block size (16 or more) that no
    // frame but the stream's last goes below. With a variable block size the
    // search cuts blocks into eighths, and the stream's last block, shorter,
    // is searched too when it is a multiple of 8 of at least 128 samples: its
    // eighths can be as short as 16 samples and only its final frame is the
    // stream's last. Blocks shorter than 128 samples are never searched.
    int32_t min_block_size = block_size;
    if (p.variable_block_size != 0 && block_size >= 128) min_block_size = 16;
    StreamInfo info{};
    info.min_block_size = static_cast<uint32_t>(min_block_size);
    info.max_block_size = static_cast<uint32_t>(block_size);
    info.min_frame_size = 0;  // unknown
    info.max_frame_size = static_cast<uint32_t>(ctx->max_frame_size);
    info.sample_rate = static_cast<uint32_t>(st->sample_rate);
    info.channels = static_cast<uint32_t>(st->channels);
    info.bits_per_sample = static_cast<uint32_t>(st->bits_per_sample);
    info.total_samples = st->total_samples;
    return info;
}

}  // namespace

RateCode sample_rate_code(int32_t rate) {
    switch (rate) {
        case 8000:
            return {4, 0};
        case 16000:
            return {5, 0};
        case 22050:
            return {6, 0};
        case 24000:
            return {7, 0};
        case 32000:
            return {8, 0};
        case 44100:
            return {9, 0};
        case 48000:
            return {10, 0};
        case 96000:
            return {11, 0};
        default:
            break;
    }
    if (rate % 1000 == 0 && rate <= 255000) return {12, rate / 1000};
    if (rate % 10 == 0 && rate <= 655350) return {14, rate / 10};
    if (rate <= 65534) return {13, rate};
    // No frame-header form fits: decoders take the rate from STREAMINFO.
    return {0, 0};
}

int32_t frame_size_bound(int32_t channels, int32_t bits_per_sample, int32_t n) {
    // Verbatim data: with two channels one of them may be a side channel,
    // one bit wider than the input.
    const int64_t samples = n;
    const int64_t data_bytes =
        channels == 2 ? ((2 * static_cast<int64_t>(bits_per_sample) + 1) * samples + 7) / 8
                      : (static_cast<int64_t>(channels) * samples * bits_per_sample + 7) / 8;
    return static_cast<int32_t>(data_bytes + frame_allowance(channels));
}

int encoder_state_reserve(EncoderState* st, int32_t block_size) {
    if (block_size < 1 || block_size > kMaxBlockSize || st->channels < 1 ||
        st->channels > kMaxChannels)
        return -1;
    const size_t n = static_cast<size_t>(block_size);
    const size_t channels = static_cast<size_t>(st->channels);
    // Each channel's samples and residual, and one spare residual and room
    // for sample pairs for all.
    std::unique_ptr<int32_t[]> channel_memory(new (std::nothrow) int32_t[(2 * channels + 2) * n]);
    std::unique_ptr<double[]> window_memory(new (std::nothrow) double[n + 2]);
    if (!channel_memory || !window_memory) return -1;
    for (size_t c = 0; c < channels; c++) {
        st->channel_states[c].samples = channel_memory.get() + 2 * c * n;
        st->channel_states[c].residual = channel_memory.get() + (2 * c + 1) * n;
        st->channel_states[c].spare_residual = channel_memory.get() + 2 * channels * n;
        st->channel_states[c].pairs = channel_memory.get() + (2 * channels + 1) * n;
    }
    st->window_scratch = window_memory.get();
    st->channel_memory = std::move(channel_memory);
    st->window_memory = std::move(window_memory);
    st->reserved_block_size = block_size;
    return 0;
}

int encoder_state_copy_settings(EncoderState* dst, const EncoderState& src) {
    dst->channels = src.channels;
    dst->channel_code = src.channel_code;
    dst->sample_rate = src.sample_rate;
    dst->sample_rate_code = src.sample_rate_code;
    dst->sample_rate_value = src.sample_rate_value;
    dst->bits_per_sample = src.bits_per_sample;
    dst->bits_per_sample_code = src.bits_per_sample_code;
    dst->total_samples = src.total_samples;
    dst->stream_block_size = src.stream_block_size;
    dst->params = src.params;
    dst->params.block_size = src.stream_block_size;
    dst->frame_bound = src.frame_bound;
    dst->lpc_precision = src.lpc_precision;
    dst->kernels = src.kernels;
    return encoder_state_reserve(dst, src.stream_block_size);
}

int encoder_init(EncoderContext* ctx) {
    if (!ctx) return -1;

    // Value-initialised, so zero-filled. Each allocation is handed to the
    // context at once: after a failure encoder_close frees what was taken.
    std::unique_ptr<EncoderState> state_owner(new (std::nothrow) EncoderState());
    if (!state_owner) return -1;
    EncoderState* st = state_owner.release();
    ctx->state = st;
    ctx->header = nullptr;

    if (validate_settings(ctx) < 0) return -1;

    st->channels = ctx->channels;
    st->channel_code = ctx->channels - 1;
    st->sample_rate = ctx->sample_rate;
    const RateCode rate = sample_rate_code(ctx->sample_rate);
    st->sample_rate_code = rate.code;
    st->sample_rate_value = rate.value;

    const int32_t size_code = sample_size_code(ctx->bits_per_sample);
    if (size_code < 0) return -1;
    st->bits_per_sample = ctx->bits_per_sample;
    st->bits_per_sample_code = size_code;
    st->total_samples = ctx->total_samples;
    st->kernels = kernels_for_mask(~ctx->cpu_flags_off);

    if (ctx->params.block_size == 0)
        ctx->params.block_size = block_size_for_time(ctx->sample_rate, ctx->params.block_time_ms);
    st->params = ctx->params;
    const int32_t block_size = st->params.block_size;
    st->stream_block_size = block_size;
    st->lpc_precision = lpc_precision_for(block_size);
    if (encoder_state_reserve(st, block_size) != 0) return -1;

    // The bound holds the verbatim coding of a whole block, which is the
    // frame pipeline's fallback, so no frame is ever cut short.
    st->frame_bound = frame_size_bound(st->channels, st->bits_per_sample, block_size);
    ctx->max_frame_size = st->frame_bound;
    if (st->params.variable_block_size != 0) {
        // The caller's buffer takes all frames of one block, up to eight, each
        // written with its own bound where the previous one ended. Every frame
        // after the first brings its own allowance; the byte each frame's data
        // may round up is covered because a finished frame always ends at least
        // two bytes before its bound (the CRC-16 needs four free bytes).
        ctx->max_frame_size += static_cast<int32_t>(7 * frame_allowance(st->channels));
    }

    std::unique_ptr<BitWriter> writer_owner(new (std::nothrow) BitWriter());
    if (!writer_owner) return -1;
    st->bit_writer = writer_owner.release();

    st->stream_info = initial_stream_info(ctx, st);
    int result = -1;
    try {
        const std::vector<MetadataBlock> blocks =
            header_blocks(kVendorString, st->params.padding_size, ctx->metadata);
        const size_t length = stream_header_length(blocks);
        std::unique_ptr<uint8_t[]> header_owner(new (std::nothrow) uint8_t[length]);
        if (header_owner && length <= static_cast<size_t>(INT32_MAX)) {
            ctx->header = header_owner.release();
            result =
                static_cast<int>(write_stream_header(st->stream_info, blocks, ctx->header, length));
        }
    } catch (const std::bad_alloc&) {
        result = -1;
    }

    st->frame_number = 0;
    md5_begin(&st->md5);
    return result;
}

void encoder_close(EncoderContext* ctx) {
    if (!ctx || !ctx->state) return;
    EncoderState* st = ctx->state;
    encoder_settle_md5(st);
    md5_finish(ctx->md5_digest, &st->md5);
    delete st->bit_writer;
    delete st;
    delete[] ctx->header;
    ctx->state = nullptr;
    ctx->header = nullptr;
}

}  // namespace tavol
