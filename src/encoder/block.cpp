// The block entry: one frame per block, or with a variable block size up to
// eight frames whose boundaries follow the signal.
#include <cstdlib>
#include <memory>
#include <new>

#include "bitstream/md5.h"
#include "encoder/block_split.h"
#include "encoder/encoder_state.h"
#include "tavol/encoder.h"

namespace tavol {

void segment_measures(const int16_t* samples, int channels, int32_t n, uint64_t measures[8]) {
    const int32_t e = n / 8;
    for (int j = 0; j < 8; j++) {
        uint64_t sum = 0;
        for (int c = 0; c < channels; c++) {
            const int16_t* x = samples + static_cast<size_t>(j) * e * channels + c;
            int32_t x2 = x[0];
            int32_t x1 = x[channels];
            for (int32_t i = 2; i < e; i++) {
                const int32_t x0 = x[static_cast<size_t>(i) * channels];
                sum += static_cast<uint32_t>(std::abs(x0 - 2 * x1 + x2));
                x2 = x1;
                x1 = x0;
            }
        }
        measures[j] = sum / static_cast<uint64_t>(channels) + 1;
    }
}

void starts_from_measures(const uint64_t measures[8], bool starts[8]) {
    starts[0] = true;
    for (int j = 1; j < 8; j++) {
        const uint64_t prev = measures[j - 1];
        const uint64_t cur = measures[j];
        const uint64_t change = prev > cur ? prev - cur : cur - prev;
        starts[j] = 200 * change / prev > 100;
    }
}

void starts_from_sizes(const int32_t size[4][8], bool starts[8]) {
    for (int j = 0; j < 8; j++) starts[j] = true;
    for (int q = 0; q < 4; q++)
        if (size[2][q] < size[3][2 * q] + size[3][2 * q + 1]) starts[2 * q + 1] = false;
    for (int h = 0; h < 2; h++)
        if (!starts[4 * h + 1] && !starts[4 * h + 3] &&
            size[1][h] < size[2][2 * h] + size[2][2 * h + 1])
            starts[4 * h + 2] = false;
    if (!starts[2] && !starts[6] && size[0][0] < size[1][0] + size[1][1]) starts[4] = false;
}

int encode_variable_block_at(EncoderState* st, uint8_t* out, const int16_t* samples, int32_t n,
                             uint32_t first_sample, int32_t capacity) {
    if (n < 128 || n % 8 != 0 || n > kMaxBlockSize) return -1;
    const int channels = st->channels;
    const int32_t e = n / 8;

    bool starts[8];
    if (st->params.variable_block_size == 1) {
        uint64_t measures[8];
        segment_measures(samples, channels, n, measures);
        starts_from_measures(measures, starts);
    } else {
        // Every candidate is measured as if it stood at the block's start:
        // the frame number's length in the header is the block's.
        int32_t size[4][8] = {};
        for (int level = 0; level < 4; level++) {
            const int32_t len = n >> level;
            for (int k = 0; k < (1 << level); k++)
                size[level][k] =
                    encode_frame_at(st, nullptr, samples + static_cast<size_t>(k) * len * channels,
                                    len, first_sample);
        }
        starts_from_sizes(size, starts);
    }

    int32_t lengths[8];
    int frames = 0;
    for (int j = 0; j < 8; j++) {
        if (starts[j]) lengths[frames++] = 0;
        lengths[frames - 1] += e;
    }

    // Every frame is held to the room the caller's buffer has left, so the
    // frames of one block never run past it together.
    int32_t total = 0;
    int32_t done = 0;
    int result = 0;
    for (int f = 0; f < frames; f++) {
        if (capacity > 0 && capacity - total <= 0) {
            result = -1;
            break;
        }
        st->out_room = capacity > 0 ? capacity - total : 0;
        const int r = encode_frame_at(st, out ? out + total : nullptr,
                                      samples + static_cast<size_t>(done) * channels, lengths[f],
                                      first_sample + static_cast<uint32_t>(done));
        if (r < 0) {
            result = -1;
            break;
        }
        total += r;
        done += lengths[f];
    }
    st->out_room = 0;
    return result < 0 ? -1 : total;
}

namespace {

// Blocks the variable block size search takes: the others are one frame.
bool is_searched(const EncoderState* st, int32_t n) {
    return st->params.variable_block_size > 0 && n % 8 == 0 && n >= 128;
}

}  // namespace

int encode_block_numbered(EncoderState* st, uint8_t* out, const int16_t* samples, int32_t n,
                          uint32_t number, int32_t capacity) {
    if (is_searched(st, n)) return encode_variable_block_at(st, out, samples, n, number, capacity);
    st->out_room = capacity;
    const int r = encode_frame_at(st, out, samples, n, number);
    st->out_room = 0;
    return r;
}

int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    if (!ctx || !ctx->state || !samples) return -1;
    EncoderState* st = ctx->state;
    const int32_t n = ctx->params.block_size;
    if (n > st->buffer_block_size && n <= kMaxBlockSize && encoder_state_reserve(st, n) != 0)
        return -1;
    const uint32_t first_sample = st->frame_number;
    const int r = encode_variable_block_at(st, out, samples, n, first_sample, ctx->max_frame_size);
    st->frame_number = first_sample;
    if (r < 0) return -1;
    ctx->params.block_size = n;
    st->params.block_size = n;
    if (out) {
        encoder_add_audio(ctx, samples, n);
        st->frame_number = first_sample + static_cast<uint32_t>(n);
    }
    return r;
}

int encode_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    if (!ctx || !ctx->state) return -1;
    EncoderState* st = ctx->state;
    const int32_t n = ctx->params.block_size;
    // A block longer than STREAMINFO's maximum would make the stream invalid.
    const int32_t length = n == 0 && st->params.block_time_ms >= 0
                               ? block_size_for_time(st->sample_rate, st->params.block_time_ms)
                               : n;
    if (length > st->stream_block_size) return -1;
    if (is_searched(st, n)) return encode_variable_block(ctx, out, samples);
    st->out_room = ctx->max_frame_size;
    const int r = encode_frame(ctx, out, samples);
    st->out_room = 0;
    return r;
}

EncoderWorker* encoder_worker_new(const EncoderContext* ctx) {
    if (!ctx || !ctx->state) return nullptr;
    std::unique_ptr<EncoderWorker> worker(new (std::nothrow) EncoderWorker());
    if (!worker) return nullptr;
    if (encoder_state_copy_settings(&worker->state, *ctx->state) != 0) return nullptr;
    worker->state.bit_writer = &worker->writer;
    return worker.release();
}

void encoder_worker_free(EncoderWorker* worker) {
    delete worker;
}

int encode_block_at(const EncoderContext* ctx, EncoderWorker* worker, uint8_t* out,
                    const int16_t* samples, int32_t n, uint32_t block_index) {
    if (!ctx || !ctx->state || !worker || !out || !samples) return -1;
    EncoderState* st = &worker->state;
    if (n < 1 || n > st->stream_block_size) return -1;
    const uint32_t number = st->params.variable_block_size != 0
                                ? block_index * static_cast<uint32_t>(st->stream_block_size)
                                : block_index;
    return encode_block_numbered(st, out, samples, n, number, ctx->max_frame_size);
}

void encoder_add_audio(EncoderContext* ctx, const int16_t* samples, int32_t n) {
    if (!ctx || !ctx->state || !samples || n <= 0) return;
    md5_add_samples(&ctx->state->md5, samples, ctx->state->channels, n);
}

}  // namespace tavol
