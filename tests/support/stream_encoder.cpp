/*
 * Drives an open encoder one block at a time and collects header, frames and per-block results.
 * Both sample widths share one template, with a pair of overloads choosing the encoder call.
 * Finishing closes the encoder, takes its digest and patches the header copy. The whole-stream
 * functions run these two steps in order.
 */
#include "support/stream_encoder.h"

#include <algorithm>
#include <cstring>

namespace tavol::test {

namespace {

// Overloads on the sample type let the template below call the right encoder function.
int encode_one(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    return encode_block(ctx, out, samples);
}
int encode_one(EncoderContext* ctx, uint8_t* out, const int32_t* samples) {
    return encode_block_s32(ctx, out, samples);
}

template <typename Sample>
BlockByBlock block_by_block(EncoderContext* ctx, int header_length, const Sample* samples,
                            size_t frames) {
    BlockByBlock out;
    // Without a header the result stays empty and `complete` stays false.
    if (header_length <= 0 || !ctx->header) return out;
    // The header goes when the encoder is closed: a copy is kept.
    out.stream.assign(ctx->header, ctx->header + header_length);
    out.header_length = static_cast<size_t>(header_length);
    const int32_t block_size = ctx->params.block_size;
    std::vector<uint8_t> frame(static_cast<size_t>(ctx->max_frame_size));
    size_t done = 0;
    // A block size of zero or less could never advance the loop, so it counts as a failure at
    // once.
    bool failed = block_size <= 0;
    while (!failed && done < frames) {
        // With 10000 frames and blocks of 4096 the sizes are 4096, 4096 and 1808.
        const auto n = static_cast<int32_t>(std::min<size_t>(block_size, frames - done));
        // The encoder takes the length of this block from its parameters. The full size is put
        // back before the result is judged, so leaving the loop on a failure keeps the caller's
        // setting too.
        ctx->params.block_size = n;
        const int r = encode_one(ctx, frame.data(), samples + done * ctx->channels);
        out.block_results.push_back(r);
        if (ctx->params.block_size != n) out.sizes_kept = false;
        ctx->params.block_size = block_size;
        failed = r <= 0 || r > ctx->max_frame_size;
        if (failed) break;
        out.stream.insert(out.stream.end(), frame.begin(), frame.begin() + r);
        done += static_cast<size_t>(n);
    }
    // Zero frames count as complete, with the stream holding the header alone.
    out.complete = !failed;
    out.frames = done;
    return out;
}

}  // namespace

BlockByBlock encode_block_by_block(EncoderContext* ctx, int header_length, const int16_t* samples,
                                   size_t frames) {
    return block_by_block(ctx, header_length, samples, frames);
}

BlockByBlock encode_block_by_block(EncoderContext* ctx, int header_length, const int32_t* samples,
                                   size_t frames) {
    return block_by_block(ctx, header_length, samples, frames);
}

// The digest is read after closing, and it is copied even for an incomplete run, whose header is
// left unpatched. A complete stream needs a header of at least 42 bytes.
void finish_stream(EncoderContext* ctx, BlockByBlock* encoded) {
    encoder_close(ctx);
    std::memcpy(encoded->md5, ctx->md5_digest, 16);
    if (!encoded->complete) return;
    // Only the low 32 bits of the sample count are patched, big-endian: 70000 is stored as 00 01
    // 11 70.
    const auto total = static_cast<uint32_t>(encoded->frames);
    for (int i = 0; i < 4; i++)
        encoded->stream[22 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    std::memcpy(encoded->stream.data() + 26, encoded->md5, 16);
}

BlockByBlock encode_whole_stream(EncoderContext* ctx, int header_length, const int16_t* samples,
                                 size_t frames) {
    BlockByBlock out = encode_block_by_block(ctx, header_length, samples, frames);
    finish_stream(ctx, &out);
    return out;
}

BlockByBlock encode_whole_stream(EncoderContext* ctx, int header_length, const int32_t* samples,
                                 size_t frames) {
    BlockByBlock out = encode_block_by_block(ctx, header_length, samples, frames);
    finish_stream(ctx, &out);
    return out;
}

std::vector<uint8_t> frames_of(const BlockByBlock& encoded) {
    return std::vector<uint8_t>(
        encoded.stream.begin() + static_cast<std::ptrdiff_t>(encoded.header_length),
        encoded.stream.end());
}

}  // namespace tavol::test
