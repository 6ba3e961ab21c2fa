// The stream encoder: blocks cut from whatever the caller feeds, encoded on
// the calling thread or through the thread pipeline, the header written
// before the first frame and rewritten at the end.
#include "tavol/stream_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/stream_header.h"
#include "stream/pipeline.h"
#include "stream/stream_encoder_internal.h"
#include "tavol/encoder.h"
#include "tavol/metadata.h"

namespace tavol {

struct StreamEncoder {
    EncoderContext ctx{};
    StreamCallbacks callbacks{};
    StreamMetadata metadata;  // the caller's, with the seek point count
    bool has_metadata = false;
    SeekTableFill seek_fill;
    // A seek table the final header makes from the padding, for a stream of
    // unknown length: its interval, and whether its points outgrew the room.
    uint64_t late_seek_interval = 0;
    bool late_seek_overflow = false;
    std::vector<uint8_t> header;  // as written first, final after finish
    StreamInfo stream_info{};     // STREAMINFO as first written
    int threads = 1;
    PipelineHooks hooks;
    BlockSink sink;
    Pipeline* pipeline = nullptr;  // with more than one thread, once started

    // On one thread: the block being filled, as int16_t or (for a stream of
    // another width) int32_t, and the frames of one block.
    bool wide = false;
    std::unique_ptr<int16_t[]> block;
    std::unique_ptr<int32_t[]> wide_block;
    std::unique_ptr<uint8_t[]> frames;
    void* fill = nullptr;         // the block being filled, wherever it lives
    int32_t fill_frames = 0;      // samples per channel in it
    uint32_t blocks_encoded = 0;  // on one thread

    StreamError error = STREAM_OK;
    bool header_written = false;
    bool output_failed = false;  // the write callback returned false
    bool variable_blocks = false;
    bool header_rewritten = false;
    bool finished = false;
    bool closed = false;  // encoder_close ran: md5 is final
    // Per channel, handed to the write callback: read by the calling thread
    // while the writer thread counts.
    std::atomic<uint64_t> samples{0};
    uint64_t frame_bytes = 0;  // bytes of frames written

    ~StreamEncoder() {
        pipeline_free(pipeline);
        encoder_close(&ctx);
    }
};

namespace {

// The caller's write callback. After a failure nothing more goes out.
bool write_out(StreamEncoder* enc, const uint8_t* data, size_t size, uint32_t samples) {
    if (enc->output_failed) return false;
    enc->output_failed = !enc->callbacks.write(enc->callbacks.user, data, size, samples);
    return !enc->output_failed;
}

bool write_header(StreamEncoder* enc) {
    if (enc->header_written) return !enc->output_failed;
    enc->header_written = true;
    return write_out(enc, enc->header.data(), enc->header.size(), 0);
}

// The targets of a late seek table that the block of `n` samples about to
// be written reaches, as long as the padding holds them all.
void add_late_targets(StreamEncoder* enc, uint32_t n) {
    std::vector<uint64_t>& targets = enc->seek_fill.targets;
    const uint64_t end = enc->samples.load(std::memory_order_relaxed) + n;
    const uint64_t padding = static_cast<uint64_t>(enc->ctx.params.padding_size);
    while (!enc->late_seek_overflow && targets.size() * enc->late_seek_interval < end) {
        // The SEEKTABLE's header and its points, and a PADDING block of at
        // least one byte after them.
        const uint64_t table = 4 + 18 * (static_cast<uint64_t>(targets.size()) + 1);
        if (table >= padding || targets.size() >= kMaxSeekPoints) {
            enc->late_seek_overflow = true;
            break;
        }
        targets.push_back(targets.size() * enc->late_seek_interval);
    }
}

// The sink of every encoded block: on the calling thread, or on the
// pipeline's writer thread, which alone touches the output's state until
// the pipeline has finished.
bool write_block(StreamEncoder* enc, const uint8_t* frames, size_t bytes, int32_t n) {
    if (!write_header(enc)) return false;
    if (enc->late_seek_interval != 0) add_late_targets(enc, static_cast<uint32_t>(n));
    if (!enc->seek_fill.targets.empty()) {
        const uint32_t length = static_cast<uint32_t>(n);
        // A variable block size may cut the block into several frames; the
        // point takes the first, whose header says how long it is.
        const uint32_t first_frame =
            enc->variable_blocks ? frame_header_samples(frames, bytes) : length;
        seek_fill_block(&enc->seek_fill, enc->samples.load(std::memory_order_relaxed),
                        enc->frame_bytes, length, first_frame);
    }
    if (!write_out(enc, frames, bytes, static_cast<uint32_t>(n))) return false;
    enc->samples.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    enc->frame_bytes += bytes;
    return true;
}

// The pipeline's failures, as the stream's error.
void take_pipeline_error(StreamEncoder* enc) {
    if (enc->error != STREAM_OK || !enc->pipeline) return;
    if (pipeline_output_failed(enc->pipeline))
        enc->error = STREAM_WRITE_FAILED;
    else if (pipeline_encode_failed(enc->pipeline))
        enc->error = STREAM_ENCODE_FAILED;
}

// Where the next samples go: a block of the pipeline's or the encoder's own.
void* block_to_fill(StreamEncoder* enc) {
    if (enc->fill) return enc->fill;
    if (enc->threads > 1 && !enc->pipeline && enc->error == STREAM_OK) {
        enc->pipeline = pipeline_start(&enc->ctx, enc->threads, enc->wide, &enc->sink, enc->hooks);
        // Without the threads one thread gives the same bytes.
        if (!enc->pipeline) enc->threads = 1;
    }
    if (enc->pipeline) {
        enc->fill = pipeline_next_block(enc->pipeline);
        if (!enc->fill) take_pipeline_error(enc);
    } else {
        enc->fill = enc->wide ? static_cast<void*>(enc->wide_block.get())
                              : static_cast<void*>(enc->block.get());
    }
    return enc->fill;
}

// Encodes the block being filled, which holds fill_frames samples.
void block_done(StreamEncoder* enc) {
    const int32_t n = enc->fill_frames;
    enc->fill = nullptr;
    enc->fill_frames = 0;
    if (enc->pipeline) {
        pipeline_block_filled(enc->pipeline, n);
        return;
    }
    enc->ctx.params.block_size = n;
    // A checked frame leaves its MD5 pump open, so that the blocks the
    // encoder's passes did not take run beside the check's.
    enc->ctx.state->hold_md5_pump =
        enc->wide ? enc->hooks.check_s32 != nullptr : enc->hooks.check != nullptr;
    const int r = enc->wide ? encode_block_s32(&enc->ctx, enc->frames.get(), enc->wide_block.get())
                            : encode_block(&enc->ctx, enc->frames.get(), enc->block.get());
    enc->ctx.params.block_size = enc->ctx.state->stream_block_size;
    const uint32_t index = enc->blocks_encoded++;
    bool fine = r >= 0;
    if (fine && r > 0 && enc->wide && enc->hooks.check_s32) {
        const Md5PumpScope scope(encoder_held_md5_pump(enc->ctx.state));
        fine = enc->hooks.check_s32(enc->frames.get(), static_cast<size_t>(r),
                                    enc->wide_block.get(), n, index);
    }
    if (fine && r > 0 && !enc->wide && enc->hooks.check) {
        const Md5PumpScope scope(encoder_held_md5_pump(enc->ctx.state));
        fine =
            enc->hooks.check(enc->frames.get(), static_cast<size_t>(r), enc->block.get(), n, index);
    }
    encoder_settle_md5(enc->ctx.state);
    if (!fine) {
        // Going on would leave a hole in the stream.
        enc->error = STREAM_ENCODE_FAILED;
        return;
    }
    if (r > 0 && !write_block(enc, enc->frames.get(), static_cast<size_t>(r), n))
        enc->error = STREAM_WRITE_FAILED;
}

// Copies `values` samples into a block, which holds them as `To`.
template <typename To, typename From>
void copy_samples(To* to, const From* from, size_t values) {
    if constexpr (sizeof(To) == sizeof(From)) {
        std::memcpy(to, from, values * sizeof(To));
    } else {
        for (size_t i = 0; i < values; i++) to[i] = static_cast<To>(from[i]);
    }
}

template <typename Sample>
StreamError process(StreamEncoder* enc, const Sample* samples, size_t frames) {
    if (!enc || (!samples && frames > 0)) return STREAM_BAD_ARGUMENT;
    if (enc->finished) return STREAM_FINISHED;
    if (enc->error != STREAM_OK) return enc->error;
    const size_t channels = static_cast<size_t>(enc->ctx.channels);
    const int32_t block_size = enc->ctx.state->stream_block_size;
    const int32_t bits = enc->ctx.bits_per_sample;
    if (bits < static_cast<int32_t>(8 * sizeof(Sample))) {
        // Checked before anything is taken, so that a refused call changes
        // nothing.
        // Bounds of the samples' own type, and no early exit: the loop runs
        // in vector lanes.
        const Sample low = static_cast<Sample>(-(int64_t{1} << (bits - 1)));
        const Sample high = static_cast<Sample>((int64_t{1} << (bits - 1)) - 1);
        int outside = 0;
        for (size_t i = 0; i < frames * channels; i++)
            outside |= static_cast<int>(samples[i] < low) | static_cast<int>(samples[i] > high);
        if (outside) return STREAM_SAMPLE_OUT_OF_RANGE;
    }
    while (frames > 0) {
        void* block = block_to_fill(enc);
        if (!block) break;
        const size_t take = std::min(frames, static_cast<size_t>(block_size - enc->fill_frames));
        const size_t at = static_cast<size_t>(enc->fill_frames) * channels;
        const size_t values = take * channels;
        if (enc->wide)
            copy_samples(static_cast<int32_t*>(block) + at, samples, values);
        else
            copy_samples(static_cast<int16_t*>(block) + at, samples, values);
        samples += values;
        frames -= take;
        enc->fill_frames += static_cast<int32_t>(take);
        if (enc->fill_frames == block_size) block_done(enc);
        if (enc->error != STREAM_OK) break;
    }
    return enc->error;
}

// A stream of unknown length: its header built again with the seek table
// it has room for, taken from the padding, the same length as before; or
// as it stands, without a table, when the points did not fit.
void late_seek_table(StreamEncoder* enc, const StreamInfo& info) {
    const SeekTableFill& fill = enc->seek_fill;
    if (enc->late_seek_overflow || fill.targets.empty()) {
        enc->seek_fill.targets.clear();
        return;
    }
    const int64_t table = 4 + 18 * static_cast<int64_t>(fill.targets.size());
    try {
        StreamMetadata metadata = enc->metadata;
        metadata.seek_points = static_cast<uint32_t>(fill.targets.size());
        const std::vector<MetadataBlock> blocks = header_blocks(
            kVendorString, static_cast<int32_t>(enc->ctx.params.padding_size - table), &metadata);
        std::vector<uint8_t> header(stream_header_length(blocks));
        if (header.size() == enc->header.size() &&
            write_stream_header(info, blocks, header.data(), header.size()) ==
                static_cast<int64_t>(header.size())) {
            const std::vector<uint8_t> points = seek_table_body(fill);
            std::copy(points.begin(), points.end(), header.begin() + kSeekTableBodyOffset);
            enc->header = std::move(header);
            return;
        }
    } catch (const std::bad_alloc&) {
    }
    enc->seek_fill.targets.clear();
}

// STREAMINFO with what the stream holds, and the seek points, over the
// header as first written.
void final_header(StreamEncoder* enc) {
    StreamInfo info = enc->stream_info;
    info.total_samples = enc->samples.load(std::memory_order_relaxed);
    std::memcpy(info.md5, enc->ctx.md5_digest, 16);
    write_stream_info(info, enc->header.data() + kStreamInfoOffset);
    if (enc->late_seek_interval != 0) {
        late_seek_table(enc, info);
        return;
    }
    if (!enc->seek_fill.targets.empty()) {
        const std::vector<uint8_t> points = seek_table_body(enc->seek_fill);
        std::copy(points.begin(), points.end(), enc->header.begin() + kSeekTableBodyOffset);
    }
}

// Writes STREAMINFO, and the seek table when there is one, over the header
// as first written, then goes back to the end of the stream.
void rewrite_header(StreamEncoder* enc) {
    const StreamCallbacks& cb = enc->callbacks;
    if (!cb.seek || !cb.seek(cb.user, kStreamInfoOffset)) return;
    const uint8_t* header = enc->header.data();
    if (!write_out(enc, header + kStreamInfoOffset, kStreamInfoLength, 0)) {
        enc->error = STREAM_WRITE_FAILED;
        return;
    }
    if (enc->late_seek_interval != 0 && !enc->seek_fill.targets.empty()) {
        // The blocks after STREAMINFO moved to make room for the table.
        const size_t after = kStreamInfoOffset + kStreamInfoLength;
        if (!write_out(enc, header + after, enc->header.size() - after, 0)) {
            enc->error = STREAM_WRITE_FAILED;
            return;
        }
    } else if (!enc->seek_fill.targets.empty()) {
        const size_t points = 18 * enc->seek_fill.targets.size();
        if (!cb.seek(cb.user, kSeekTableBodyOffset) ||
            !write_out(enc, header + kSeekTableBodyOffset, points, 0)) {
            enc->error = STREAM_WRITE_FAILED;
            return;
        }
    }
    if (!cb.seek(cb.user, enc->header.size() + enc->frame_bytes)) {
        enc->error = STREAM_WRITE_FAILED;
        return;
    }
    enc->header_rewritten = true;
}

}  // namespace

const char* stream_error_string(StreamError error) {
    switch (error) {
        case STREAM_OK:
            return "no error";
        case STREAM_BAD_ARGUMENT:
            return "a required argument is missing";
        case STREAM_INVALID_SETTINGS:
            return "invalid encoding parameters";
        case STREAM_UNSUPPORTED_WIDTH:
            return "16-bit samples for a stream wider than 16 bits";
        case STREAM_SAMPLE_OUT_OF_RANGE:
            return "a sample is outside the stream's width";
        case STREAM_OUT_OF_MEMORY:
            return "out of memory";
        case STREAM_ENCODE_FAILED:
            return "a block could not be encoded";
        case STREAM_WRITE_FAILED:
            return "the write callback failed";
        case STREAM_FINISHED:
            return "the stream is already finished";
    }
    return "unknown error";
}

StreamError stream_encoder_new(const StreamConfig* config, const StreamCallbacks& callbacks,
                               StreamEncoder** out) {
    if (out) *out = nullptr;
    if (!config || !out || !callbacks.write) return STREAM_BAD_ARGUMENT;
    std::unique_ptr<StreamEncoder> enc(new (std::nothrow) StreamEncoder());
    if (!enc) return STREAM_OUT_OF_MEMORY;
    enc->callbacks = callbacks;
    EncoderContext& ctx = enc->ctx;
    ctx.channels = config->channels;
    ctx.sample_rate = config->sample_rate;
    ctx.bits_per_sample = config->bits_per_sample;
    // A count the header's first 32 bits cannot hold starts as unknown.
    ctx.total_samples =
        config->total_samples <= UINT32_MAX ? static_cast<uint32_t>(config->total_samples) : 0;
    ctx.params = config->params;
    ctx.cpu_flags_off = config->cpu_flags_off;
    if (validate_settings(&ctx) < 0) return STREAM_INVALID_SETTINGS;
    try {
        if (config->metadata) {
            enc->metadata = *config->metadata;
            enc->has_metadata = true;
        }
        enc->seek_fill = seek_fill_start(config->seek_targets);
        // Without targets there is no length to place them by: they come
        // as the blocks do, into the padding at the end.
        if (enc->seek_fill.targets.empty() && config->params.padding_size > 0)
            enc->late_seek_interval = config->seek_interval;
        if (enc->has_metadata || !enc->seek_fill.targets.empty()) {
            enc->metadata.seek_points = static_cast<uint32_t>(enc->seek_fill.targets.size());
            ctx.metadata = &enc->metadata;
        }
    } catch (const std::bad_alloc&) {
        return STREAM_OUT_OF_MEMORY;
    }
    const int length = encoder_init(&ctx);
    ctx.metadata = nullptr;
    if (length < 0) return STREAM_OUT_OF_MEMORY;
    try {
        enc->header.assign(ctx.header, ctx.header + length);
    } catch (const std::bad_alloc&) {
        return STREAM_OUT_OF_MEMORY;
    }
    enc->stream_info = ctx.state->stream_info;
    enc->variable_blocks = ctx.params.variable_block_size != 0;
    const int32_t block_size = ctx.params.block_size;
    enc->threads = thread_count(config->threads, config->total_samples, block_size);
    StreamEncoder* self = enc.get();
    enc->sink = [self](const uint8_t* frames, size_t bytes, int32_t n) {
        return write_block(self, frames, bytes, n);
    };
    // The pipeline brings its own blocks; one thread needs these.
    enc->wide = ctx.bits_per_sample != 16;
    const size_t block_values = static_cast<size_t>(ctx.channels) * static_cast<size_t>(block_size);
    if (enc->wide)
        enc->wide_block.reset(new (std::nothrow) int32_t[block_values]);
    else
        enc->block.reset(new (std::nothrow) int16_t[block_values]);
    enc->frames.reset(new (std::nothrow) uint8_t[static_cast<size_t>(ctx.max_frame_size)]);
    if ((!enc->block && !enc->wide_block) || !enc->frames) return STREAM_OUT_OF_MEMORY;
    *out = enc.release();
    return STREAM_OK;
}

void stream_encoder_free(StreamEncoder* encoder) {
    delete encoder;
}

StreamError stream_encoder_process(StreamEncoder* encoder, const int16_t* samples, size_t frames) {
    if (encoder && encoder->ctx.bits_per_sample > 16) return STREAM_UNSUPPORTED_WIDTH;
    return process(encoder, samples, frames);
}

StreamError stream_encoder_process_int32(StreamEncoder* encoder, const int32_t* samples,
                                         size_t frames) {
    return process(encoder, samples, frames);
}

StreamError stream_encoder_finish(StreamEncoder* encoder) {
    if (!encoder) return STREAM_BAD_ARGUMENT;
    StreamEncoder* enc = encoder;
    if (enc->finished) return enc->error;
    enc->finished = true;
    // The last, shorter block.
    if (enc->error == STREAM_OK && enc->fill && enc->fill_frames > 0) block_done(enc);
    if (enc->pipeline) {
        pipeline_finish(enc->pipeline);
        take_pipeline_error(enc);
    }
    // Every block written is in the MD5 now, and the context may change.
    encoder_close(&enc->ctx);
    if (enc->error == STREAM_WRITE_FAILED) return enc->error;
    // A stream without audio is its header alone.
    if (!write_header(enc)) {
        enc->error = STREAM_WRITE_FAILED;
        return enc->error;
    }
    final_header(enc);
    rewrite_header(enc);
    return enc->error;
}

const uint8_t* stream_encoder_header(const StreamEncoder* encoder, size_t* length) {
    if (!encoder) {
        if (length) *length = 0;
        return nullptr;
    }
    if (length) *length = encoder->header.size();
    return encoder->header.data();
}

const EncoderParams* stream_encoder_params(const StreamEncoder* encoder) {
    return encoder ? &encoder->ctx.params : nullptr;
}

uint64_t stream_encoder_samples(const StreamEncoder* encoder) {
    return encoder ? encoder->samples.load(std::memory_order_relaxed) : 0;
}

const uint8_t* stream_encoder_md5(const StreamEncoder* encoder) {
    return encoder ? encoder->ctx.md5_digest : nullptr;
}

bool stream_encoder_header_rewritten(const StreamEncoder* encoder) {
    return encoder && encoder->header_rewritten;
}

void stream_encoder_set_hooks(StreamEncoder* encoder, const PipelineHooks& hooks) {
    encoder->hooks = hooks;
}

PipelineCounters stream_encoder_counters(StreamEncoder* encoder) {
    return encoder->pipeline ? pipeline_counters(encoder->pipeline) : PipelineCounters{};
}

int stream_encoder_threads(const StreamEncoder* encoder) {
    return encoder->threads;
}

}  // namespace tavol
