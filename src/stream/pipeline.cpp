#include "stream/pipeline.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace tavol {
namespace {

// Where more workers stop paying. Levels up to 8 reach the floor of the
// stream (reading it and its MD5) with about 4 workers; the slowest levels
// still gained from every core of a 15-core machine, and past 16 workers
// the ring of blocks in flight grows for little.
constexpr int kDefaultMaxThreads = 16;

// About this many interleaved values go to a worker at once (16384 samples
// of each of two channels), so that the hand-overs between threads stay few
// even for short blocks, while the slots of a many-channel stream take no
// more memory than a stereo one's.
constexpr int64_t kSlotValues = 32768;

// The blocks of a stream of known length, the last one short or not.
uint64_t block_count(uint32_t total_samples, int32_t block_size) {
    const uint64_t size = static_cast<uint64_t>(block_size);
    return (static_cast<uint64_t>(total_samples) + size - 1) / size;
}

// The encoder's entries for each kind of sample.
int encode_entry(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    return encode_block(ctx, out, samples);
}
int encode_entry(EncoderContext* ctx, uint8_t* out, const int32_t* samples) {
    return encode_block_s32(ctx, out, samples);
}
void add_audio(EncoderContext* ctx, const int16_t* samples, int32_t n) {
    encoder_add_audio(ctx, samples, n);
}
void add_audio(EncoderContext* ctx, const int32_t* samples, int32_t n) {
    encoder_add_audio_s32(ctx, samples, n);
}

// The plain loop: encode a block, hand it on, read the next one, asking for
// as many samples as the last read gave.
template <typename Sample>
EncodeLoopResult encode_serial(EncoderContext* ctx, WavReader* reader, int first_read,
                               LoopBuffersOf<Sample> buffers, bool output_failed,
                               const BlockSink& sink, const EncodeLoopHooksOf<Sample>& hooks) {
    EncoderParams& p = ctx->params;
    EncodeLoopResult result;
    bool stopped = output_failed;
    int n = first_read;
    while (n > 0 && !stopped) {
        p.block_size = n;
        const int r = encode_entry(ctx, buffers.frames, buffers.samples);
        if (r < 0) {
            // Going on would leave a hole in the stream.
            result.encode_failed = true;
            break;
        }
        if (r > 0) stopped = !sink(buffers.frames, static_cast<size_t>(r), p.block_size);
        n = hooks.read(reader, buffers.samples, p.block_size);
    }
    result.read_failed = n < 0;
    return result;
}

// A few consecutive blocks on their way through the pipeline: filled by the
// reader, encoded by one worker, taken into the MD5 and written in stream
// order, then refilled.
template <typename Sample>
struct Slot {
    std::unique_ptr<Sample[]> samples;   // blocks_per_slot full blocks, interleaved
    std::unique_ptr<uint8_t[]> frames;   // each block's frames right after the last's
    std::unique_ptr<int32_t[]> sizes;    // samples per channel of each block
    std::unique_ptr<int32_t[]> results;  // bytes of each block's frames, or -1
    int32_t count = 0;                   // blocks held
    bool encoded = false;
};

// The reader ends the stream with this when a block would not stand where
// the one-thread loop puts it (a full block after a short one, when frames
// are numbered by their first sample).
constexpr int kUnplaceable = -2;

using WorkerPtr = std::unique_ptr<EncoderWorker, void (*)(EncoderWorker*)>;

template <typename Sample>
struct Pipeline {
    EncoderContext* ctx;
    WavReader* reader;
    const EncodeLoopHooksOf<Sample>* hooks;
    const Sample* first_samples;  // the first block, read by the caller
    int32_t first_read;
    int32_t block_size;
    size_t channels;
    size_t block_values;  // interleaved values of one full block
    int32_t per_slot;     // blocks per slot
    uint64_t slot_count;
    std::vector<Slot<Sample>> slots;
    std::vector<WorkerPtr> workers;

    std::mutex mutex;
    std::condition_variable reader_cv;  // a slot was released, or reading must stop
    std::condition_variable worker_cv;  // a slot was filled, or the run ends
    std::condition_variable writer_cv;  // a slot was encoded, the reader or the MD5 ended
    std::condition_variable hasher_cv;  // a slot was encoded, or the reader ended
    // Guarded by `mutex`. Slot k holds chunk numbers k, k + slot_count, ...
    uint64_t filled = 0;   // chunks the reader has handed over
    uint64_t claimed = 0;  // chunks the workers have taken
    uint64_t written = 0;  // chunks the writer is done with
    uint64_t hashed = 0;   // chunks the MD5 has taken in
    bool hashing_done = false;
    // No read of a block past this one; written under `mutex`, read by the
    // reader before every block without it.
    std::atomic<int64_t> last_read{std::numeric_limits<int64_t>::max()};
    bool reader_done = false;
    int64_t end_block = -1;  // the block whose read ended the stream; -1 when stopped
    int end_status = 0;      // that read's result: 0, -1 or kUnplaceable
    bool shutdown = false;

    Slot<Sample>& slot(uint64_t chunk) { return slots[static_cast<size_t>(chunk % slot_count)]; }
    // True when `chunk` may go into its slot: both the writer and the MD5
    // are done with the chunk it held before.
    bool slot_free(uint64_t chunk) const { return chunk - std::min(written, hashed) < slot_count; }
};

template <typename Sample>
void run_reader(Pipeline<Sample>* pl) {
    const bool numbered_by_sample = pl->ctx->params.variable_block_size != 0;
    int32_t request = pl->block_size;
    bool short_seen = false;
    int64_t block = 0;  // the block the next read delivers
    for (uint64_t chunk = 0;; chunk++) {
        Slot<Sample>& s = pl->slot(chunk);
        {
            std::unique_lock lock(pl->mutex);
            pl->reader_cv.wait(lock, [&] { return block > pl->last_read || pl->slot_free(chunk); });
            if (block > pl->last_read) {
                pl->reader_done = true;
                pl->writer_cv.notify_one();
                pl->hasher_cv.notify_one();
                return;
            }
        }
        int32_t count = 0;
        bool ended = false;
        bool stopped = false;
        int status = 0;
        while (count < pl->per_slot) {
            stopped = block > pl->last_read.load();
            if (stopped) break;
            Sample* into = s.samples.get() + static_cast<size_t>(count) * pl->block_values;
            int n = pl->first_read;
            if (block == 0) {
                std::memcpy(into, pl->first_samples,
                            static_cast<size_t>(n) * pl->channels * sizeof(Sample));
            } else {
                n = pl->hooks->read(pl->reader, into, request);
            }
            if (n <= 0 || (short_seen && numbered_by_sample)) {
                ended = true;
                status = n <= 0 ? n : kUnplaceable;
                break;
            }
            if (n < pl->block_size) short_seen = true;
            s.sizes[static_cast<size_t>(count++)] = n;
            request = n;
            block++;
        }
        {
            std::lock_guard lock(pl->mutex);
            s.count = count;
            s.encoded = false;
            if (count > 0) pl->filled = chunk + 1;
            if (ended) {
                pl->end_block = block;
                pl->end_status = status;
            }
            if (ended || stopped) pl->reader_done = true;
        }
        if (ended || stopped) {
            pl->worker_cv.notify_all();
            pl->writer_cv.notify_one();
            pl->hasher_cv.notify_one();
            return;
        }
        pl->worker_cv.notify_one();
    }
}

template <typename Sample>
void run_worker(Pipeline<Sample>* pl, EncoderWorker* worker) {
    for (;;) {
        uint64_t chunk;
        {
            std::unique_lock lock(pl->mutex);
            pl->worker_cv.wait(
                lock, [&] { return pl->shutdown || pl->claimed < pl->filled || pl->reader_done; });
            if (pl->shutdown || pl->claimed == pl->filled) return;
            chunk = pl->claimed++;
        }
        Slot<Sample>& s = pl->slot(chunk);
        // Every chunk but the last is full, so a chunk's first block is known.
        const uint64_t first = chunk * static_cast<uint64_t>(pl->per_slot);
        size_t offset = 0;
        for (int32_t j = 0; j < s.count; j++) {
            const int r = pl->hooks->encode_at(
                pl->ctx, worker, s.frames.get() + offset,
                s.samples.get() + static_cast<size_t>(j) * pl->block_values, s.sizes[j],
                static_cast<uint32_t>(first + static_cast<uint64_t>(j)));
            s.results[j] = r;
            // The writer stops at the first failure; nothing after it is used.
            if (r < 0) break;
            offset += static_cast<size_t>(r);
        }
        bool wake_writer;
        bool wake_hasher;
        {
            std::lock_guard lock(pl->mutex);
            s.encoded = true;
            // The writer and the MD5 each wait for the oldest chunk they have
            // not taken; a chunk done ahead of it is found when they get there,
            // and waking them for it would only cost a switch of threads.
            wake_writer = chunk == pl->written;
            wake_hasher = chunk == pl->hashed;
        }
        if (wake_writer) pl->writer_cv.notify_one();
        if (wake_hasher) pl->hasher_cv.notify_one();
    }
}

// Feeds the MD5 with the blocks in stream order as soon as they are
// encoded, up to the first that failed, on a thread of its own: beside the
// reader it is the slowest step of fast levels.
template <typename Sample>
void run_hasher(Pipeline<Sample>* pl) {
    const auto finish = [pl] {
        {
            std::lock_guard lock(pl->mutex);
            pl->hashing_done = true;
        }
        pl->writer_cv.notify_one();
    };
    for (uint64_t chunk = 0;; chunk++) {
        Slot<Sample>& s = pl->slot(chunk);
        {
            std::unique_lock lock(pl->mutex);
            pl->hasher_cv.wait(lock, [&] {
                return pl->shutdown || (chunk < pl->filled && s.encoded) ||
                       (pl->reader_done && chunk >= pl->filled);
            });
            if (pl->shutdown || chunk >= pl->filled) break;
        }
        bool failed = false;
        for (int32_t j = 0; j < s.count && !failed; j++) {
            failed = s.results[j] < 0;
            if (!failed)
                add_audio(pl->ctx, s.samples.get() + static_cast<size_t>(j) * pl->block_values,
                          s.sizes[j]);
        }
        if (failed) break;
        bool freed;
        {
            std::lock_guard lock(pl->mutex);
            // A slot is free again once both the writer and the MD5 are past it.
            freed = chunk < pl->written;
            pl->hashed = chunk + 1;
        }
        if (freed) pl->reader_cv.notify_one();
    }
    finish();
}

// Takes the encoded chunks in stream order to the sink, and stops where the
// loop on one thread stops.
template <typename Sample>
EncodeLoopResult run_writer(Pipeline<Sample>* pl, const BlockSink& sink, int32_t* last_size) {
    EncodeLoopResult result;
    const auto stop_reading_after = [pl](int64_t block) {
        std::lock_guard lock(pl->mutex);
        pl->last_read = block;
        pl->reader_cv.notify_one();
    };
    // The stream's MD5 is whole once the MD5 thread has come to the same end.
    const auto wait_for_hashing = [pl] {
        std::unique_lock lock(pl->mutex);
        pl->writer_cv.wait(lock, [pl] { return pl->hashing_done; });
    };
    for (uint64_t chunk = 0;; chunk++) {
        Slot<Sample>& s = pl->slot(chunk);
        {
            std::unique_lock lock(pl->mutex);
            pl->writer_cv.wait(lock, [&] {
                return (chunk < pl->filled && s.encoded) ||
                       (pl->reader_done && chunk >= pl->filled);
            });
            if (chunk >= pl->filled) {
                result.read_failed = pl->end_status == -1;
                result.encode_failed = pl->end_status == kUnplaceable;
                lock.unlock();
                wait_for_hashing();
                return result;
            }
        }
        const int64_t first = static_cast<int64_t>(chunk) * pl->per_slot;
        size_t offset = 0;
        for (int32_t j = 0; j < s.count; j++) {
            const int r = s.results[j];
            const int32_t n = s.sizes[j];
            *last_size = n;
            if (r < 0) {
                stop_reading_after(-1);
                result.encode_failed = true;
                wait_for_hashing();
                return result;
            }
            if (r > 0 && !sink(s.frames.get() + offset, static_cast<size_t>(r), n)) {
                // The loop on one thread makes one more read before it stops,
                // and reports that read's failure. The MD5 no longer matters:
                // a failed output gets no header rewrite.
                const int64_t next = first + j + 1;
                stop_reading_after(next);
                std::unique_lock lock(pl->mutex);
                pl->writer_cv.wait(lock, [pl] { return pl->reader_done; });
                result.read_failed = pl->end_block == next && pl->end_status == -1;
                return result;
            }
            offset += static_cast<size_t>(r);
        }
        bool freed;
        {
            std::lock_guard lock(pl->mutex);
            freed = chunk < pl->hashed;
            pl->written = chunk + 1;
        }
        if (freed) pl->reader_cv.notify_one();
    }
}

// Allocates the slots and the workers' records; false when memory runs out.
template <typename Sample>
bool prepare(Pipeline<Sample>* pl, int threads) {
    const size_t frame_room = static_cast<size_t>(pl->ctx->max_frame_size);
    const size_t per_slot = static_cast<size_t>(pl->per_slot);
    try {
        pl->slots.resize(static_cast<size_t>(pl->slot_count));
        pl->workers.reserve(static_cast<size_t>(threads));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (Slot<Sample>& s : pl->slots) {
        s.samples.reset(new (std::nothrow) Sample[per_slot * pl->block_values]);
        s.frames.reset(new (std::nothrow) uint8_t[per_slot * frame_room]);
        s.sizes.reset(new (std::nothrow) int32_t[per_slot]);
        s.results.reset(new (std::nothrow) int32_t[per_slot]);
        if (!s.samples || !s.frames || !s.sizes || !s.results) return false;
    }
    for (int i = 0; i < threads; i++) {
        WorkerPtr w(encoder_worker_new(pl->ctx), encoder_worker_free);
        if (!w) return false;
        pl->workers.push_back(std::move(w));
    }
    return true;
}

// Joins every thread it started, on every path out.
template <typename Sample>
struct Threads {
    Pipeline<Sample>* pl;
    std::vector<std::thread> running;
    ~Threads() {
        {
            std::lock_guard lock(pl->mutex);
            pl->shutdown = true;
            pl->last_read = -1;
        }
        pl->reader_cv.notify_all();
        pl->worker_cv.notify_all();
        pl->hasher_cv.notify_all();
        for (std::thread& t : running) t.join();
    }
};

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

template <typename Sample>
EncodeLoopResult encode_stream_of(EncoderContext* ctx, WavReader* reader, int threads,
                                  int first_read, LoopBuffersOf<Sample> buffers, bool output_failed,
                                  const BlockSink& sink, const EncodeLoopHooksOf<Sample>& hooks) {
    if (threads <= 1 || first_read <= 0 || output_failed)
        return encode_serial(ctx, reader, first_read, buffers, output_failed, sink, hooks);

    Pipeline<Sample> pl{};
    pl.ctx = ctx;
    pl.reader = reader;
    pl.hooks = &hooks;
    pl.first_samples = buffers.samples;
    pl.first_read = first_read;
    pl.block_size = ctx->params.block_size;
    pl.channels = static_cast<size_t>(ctx->channels);
    pl.block_values = pl.channels * static_cast<size_t>(pl.block_size);
    pl.per_slot =
        hooks.blocks_per_slot > 0
            ? hooks.blocks_per_slot
            : std::max<int32_t>(
                  1, static_cast<int32_t>(kSlotValues / static_cast<int64_t>(pl.block_values)));
    if (hooks.blocks_per_slot <= 0 && ctx->total_samples != 0) {
        // A short stream is spread over every worker.
        const uint64_t share =
            block_count(ctx->total_samples, pl.block_size) / (2 * static_cast<uint64_t>(threads));
        pl.per_slot = static_cast<int32_t>(
            std::clamp<uint64_t>(share, 1, static_cast<uint64_t>(pl.per_slot)));
    }
    // Enough slots that every worker has one to encode while the reader
    // fills the next one and the writer empties the oldest, and one to
    // spare; more only cost memory.
    pl.slot_count = static_cast<uint64_t>(threads) + 3;
    if (!prepare(&pl, threads)) {
        // Fewer threads give the same bytes.
        pl.slots.clear();
        pl.workers.clear();
        return encode_serial(ctx, reader, first_read, buffers, false, sink, hooks);
    }

    EncodeLoopResult result;
    int32_t last_size = pl.block_size;
    bool reading = false;
    {
        Threads<Sample> started{&pl, {}};
        try {
            started.running.reserve(pl.workers.size() + 2);
            for (WorkerPtr& w : pl.workers)
                started.running.emplace_back(run_worker<Sample>, &pl, w.get());
        } catch (const std::exception&) {
            // Whatever workers started share the blocks between them.
        }
        if (!started.running.empty() && started.running.capacity() >= started.running.size() + 2) {
            try {
                started.running.emplace_back(run_hasher<Sample>, &pl);
                started.running.emplace_back(run_reader<Sample>, &pl);
                reading = true;
            } catch (const std::exception&) {
                // A thread's start needs memory too; the loop then runs on
                // this thread alone.
            }
        }
        if (reading) result = run_writer(&pl, sink, &last_size);
    }
    // Only now that every thread has ended may the context change again.
    if (reading) {
        ctx->params.block_size = last_size;
        return result;
    }
    // No thread could start, and nothing more was read.
    return encode_serial(ctx, reader, first_read, buffers, false, sink, hooks);
}

}  // namespace

EncodeLoopResult encode_stream(EncoderContext* ctx, WavReader* reader, int threads, int first_read,
                               LoopBuffers buffers, bool output_failed, const BlockSink& sink,
                               const EncodeLoopHooks& hooks) {
    return encode_stream_of(ctx, reader, threads, first_read, buffers, output_failed, sink, hooks);
}

EncodeLoopResult encode_stream(EncoderContext* ctx, WavReader* reader, int threads, int first_read,
                               WideLoopBuffers buffers, bool output_failed, const BlockSink& sink,
                               const WideEncodeLoopHooks& hooks) {
    return encode_stream_of(ctx, reader, threads, first_read, buffers, output_failed, sink, hooks);
}

int thread_count(int setting, uint32_t total_samples, int32_t block_size) {
    int threads = setting > 0 ? setting : std::min(available_cpus(), kDefaultMaxThreads);
    if (total_samples != 0 && block_size > 0) {
        threads = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads),
                                                      block_count(total_samples, block_size)));
    }
    return std::max(1, threads);
}

}  // namespace tavol
