// The block entry: one frame per block, or with a variable block size up to
// eight frames whose boundaries follow the signal.
#include <cstdlib>

#include "encoder/block_split.h"
#include "encoder/encoder.h"
#include "encoder/encoder_state.h"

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

int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    if (!ctx || !ctx->state || !samples) return -1;
    EncoderState* st = ctx->state;
    const int32_t n = ctx->params.block_size;
    if (n < 128 || n % 8 != 0 || n > kMaxBlockSize) return -1;
    const int channels = st->channels;
    const int32_t e = n / 8;

    bool starts[8];
    if (st->params.variable_block_size == 1) {
        uint64_t measures[8];
        segment_measures(samples, channels, n, measures);
        starts_from_measures(measures, starts);
    } else {
        int32_t size[4][8] = {};
        for (int level = 0; level < 4; level++) {
            const int32_t len = n >> level;
            for (int k = 0; k < (1 << level); k++) {
                ctx->params.block_size = len;
                size[level][k] =
                    encode_frame(ctx, nullptr, samples + static_cast<size_t>(k) * len * channels);
            }
        }
        ctx->params.block_size = n;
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
    const int32_t capacity = ctx->max_frame_size;
    int32_t total = 0;
    int32_t done = 0;
    int result = 0;
    for (int f = 0; f < frames; f++) {
        if (capacity > 0 && capacity - total <= 0) {
            result = -1;
            break;
        }
        st->out_room = capacity > 0 ? capacity - total : 0;
        ctx->params.block_size = lengths[f];
        const int r = encode_frame(ctx, out ? out + total : nullptr,
                                   samples + static_cast<size_t>(done) * channels);
        if (r < 0) {
            result = -1;
            break;
        }
        total += r;
        done += lengths[f];
    }
    st->out_room = 0;
    if (result < 0) return -1;
    ctx->params.block_size = n;
    return total;
}

int encode_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    if (!ctx || !ctx->state) return -1;
    EncoderState* st = ctx->state;
    const int32_t n = ctx->params.block_size;
    if (st->params.variable_block_size > 0 && n % 8 == 0 && n >= 128)
        return encode_variable_block(ctx, out, samples);
    st->out_room = ctx->max_frame_size;
    const int r = encode_frame(ctx, out, samples);
    st->out_room = 0;
    return r;
}

}  // namespace tavol
