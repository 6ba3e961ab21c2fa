// Fuzz target of the whole encoder core: settings and audio from the input
// are encoded block by block, the stream is decoded by libFLAC, and every
// sample and the MD5 must come back. The same blocks encoded again by a
// worker, last block first, must give the same bytes: the frames depend on
// nothing but the samples, their place and the settings. The first bytes choose
// the settings, the header's optional blocks (tags, a picture parsed from
// the bytes, a seek table filled from the blocks as the command line fills
// it), the searches of the levels above 12 (windows, coefficient precision,
// the mid-side choice by coded size), the sample width (4 to 32 bits) and
// how the rest becomes audio (raw
// samples, runs of extremes, or a smooth signal driven by the bytes), so
// short inputs reach the hard cases. The level byte also chooses the kernel
// level, whose stream must equal the reference kernels' byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/flac_oracle.h"
#include "support/stream_encoder.h"
#include "tavol/encoder.h"
#include "tavol/metadata.h"
#include "tavol/params.h"

namespace {

constexpr size_t kSettingsBytes = 9;

// Samples of all channels together that one input may become. The budget
// shrinks with the work a sample costs, so that a short run still tries
// thousands of settings and signals: searches over every order and the
// variable block size search cost tens of times a plain estimate.
size_t sample_budget(const tavol::EncoderParams& p) {
    size_t budget = 4096;
    if (p.prediction_type == 2 && p.order_method >= 2) budget /= 2;
    if (p.prediction_type == 2 && p.order_method == 5 && p.max_prediction_order > 12) budget /= 2;
    if (p.variable_block_size != 0) budget /= 4;
    // Each window of a set costs about one more analysis, the mid-side
    // choice by coded size two more channels.
    if (p.prediction_type == 2 && p.window_set >= 2) budget /= p.window_set == 3 ? 8 : 4;
    if (p.exact_stereo != 0) budget /= 2;
    return budget;
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

// Samples of `bits` bits (4 to 32): raw little-endian samples (2 bytes up
// to 16 bits, 4 above, sign-extended from the top of the width), runs of
// the width's extremes, or a smooth curve clipped at the width's full scale.
// At 16 bits these are the values the 16-bit target always made.
std::vector<int32_t> audio(Reader* in, int mode, int channels, size_t max_samples, int bits) {
    std::vector<int32_t> out;
    const int64_t high = (int64_t{1} << (bits - 1)) - 1;
    const int64_t low = -high - 1;
    const int scale = bits - 16;  // the 16-bit extremes and slopes, moved to the width
    const auto widen = [scale](int64_t v) { return scale >= 0 ? v << scale : v >> -scale; };
    const int64_t extremes[8] = {low, high, 0, -1, 1, low + 1, widen(16384), widen(-16385)};
    int64_t level = 0, slope = 0;
    while (in->pos < in->size && out.size() < max_samples) {
        switch (mode) {
            case 0: {  // raw little-endian samples
                uint32_t u = in->byte();
                u |= static_cast<uint32_t>(in->byte()) << 8;
                if (bits > 16) {
                    u |= static_cast<uint32_t>(in->byte()) << 16;
                    u |= static_cast<uint32_t>(in->byte()) << 24;
                }
                const int stored = bits > 16 ? 32 : 16;
                const int32_t v = static_cast<int32_t>(u << (32 - stored)) >> (32 - stored);
                out.push_back(v >> (stored - bits));
                break;
            }
            case 1: {  // a run of one extreme value, one byte per run
                const uint8_t b = in->byte();
                for (int i = 0; i <= (b >> 3); ++i)
                    out.push_back(static_cast<int32_t>(std::clamp(extremes[b & 7], low, high)));
                break;
            }
            default: {  // each byte bends a smooth curve, clipped at full scale
                slope += widen(static_cast<int8_t>(in->byte()));
                for (int i = 0; i < 16; ++i) {
                    level += slope;
                    if (level > high || level < low) {
                        level = level > 0 ? high : low;
                        slope = -slope / 2;
                    }
                    out.push_back(static_cast<int32_t>(level));
                }
                break;
            }
        }
    }
    if (out.size() > max_samples) out.resize(max_samples);
    out.resize(out.size() - out.size() % channels);
    return out;
}

int encode_at(const tavol::EncoderContext* ctx, tavol::EncoderWorker* worker, uint8_t* out,
              const int16_t* samples, int32_t n, uint32_t block) {
    return tavol::encode_block_at(ctx, worker, out, samples, n, block);
}
int encode_at(const tavol::EncoderContext* ctx, tavol::EncoderWorker* worker, uint8_t* out,
              const int32_t* samples, int32_t n, uint32_t block) {
    return tavol::encode_block_at_s32(ctx, worker, out, samples, n, block);
}

// Encodes `frames` frames of `samples` in blocks of the context's block size,
// one after another through encode_block, into `stream` after the header.
// Then a worker encodes the same blocks again, last first, on the same
// context, whose own frame count has by then moved past them all: each
// block must come out as it did in order. Aborts on any failure.
template <typename Sample>
void encode_checked(tavol::EncoderContext* ctx, const std::vector<Sample>& samples, uint32_t frames,
                    std::vector<uint8_t>* stream, std::vector<int>* block_results,
                    size_t* header_length_out) {
    const int header_length = tavol::encoder_init(ctx);
    if (header_length < 0) std::abort();
    const int32_t block_size = ctx->params.block_size;
    const size_t channels = static_cast<size_t>(ctx->channels);
    tavol::test::BlockByBlock encoded =
        tavol::test::encode_block_by_block(ctx, header_length, samples.data(), frames);
    if (!encoded.complete || !encoded.sizes_kept) std::abort();
    std::vector<size_t> block_end;  // where each block's frames end in the stream
    size_t end = encoded.header_length;
    for (const int r : encoded.block_results) block_end.push_back(end += static_cast<size_t>(r));

    std::unique_ptr<tavol::EncoderWorker, void (*)(tavol::EncoderWorker*)> worker(
        tavol::encoder_worker_new(ctx), tavol::encoder_worker_free);
    if (!worker) std::abort();
    std::vector<uint8_t> frame(static_cast<size_t>(ctx->max_frame_size));
    for (size_t b = block_end.size(); b-- > 0;) {
        const uint32_t start = static_cast<uint32_t>(b) * static_cast<uint32_t>(block_size);
        const int32_t n = static_cast<int32_t>(std::min<uint32_t>(frames - start, block_size));
        const int r = encode_at(ctx, worker.get(), frame.data(), samples.data() + start * channels,
                                n, static_cast<uint32_t>(b));
        const size_t begin = b == 0 ? encoded.header_length : block_end[b - 1];
        if (r < 0 || static_cast<size_t>(r) != block_end[b] - begin) std::abort();
        if (std::memcmp(frame.data(), encoded.stream.data() + begin, static_cast<size_t>(r)) != 0)
            std::abort();
    }
    worker.reset();
    tavol::test::finish_stream(ctx, &encoded);
    *block_results = encoded.block_results;
    *header_length_out = encoded.header_length;
    *stream = std::move(encoded.stream);
}

// The header's optional blocks, chosen by `choice` and made of the bytes
// that follow: tags of any bytes, a picture of bytes after a JPEG, PNG or
// GIF signature (parsed as a cover file is), and seek points every so many
// samples.
struct Extras {
    tavol::StreamMetadata metadata;
    tavol::Picture picture;
    std::vector<uint64_t> targets;
};

void choose_extras(Reader* in, uint8_t choice, uint32_t frames, Extras* extras) {
    if (choice & 1) {
        const int count = 1 + (choice >> 4) % 4;
        for (int t = 0; t < count; ++t) {
            std::string tag = {'T', static_cast<char>('0' + t), '='};
            const int length = in->byte() % 16;
            for (int i = 0; i < length; ++i) tag.push_back(static_cast<char>(in->byte()));
            extras->metadata.tags.push_back(tag);
        }
    }
    if (choice & 2) {
        static const std::string kSignatures[4] = {std::string("\x89PNG\r\n\x1a\n", 8),
                                                   "\xFF\xD8\xFF", "GIF89a", ""};
        std::vector<uint8_t> image(kSignatures[(choice >> 2) & 3].begin(),
                                   kSignatures[(choice >> 2) & 3].end());
        const size_t length = 4u * in->byte();
        for (size_t i = 0; i < length && in->pos < in->size; ++i) image.push_back(in->byte());
        tavol::Picture picture;
        picture.width = 12345;
        const tavol::PictureError error =
            tavol::picture_from_image(image.data(), image.size(), &picture);
        if (error == tavol::PICTURE_OK) {
            if (picture.data != image || picture.width == 0 || picture.height == 0 ||
                picture.mime_type.rfind("image/", 0) != 0 ||
                tavol::picture_body(picture).size() != tavol::picture_body_length(picture))
                std::abort();
            extras->picture = std::move(picture);
            extras->metadata.picture = &extras->picture;
        } else if (picture.width != 12345) {
            std::abort();  // a refused image changes nothing
        }
    }
    if (choice & 64) {
        // At a rate of 1 Hz the interval counts samples.
        extras->targets = tavol::seek_targets(frames, 1, 1 + in->byte() % 1024);
        extras->metadata.seek_points = static_cast<uint32_t>(extras->targets.size());
    }
}

// Fills the seek table from the stream's blocks, as the command line does
// when it rewrites the header, and checks every point against the frames
// libFLAC decoded: a frame starts at its sample, at its offset, with its
// sample count; the points ascend; the placeholders come last.
void fill_and_check_seek_table(const tavol::EncoderContext& ctx, const Extras& extras,
                               const std::vector<int>& block_results, size_t header_length,
                               uint32_t frames, std::vector<uint8_t>* stream) {
    tavol::SeekTableFill fill = tavol::seek_fill_start(extras.targets);
    const uint32_t block_size = static_cast<uint32_t>(ctx.params.block_size);
    size_t offset = 0;
    for (size_t b = 0; b < block_results.size(); ++b) {
        const uint32_t start = static_cast<uint32_t>(b) * block_size;
        const uint32_t n = std::min(frames - start, block_size);
        const uint8_t* block = stream->data() + header_length + offset;
        const size_t bytes = static_cast<size_t>(block_results[b]);
        const uint32_t first =
            ctx.params.variable_block_size != 0 ? tavol::frame_header_samples(block, bytes) : n;
        if (first == 0 || first > n) std::abort();
        tavol::seek_fill_block(&fill, start, offset, n, first);
        offset += bytes;
    }
    const std::vector<uint8_t> body = tavol::seek_table_body(fill);
    if (body.size() != 18 * extras.targets.size()) std::abort();
    std::memcpy(stream->data() + tavol::kSeekTableBodyOffset, body.data(), body.size());

    const tavol::test::DecodedStream decoded = tavol::test::decode_flac(*stream);
    if (!decoded.clean()) std::abort();
    // Every target falls in a block of the stream: no placeholder is left.
    if (fill.points.empty() || fill.next_target != extras.targets.size()) std::abort();
    for (size_t i = 0; i < fill.points.size(); ++i) {
        const tavol::SeekPoint& point = fill.points[i];
        if (i > 0 && point.sample_number <= fill.points[i - 1].sample_number) std::abort();
        size_t f = 0;
        while (f < decoded.frame_first_sample.size() &&
               decoded.frame_first_sample[f] != point.sample_number)
            ++f;
        if (f == decoded.frame_first_sample.size()) std::abort();
        if (decoded.block_sizes[f] != point.frame_samples) std::abort();
        const size_t at = header_length + point.stream_offset;
        if (tavol::frame_header_samples(stream->data() + at, stream->size() - at) !=
            point.frame_samples)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kSettingsBytes) return 0;
    Reader in{data, size, 0};
    tavol::EncoderContext ctx{};
    // Level bytes 0 to 237 choose 0 to 12 or 99 as they always did, 238 to
    // 253 the levels 14 to 17 (the searches they chose before level 13 came
    // in below them), the last two level 13.
    const uint8_t level_byte = in.byte();
    const uint8_t level = level_byte % 14;
    ctx.params.compression_level = level_byte >= 254   ? 13
                                   : level_byte >= 238 ? 14 + (level_byte - 238) % 4
                                   : level == 13       ? 99
                                                       : level;
    // The level byte also chooses the kernels, by level_byte / 14: 0 the
    // fastest the CPU has (as before the choice existed), then the
    // references, the portable ones and AVX2 alone. Each level's stream is
    // compared byte for byte with the references' below.
    static constexpr uint32_t kKernelsOff[4] = {
        0, tavol::CPU_ALL, ~static_cast<uint32_t>(tavol::CPU_FAST),
        ~static_cast<uint32_t>(tavol::CPU_FAST | tavol::CPU_AVX2)};
    ctx.cpu_flags_off = kKernelsOff[level_byte / 14 % 4];
    if (tavol::apply_preset(&ctx.params) != 0) return 0;
    static constexpr int kChannels[8] = {2, 2, 2, 1, 1, 3, 6, 8};
    // The channel byte's top bits choose the width: 16 for 0, else 4 to 32,
    // the widths with a frame-header code and 32 twice as often.
    static constexpr int kWidths[32] = {16, 4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                        14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                        26, 27, 28, 29, 30, 31, 32, 24, 32, 20};
    const uint8_t shape = in.byte();
    ctx.channels = kChannels[shape & 7];
    ctx.sample_rate = 44100;
    ctx.bits_per_sample = kWidths[shape >> 3];
    ctx.params.padding_size = 0;

    // Overrides of single settings, each taken only when its flag is set.
    const uint8_t flags = in.byte();
    const uint8_t a = in.byte(), b = in.byte(), c = in.byte();
    const uint16_t block = static_cast<uint16_t>(in.byte() | (in.byte() << 8));
    if (flags & 1) ctx.params.block_size = 16 + block % 8177;
    if (flags & 2) ctx.params.order_method = a % 7;
    if (flags & 4) {
        ctx.params.max_prediction_order = 1 + (a >> 3) % 32;
        ctx.params.min_prediction_order = 1 + b % ctx.params.max_prediction_order;
    }
    if (flags & 8) {
        ctx.params.max_partition_order = c % 9;
        ctx.params.min_partition_order = (c >> 4) % (ctx.params.max_partition_order + 1);
    }
    if (flags & 16) ctx.params.prediction_type = b % 3;
    if (flags & 32) ctx.params.variable_block_size = (c >> 2) % 3;
    if (flags & 64) ctx.params.stereo_method = (b >> 4) & 1;
    const uint8_t extras_choice = in.byte();
    // The searches above level 12, from one more byte: the window set, the
    // coefficient precision (by block size, or 5 to 15 with a search from a
    // lower one) and the mid-side choice.
    if (extras_choice & 128) {
        const uint8_t s = in.byte();
        ctx.params.window_set = s % tavol::kWindowSets;
        const int top = (s >> 2) % 12;
        ctx.params.max_precision = top == 0 ? 0 : 4 + top;
        ctx.params.min_precision =
            top != 0 && (s & 64) ? 5 + (s >> 1) % (ctx.params.max_precision - 4) : 0;
        ctx.params.exact_stereo = s >> 7;
    }

    const std::vector<int32_t> samples = audio(&in, flags >> 7 ? 2 : (a & 1), ctx.channels,
                                               sample_budget(ctx.params), ctx.bits_per_sample);
    const uint32_t frames = static_cast<uint32_t>(samples.size() / ctx.channels);
    if (frames == 0) return 0;
    ctx.total_samples = frames;
    if (tavol::validate_settings(&ctx) < 0) return 0;
    Extras extras;
    choose_extras(&in, extras_choice, frames, &extras);
    ctx.metadata = &extras.metadata;

    // The same settings on the reference kernels, for the comparison.
    tavol::EncoderContext plain = ctx;
    plain.cpu_flags_off = tavol::CPU_ALL;

    std::vector<uint8_t> stream;
    std::vector<int> block_results;
    size_t header_length = 0;
    // 16-bit streams go through the 16-bit entries, the others through the
    // 32-bit ones.
    const std::vector<int16_t> narrow = ctx.bits_per_sample == 16
                                            ? std::vector<int16_t>(samples.begin(), samples.end())
                                            : std::vector<int16_t>();
    if (ctx.bits_per_sample == 16)
        encode_checked(&ctx, narrow, frames, &stream, &block_results, &header_length);
    else
        encode_checked(&ctx, samples, frames, &stream, &block_results, &header_length);

    // Every kernel level writes the references' bytes.
    if (ctx.cpu_flags_off != tavol::CPU_ALL) {
        const int plain_header = tavol::encoder_init(&plain);
        if (plain_header < 0) std::abort();
        const tavol::test::BlockByBlock reference =
            ctx.bits_per_sample == 16
                ? tavol::test::encode_whole_stream(&plain, plain_header, narrow.data(), frames)
                : tavol::test::encode_whole_stream(&plain, plain_header, samples.data(), frames);
        if (!reference.complete || reference.stream != stream) std::abort();
    }

    const tavol::test::DecodedStream decoded = tavol::test::decode_flac(stream);
    if (!decoded.clean()) std::abort();
    if (decoded.comments != extras.metadata.tags) std::abort();
    std::vector<uint32_t> types = {0};
    if (!extras.targets.empty()) types.push_back(3);
    types.push_back(4);
    if (extras.metadata.picture) types.push_back(6);
    if (decoded.metadata_types != types) std::abort();
    if (!extras.targets.empty())
        fill_and_check_seek_table(ctx, extras, block_results, header_length, frames, &stream);
    if (decoded.samples.size() != static_cast<size_t>(ctx.channels)) std::abort();
    if (decoded.bits_per_sample != static_cast<uint32_t>(ctx.bits_per_sample)) std::abort();
    for (int ch = 0; ch < ctx.channels; ++ch) {
        if (decoded.samples[ch].size() != frames) std::abort();
        for (uint32_t i = 0; i < frames; ++i) {
            if (decoded.samples[ch][i] != samples[static_cast<size_t>(i) * ctx.channels + ch]) {
                std::abort();
            }
        }
    }
    return 0;
}
