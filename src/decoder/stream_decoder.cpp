// The stream decoder: frames read from the input through a window of
// bytes, decoded in stream order on the caller's thread, or located ahead
// by their sync codes and decoded on workers in batches while the caller
// takes the batch before. Either way the caller's thread checks every frame
// in order, the sample count and the MD5, and a frame whose bytes do not
// chain up (a sync code inside another frame that looked like a frame
// header) is decoded again in order, so both ways deliver the same audio
// and the same errors.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "bitstream/md5.h"
#include "decoder/frame_decoder.h"
#include "decoder/metadata_reader.h"
#include "tavol/decoder.h"

namespace tavol {
namespace {

// The window of input bytes starts at this size (with workers: at the
// larger, which holds the batches) and grows, for a frame longer than it,
// up to the largest window; a longer frame is refused.
constexpr size_t kSerialWindowBytes = 256u << 10;
constexpr size_t kWindowBytes = 4u << 20;
constexpr size_t kMaxWindowBytes = 256u << 20;

// A batch of frames located ahead for the workers.
struct FrameSlot {
    size_t start = 0;   // in the batch's bytes
    size_t length = 0;  // up to the next located frame (the last: to the batch's end)
    FlacFrameInfo info;
    size_t sample_offset = 0;  // in the batch's samples, interleaved values
    int32_t status = DECODE_OK;
    size_t decoded_length = 0;
};

struct Batch {
    std::vector<uint8_t> bytes;
    uint64_t offset = 0;  // stream offset of bytes[0]
    std::vector<FrameSlot> frames;
    // The decoded samples, every value written by its frame's worker before
    // it is read: allocated, never zero-filled.
    std::unique_ptr<int32_t[]> samples;
    size_t samples_capacity = 0;
    size_t next = 0;  // the next frame the caller takes
};

}  // namespace

struct FlacDecoder {
    std::FILE* input = nullptr;
    FlacDecoderOptions options;
    FlacStreamHeader header;
    DecodeError error;
    bool finished = false;

    // The window: bytes [pos, end) of `window` are the stream's unread bytes
    // from stream offset `window_offset + pos` on.
    std::vector<uint8_t> window;
    size_t pos = 0;
    size_t end = 0;
    uint64_t window_offset = 0;
    bool eof = false;

    FlacFrameDecoderPtr frame_decoder;
    std::vector<int32_t> frame_samples;
    uint64_t frames = 0;
    uint64_t samples = 0;
    bool strategy_known = false;
    bool variable = false;
    Md5Context md5{};

    // Workers.
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    // Guarded by `mutex`.
    Batch* job = nullptr;      // the batch the workers decode, null when none
    size_t job_next = 0;       // its next frame to hand out
    size_t job_remaining = 0;  // its frames not decoded yet
    bool stopping = false;
    Batch batches[2];
    Batch* current = nullptr;    // the batch the caller takes frames from
    Batch* in_flight = nullptr;  // the batch the workers decode
    std::vector<FlacFrameDecoderPtr> worker_decoders;

    ~FlacDecoder() {
        if (!workers.empty()) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_done.wait(lock, [this] { return job == nullptr; });
                stopping = true;
            }
            work_ready.notify_all();
            for (std::thread& t : workers) t.join();
        }
    }

    int32_t fail(int32_t status, bool in_frame, uint64_t offset) {
        if (error.status == DECODE_OK) {
            error.status = status;
            error.in_frame = in_frame;
            error.frame = frames;
            error.offset = offset;
        }
        return error.status;
    }

    uint64_t stream_offset() const { return window_offset + pos; }

    // Reads more of the input into the window, growing it when `grow`.
    // False when nothing more came (end of input or a read error). The
    // bytes from the current batch's start on stay in the window, so that a
    // frame of it can be decoded again in order.
    bool fill(bool grow) {
        if (eof) return false;
        const size_t keep = current ? static_cast<size_t>(current->offset - window_offset) : pos;
        if (keep > 0 && (keep == end || keep > window.size() / 2 || end == window.size())) {
            std::memmove(window.data(), window.data() + keep, end - keep);
            window_offset += keep;
            end -= keep;
            pos -= keep;
        }
        if (end == window.size()) {
            if (!grow || window.size() >= kMaxWindowBytes) return false;
            window.resize(std::min(window.size() * 2, kMaxWindowBytes));
        }
        const size_t got = std::fread(window.data() + end, 1, window.size() - end, input);
        end += got;
        if (got == 0) {
            eof = true;
            return false;
        }
        return true;
    }

    // Checks the frame's place in the stream: its block strategy and its
    // number.
    bool in_sequence(const FlacFrameInfo& f) const {
        if (strategy_known && f.variable_block_size != variable) return false;
        return f.number == (f.variable_block_size ? samples : frames);
    }

    void accept(const FlacFrameInfo& f, const int32_t* data) {
        if (!strategy_known) {
            strategy_known = true;
            variable = f.variable_block_size;
        }
        if (options.check_md5)
            md5_add_flac_samples(&md5, data, size_t(f.block_size) * f.channels, f.bits_per_sample);
        frames++;
        samples += f.block_size;
    }

    // The end of the stream: every frame read, the count and the MD5 checked.
    int32_t finish() {
        const FlacStreamInfo& info = header.info;
        if (std::ferror(input)) return fail(DECODE_READ_ERROR, false, stream_offset());
        if (info.total_samples != 0 && samples != info.total_samples)
            return fail(DECODE_SAMPLE_COUNT, false, stream_offset());
        if (options.check_md5) {
            static const uint8_t kNone[16] = {};
            uint8_t digest[16];
            md5_finish(digest, &md5);
            if (std::memcmp(info.md5, kNone, 16) != 0 && std::memcmp(info.md5, digest, 16) != 0)
                return fail(DECODE_MD5_MISMATCH, false, stream_offset());
        }
        finished = true;
        return DECODE_OK;
    }

    // Decodes the next frame in order on this thread into frame_samples.
    // Returns DECODE_OK with *count 0 at the end of the stream.
    int32_t next_serial(uint32_t* count) {
        *count = 0;
        while (end - pos < kMaxFrameHeaderBytes && fill(false)) {
        }
        if (pos == end) {
            if (std::ferror(input)) return fail(DECODE_READ_ERROR, false, stream_offset());
            return finish();
        }
        FlacFrameInfo f;
        int32_t status;
        for (;;) {
            status = parse_frame_header(window.data() + pos, end - pos, header.info, &f);
            if (status != DECODE_TRUNCATED || !fill(false)) break;
        }
        if (status == DECODE_TRUNCATED && std::ferror(input))
            return fail(DECODE_READ_ERROR, true, stream_offset());
        if (status != DECODE_OK) return fail(status, true, stream_offset());
        if (!in_sequence(f)) return fail(DECODE_FRAME_ORDER, true, stream_offset());
        size_t length = 0;
        for (;;) {
            status = decode_frame_body(frame_decoder.get(), window.data() + pos, end - pos, f,
                                       frame_samples.data(), &length);
            if (status != DECODE_TRUNCATED || !fill(true)) break;
        }
        if (status == DECODE_TRUNCATED && std::ferror(input))
            return fail(DECODE_READ_ERROR, true, stream_offset());
        if (status != DECODE_OK) return fail(status, true, stream_offset());
        if (header.info.max_frame_size != 0 && length > header.info.max_frame_size)
            return fail(DECODE_FRAME_MISMATCH, true, stream_offset());
        if (header.info.total_samples != 0 && samples + f.block_size > header.info.total_samples)
            return fail(DECODE_SAMPLE_COUNT, true, stream_offset());
        pos += length;
        accept(f, frame_samples.data());
        *count = f.block_size;
        return DECODE_OK;
    }

    // ---- Batches on the workers ----

    // Takes the frames of the batch in flight one at a time, under the
    // lock: a batch is handed out only while it is the job, and is done
    // only once every frame taken from it has been decoded, so no worker
    // ever touches a batch the caller has taken back.
    void worker_loop(size_t index) {
        FlacFrameDecoder* decoder = worker_decoders[index].get();
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work_ready.wait(lock,
                            [this] { return stopping || (job && job_next < job->frames.size()); });
            if (stopping) return;
            Batch* batch = job;
            FrameSlot& slot = batch->frames[job_next++];
            lock.unlock();
            // The frame may run past the next located start, when that was
            // a sync code inside it: the caller then sees the lengths differ.
            slot.status = decode_frame_body(
                decoder, batch->bytes.data() + slot.start, batch->bytes.size() - slot.start,
                slot.info, batch->samples.get() + slot.sample_offset, &slot.decoded_length);
            lock.lock();
            if (--job_remaining == 0) {
                job = nullptr;
                work_done.notify_all();
            }
        }
    }

    bool start_workers() {
        const size_t n = static_cast<size_t>(options.threads);
        for (size_t i = 0; i < n; i++) {
            FlacFrameDecoderPtr d = flac_frame_decoder_new(header.info);
            if (!d) return false;
            worker_decoders.push_back(std::move(d));
        }
        try {
            for (size_t i = 0; i < n; i++) workers.emplace_back([this, i] { worker_loop(i); });
        } catch (...) {
            return !workers.empty();
        }
        return true;
    }

    // The next frame start after `from` in the window that parses as the
    // frame numbered `number_after`; `end` when none does.
    size_t find_next(size_t from, bool variable_frames, uint64_t number_after) const {
        const uint8_t* base = window.data();
        size_t p = from;
        while (p + 1 < end) {
            const void* hit = std::memchr(base + p, 0xFF, end - p - 1);
            if (!hit) return end;
            p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
            if (frame_sync_at(base + p, end - p) && ((base[p + 1] & 1) != 0) == variable_frames) {
                FlacFrameInfo g;
                if (parse_frame_header(base + p, end - p, header.info, &g) == DECODE_OK &&
                    g.number == number_after)
                    return p;
            }
            p++;
        }
        return end;
    }

    // Locates a batch of frames from the window's read position on, after
    // the frames the current batch still holds, and copies their bytes
    // into `batch`. Leaves it empty when the next frame is one for the
    // serial path: the first of the stream, one whose header or number
    // fails, or one whose end the window does not reach.
    void locate(Batch* batch) {
        batch->frames.clear();
        batch->next = 0;
        if (!strategy_known) return;
        const size_t max_frames = 16 * worker_decoders.size();
        const size_t max_bytes = kWindowBytes / 4;
        if (end - pos < max_bytes + kMaxFrameHeaderBytes) fill(false);
        uint64_t frame_number = frames;
        uint64_t sample_number = samples;
        if (current) {
            for (size_t i = current->next; i < current->frames.size(); i++) {
                frame_number++;
                sample_number += current->frames[i].info.block_size;
            }
        }
        const uint64_t total = header.info.total_samples;
        size_t p = pos;
        size_t values = 0;
        while (batch->frames.size() < max_frames && p - pos < max_bytes) {
            FlacFrameInfo f;
            if (parse_frame_header(window.data() + p, end - p, header.info, &f) != DECODE_OK ||
                f.variable_block_size != variable ||
                f.number != (variable ? sample_number : frame_number))
                break;
            if (total != 0 && sample_number + f.block_size > total) break;
            const uint64_t after = variable ? sample_number + f.block_size : frame_number + 1;
            const size_t next = find_next(p + f.header_bytes, variable, after);
            if (next == end && !eof) break;  // its end may lie beyond the window
            FrameSlot slot;
            slot.start = p - pos;
            slot.length = next - p;
            slot.info = f;
            slot.sample_offset = values;
            values += size_t(f.block_size) * f.channels;
            batch->frames.push_back(slot);
            frame_number++;
            sample_number += f.block_size;
            p = next;
            if (p == end) break;
        }
        if (batch->frames.empty()) return;
        batch->offset = window_offset + pos;
        batch->bytes.assign(window.begin() + static_cast<std::ptrdiff_t>(pos),
                            window.begin() + static_cast<std::ptrdiff_t>(p));
        if (batch->samples_capacity < values) {
            batch->samples.reset(new int32_t[values]);
            batch->samples_capacity = values;
        }
        pos = p;
    }

    void launch(Batch* batch) {
        std::lock_guard<std::mutex> lock(mutex);
        job = batch;
        job_next = 0;
        job_remaining = batch->frames.size();
        work_ready.notify_all();
    }

    void wait_for_workers() {
        std::unique_lock<std::mutex> lock(mutex);
        work_done.wait(lock, [this] { return job == nullptr; });
    }

    // Drops the batches and puts the read position back at stream offset
    // `offset`, which the window still holds (fill() keeps the bytes of the
    // current batch).
    void rewind_to(uint64_t offset) {
        if (in_flight) {
            wait_for_workers();
            in_flight->frames.clear();
            in_flight = nullptr;
        }
        current->frames.clear();
        current = nullptr;
        pos = static_cast<size_t>(offset - window_offset);
    }

    // The next frame through the batches; where they cannot serve it, the
    // next frame in order on this thread.
    int32_t next_parallel(const int32_t** data, uint32_t* count) {
        for (;;) {
            if (current && current->next < current->frames.size()) {
                FrameSlot& slot = current->frames[current->next];
                const bool chained = slot.status == DECODE_OK &&
                                     slot.decoded_length == slot.length &&
                                     (header.info.max_frame_size == 0 ||
                                      slot.decoded_length <= header.info.max_frame_size);
                if (!chained) {
                    rewind_to(current->offset + slot.start);
                    *data = frame_samples.data();
                    return next_serial(count);
                }
                current->next++;
                const int32_t* frame_data = current->samples.get() + slot.sample_offset;
                accept(slot.info, frame_data);
                *data = frame_data;
                *count = slot.info.block_size;
                return DECODE_OK;
            }
            // The current batch is used up: the one in flight takes its
            // place, and the workers start on the one after.
            current = nullptr;
            if (in_flight) {
                wait_for_workers();
                current = in_flight;
                in_flight = nullptr;
            }
            Batch* spare = current == &batches[0] ? &batches[1] : &batches[0];
            locate(spare);
            if (!spare->frames.empty()) {
                in_flight = spare;
                launch(spare);
            }
            if (!current && !in_flight) {
                *data = frame_samples.data();
                return next_serial(count);
            }
        }
    }
};

void FlacDecoderDeleter::operator()(FlacDecoder* decoder) const {
    delete decoder;
}

FlacDecoderPtr flac_decoder_open(std::FILE* input, const FlacDecoderOptions& options,
                                 DecodeError* error) {
    DecodeError local;
    DecodeError* err = error ? error : &local;
    *err = DecodeError{};
    if (!input || options.threads < 1) {
        err->status = DECODE_BAD_ARGUMENT;
        return nullptr;
    }
    FlacDecoderPtr d(new (std::nothrow) FlacDecoder);
    if (!d) {
        err->status = DECODE_NO_MEMORY;
        return nullptr;
    }
    d->input = input;
    d->options = options;
    FileSource src{input};
    if (read_stream_header(src, &d->header, err) != DECODE_OK) return nullptr;
    d->window_offset = d->header.audio_offset;
    d->frame_decoder = flac_frame_decoder_new(d->header.info);
    if (d->header.info.channels > 8 || !d->frame_decoder) {
        err->status = d->frame_decoder ? DECODE_BAD_STREAMINFO : DECODE_NO_MEMORY;
        err->offset = d->header.audio_offset;
        return nullptr;
    }
    try {
        d->window.resize(options.threads > 1 ? kWindowBytes : kSerialWindowBytes);
        d->frame_samples.resize(size_t(d->header.info.max_block_size) * d->header.info.channels);
    } catch (const std::bad_alloc&) {
        err->status = DECODE_NO_MEMORY;
        return nullptr;
    }
    md5_begin(&d->md5);
    if (options.threads > 1 && !d->start_workers()) {
        err->status = DECODE_NO_MEMORY;
        return nullptr;
    }
    return d;
}

const FlacStreamHeader& flac_decoder_header(const FlacDecoder* decoder) {
    return decoder->header;
}

int32_t flac_decoder_next(FlacDecoder* decoder, const int32_t** samples, uint32_t* count) {
    if (!decoder || !samples || !count) return DECODE_BAD_ARGUMENT;
    *samples = decoder->frame_samples.data();
    *count = 0;
    if (decoder->error.status != DECODE_OK) return decoder->error.status;
    if (decoder->finished) return DECODE_OK;
    try {
        if (decoder->workers.empty()) return decoder->next_serial(count);
        return decoder->next_parallel(samples, count);
    } catch (const std::bad_alloc&) {
        *count = 0;
        return decoder->fail(DECODE_NO_MEMORY, false, decoder->stream_offset());
    }
}

uint64_t flac_decoder_frames(const FlacDecoder* decoder) {
    return decoder->frames;
}

uint64_t flac_decoder_samples(const FlacDecoder* decoder) {
    return decoder->samples;
}

const DecodeError& flac_decoder_error(const FlacDecoder* decoder) {
    return decoder->error;
}

}  // namespace tavol
