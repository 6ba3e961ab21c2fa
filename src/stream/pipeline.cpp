#include "stream/pipeline.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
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
uint64_t block_count(uint64_t total_samples, int32_t block_size) {
    const uint64_t size = static_cast<uint64_t>(block_size);
    return (total_samples + size - 1) / size;
}

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A few consecutive blocks on their way through the pipeline: filled by the
// caller, encoded by one worker, taken into the MD5 and handed to the sink in
// stream order, then filled again.
struct Slot {
    // blocks_per_slot full blocks, interleaved, as int16_t or int32_t
    std::unique_ptr<int16_t[]> samples;
    std::unique_ptr<int32_t[]> wide_samples;
    std::unique_ptr<uint8_t[]> frames;   // each block's frames right after the last's
    std::unique_ptr<int32_t[]> sizes;    // samples per channel of each block
    std::unique_ptr<int32_t[]> results;  // bytes of each block's frames, or -1
    int32_t count = 0;                   // blocks held
    bool encoded = false;
};

using WorkerPtr = std::unique_ptr<EncoderWorker, void (*)(EncoderWorker*)>;

}  // namespace

struct Pipeline {
    EncoderContext* ctx;
    const BlockSink* sink;
    PipelineHooks hooks;
    bool wide;
    int32_t block_size;
    size_t block_values;  // interleaved values of one full block
    int32_t per_slot;     // blocks per slot
    uint64_t slot_count;
    std::vector<Slot> slots;
    std::vector<WorkerPtr> workers;
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    std::condition_variable worker_cv;  // a slot was filled, or the run ends
    std::condition_variable writer_cv;  // a slot was encoded, or the input ended
    std::condition_variable hasher_cv;  // a slot was encoded, or the input ended
    std::condition_variable caller_cv;  // a slot is free again, or the writer or MD5 ended
    // Guarded by `mutex`. Slot k holds chunk numbers k, k + slot_count, ...
    uint64_t filled = 0;  // chunks handed to the workers
    uint64_t filled_blocks = 0;
    uint64_t claimed = 0;  // chunks the workers have taken
    uint64_t encoded_blocks = 0;
    uint64_t hashed = 0;  // chunks the MD5 has taken in
    uint64_t hashed_blocks = 0;
    uint64_t written = 0;  // chunks the writer is done with
    uint64_t written_blocks = 0;
    bool input_done = false;
    bool hashing_done = false;
    bool writing_done = false;
    bool encode_failed = false;
    bool output_failed = false;
    bool shutdown = false;
    bool caller_waits = false;

    // The caller's own, read by no other thread.
    bool have_slot = false;  // the slot of chunk `filled` is being filled
    int32_t fill_count = 0;  // blocks in it
    bool finished = false;

    Slot& slot(uint64_t chunk) { return slots[static_cast<size_t>(chunk % slot_count)]; }
    // With `mutex` held.
    bool stopped() const { return encode_failed || output_failed; }
};

namespace {

void run_worker(Pipeline* pl, EncoderWorker* worker) {
    for (;;) {
        uint64_t chunk;
        {
            std::unique_lock lock(pl->mutex);
            pl->worker_cv.wait(
                lock, [&] { return pl->shutdown || pl->claimed < pl->filled || pl->input_done; });
            if (pl->shutdown || pl->claimed == pl->filled) return;
            chunk = pl->claimed++;
        }
        Slot& s = pl->slot(chunk);
        // Every chunk but the last is full, so a chunk's first block is known.
        const uint64_t first = chunk * static_cast<uint64_t>(pl->per_slot);
        size_t offset = 0;
        for (int32_t j = 0; j < s.count; j++) {
            const size_t at = static_cast<size_t>(j) * pl->block_values;
            const uint32_t index = static_cast<uint32_t>(first + static_cast<uint64_t>(j));
            uint8_t* out = s.frames.get() + offset;
            int r = pl->wide ? pl->hooks.encode_at_s32(pl->ctx, worker, out,
                                                       s.wide_samples.get() + at, s.sizes[j], index)
                             : pl->hooks.encode_at(pl->ctx, worker, out, s.samples.get() + at,
                                                   s.sizes[j], index);
            if (r > 0 && pl->wide && pl->hooks.check_s32 &&
                !pl->hooks.check_s32(out, static_cast<size_t>(r), s.wide_samples.get() + at,
                                     s.sizes[j], index))
                r = -1;
            if (r > 0 && !pl->wide && pl->hooks.check &&
                !pl->hooks.check(out, static_cast<size_t>(r), s.samples.get() + at, s.sizes[j],
                                 index))
                r = -1;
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
            pl->encoded_blocks += static_cast<uint64_t>(s.count);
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
// caller's copying it is the slowest step of fast levels.
void run_hasher(Pipeline* pl) {
    for (uint64_t chunk = 0;; chunk++) {
        Slot& s = pl->slot(chunk);
        {
            std::unique_lock lock(pl->mutex);
            pl->hasher_cv.wait(lock, [&] {
                return pl->shutdown || (chunk < pl->filled && s.encoded) ||
                       (pl->input_done && chunk >= pl->filled);
            });
            if (pl->shutdown || chunk >= pl->filled) break;
        }
        bool failed = false;
        for (int32_t j = 0; j < s.count && !failed; j++) {
            failed = s.results[j] < 0;
            const size_t at = static_cast<size_t>(j) * pl->block_values;
            if (failed) break;
            if (pl->wide)
                encoder_add_audio_s32(pl->ctx, s.wide_samples.get() + at, s.sizes[j]);
            else
                encoder_add_audio(pl->ctx, s.samples.get() + at, s.sizes[j]);
        }
        if (failed) break;
        bool wake;
        {
            std::lock_guard lock(pl->mutex);
            pl->hashed = chunk + 1;
            pl->hashed_blocks += static_cast<uint64_t>(s.count);
            wake = pl->caller_waits;
        }
        if (wake) pl->caller_cv.notify_one();
    }
    {
        std::lock_guard lock(pl->mutex);
        pl->hashing_done = true;
    }
    pl->caller_cv.notify_one();
}

// Hands the encoded chunks to the sink in stream order, up to the first
// block that failed or whose output failed, on a thread of its own, so that
// the output keeps up while the caller waits for its input.
void run_writer(Pipeline* pl) {
    for (uint64_t chunk = 0;; chunk++) {
        Slot& s = pl->slot(chunk);
        {
            std::unique_lock lock(pl->mutex);
            pl->writer_cv.wait(lock, [&] {
                return pl->shutdown || (chunk < pl->filled && s.encoded) ||
                       (pl->input_done && chunk >= pl->filled);
            });
            if (pl->shutdown || chunk >= pl->filled) break;
        }
        size_t offset = 0;
        uint64_t blocks = 0;
        bool encode_failed = false;
        bool output_failed = false;
        for (int32_t j = 0; j < s.count && !encode_failed && !output_failed; j++) {
            const int r = s.results[j];
            if (r < 0) {
                encode_failed = true;
            } else if (r > 0 &&
                       !(*pl->sink)(s.frames.get() + offset, static_cast<size_t>(r), s.sizes[j])) {
                output_failed = true;
            } else {
                blocks++;
                offset += static_cast<size_t>(r);
            }
        }
        bool wake;
        {
            std::lock_guard lock(pl->mutex);
            pl->written = chunk + 1;
            pl->written_blocks += blocks;
            pl->encode_failed = encode_failed;
            pl->output_failed = output_failed;
            wake = pl->caller_waits || encode_failed || output_failed;
        }
        if (wake) pl->caller_cv.notify_one();
        if (encode_failed || output_failed) break;
    }
    {
        std::lock_guard lock(pl->mutex);
        pl->writing_done = true;
    }
    pl->caller_cv.notify_one();
}

// Publishes the slot being filled to the workers.
void publish(Pipeline* pl) {
    Slot& s = pl->slot(pl->filled);
    s.count = pl->fill_count;
    {
        std::lock_guard lock(pl->mutex);
        s.encoded = false;
        pl->filled++;
        pl->filled_blocks += static_cast<uint64_t>(s.count);
    }
    pl->have_slot = false;
    pl->fill_count = 0;
    pl->worker_cv.notify_one();
}

// Ends every thread; the pipeline is only read from here on.
void stop_threads(Pipeline* pl) {
    {
        std::lock_guard lock(pl->mutex);
        pl->input_done = true;
        pl->shutdown = true;
    }
    pl->worker_cv.notify_all();
    pl->writer_cv.notify_all();
    pl->hasher_cv.notify_all();
    for (std::thread& t : pl->threads) t.join();
    pl->threads.clear();
}

// Allocates the slots and the workers' records; false when memory runs out.
bool prepare(Pipeline* pl, int threads) {
    const size_t frame_room = static_cast<size_t>(pl->ctx->max_frame_size);
    const size_t per_slot = static_cast<size_t>(pl->per_slot);
    try {
        pl->slots.resize(static_cast<size_t>(pl->slot_count));
        pl->workers.reserve(static_cast<size_t>(threads));
        pl->threads.reserve(static_cast<size_t>(threads) + 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (Slot& s : pl->slots) {
        if (pl->wide)
            s.wide_samples.reset(new (std::nothrow) int32_t[per_slot * pl->block_values]);
        else
            s.samples.reset(new (std::nothrow) int16_t[per_slot * pl->block_values]);
        s.frames.reset(new (std::nothrow) uint8_t[per_slot * frame_room]);
        s.sizes.reset(new (std::nothrow) int32_t[per_slot]);
        s.results.reset(new (std::nothrow) int32_t[per_slot]);
        if ((!s.samples && !s.wide_samples) || !s.frames || !s.sizes || !s.results) return false;
    }
    for (int i = 0; i < threads; i++) {
        WorkerPtr w(encoder_worker_new(pl->ctx), encoder_worker_free);
        if (!w) return false;
        pl->workers.push_back(std::move(w));
    }
    return true;
}

}  // namespace

Pipeline* pipeline_start(EncoderContext* ctx, int threads, bool wide, const BlockSink* sink,
                         const PipelineHooks& hooks) {
    if (!ctx || !ctx->state || !sink || threads < 1) return nullptr;
    std::unique_ptr<Pipeline> pl(new (std::nothrow) Pipeline());
    if (!pl) return nullptr;
    pl->ctx = ctx;
    pl->sink = sink;
    try {
        pl->hooks = hooks;
    } catch (const std::exception&) {
        return nullptr;
    }
    pl->wide = wide;
    pl->block_size = ctx->params.block_size;
    pl->block_values = static_cast<size_t>(ctx->channels) * static_cast<size_t>(pl->block_size);
    pl->per_slot =
        hooks.blocks_per_slot > 0
            ? hooks.blocks_per_slot
            : std::max<int32_t>(
                  1, static_cast<int32_t>(kSlotValues / static_cast<int64_t>(pl->block_values)));
    if (hooks.blocks_per_slot <= 0 && ctx->total_samples != 0) {
        // A short stream is spread over every worker.
        const uint64_t share =
            block_count(ctx->total_samples, pl->block_size) / (2 * static_cast<uint64_t>(threads));
        pl->per_slot = static_cast<int32_t>(
            std::clamp<uint64_t>(share, 1, static_cast<uint64_t>(pl->per_slot)));
    }
    // Enough slots that every worker has one to encode while the caller
    // fills the next one and writes the oldest, and one to spare; more only
    // cost memory.
    pl->slot_count = static_cast<uint64_t>(threads) + 3;
    if (!prepare(pl.get(), threads)) return nullptr;
    try {
        for (WorkerPtr& w : pl->workers) pl->threads.emplace_back(run_worker, pl.get(), w.get());
        pl->threads.emplace_back(run_hasher, pl.get());
        pl->threads.emplace_back(run_writer, pl.get());
    } catch (const std::exception&) {
        // Fewer workers than asked would still be right, but without the MD5
        // and writer threads nothing is: start none.
        stop_threads(pl.get());
        return nullptr;
    }
    return pl.release();
}

void* pipeline_next_block(Pipeline* pl) {
    if (pl->finished) return nullptr;
    if (!pl->have_slot) {
        // The slot of chunk `filled` is free once both the writer and the
        // MD5 are done with the chunk it held before.
        const uint64_t chunk = pl->filled;
        std::unique_lock lock(pl->mutex);
        pl->caller_waits = true;
        pl->caller_cv.wait(lock, [&] {
            return pl->stopped() || pl->writing_done || pl->hashing_done ||
                   (chunk - pl->written < pl->slot_count && chunk - pl->hashed < pl->slot_count);
        });
        // The MD5 ends only at a failed block, which the writer meets too.
        if (!pl->stopped() && (pl->writing_done || pl->hashing_done) &&
            !(chunk - pl->written < pl->slot_count && chunk - pl->hashed < pl->slot_count))
            pl->caller_cv.wait(lock, [&] { return pl->stopped() || pl->writing_done; });
        pl->caller_waits = false;
        if (pl->stopped() || chunk - pl->written >= pl->slot_count ||
            chunk - pl->hashed >= pl->slot_count)
            return nullptr;
        pl->have_slot = true;
    } else {
        std::lock_guard lock(pl->mutex);
        if (pl->stopped()) return nullptr;
    }
    Slot& s = pl->slot(pl->filled);
    const size_t at = static_cast<size_t>(pl->fill_count) * pl->block_values;
    if (pl->wide) return s.wide_samples.get() + at;
    return s.samples.get() + at;
}

void pipeline_block_filled(Pipeline* pl, int32_t n) {
    if (!pl->have_slot) return;
    Slot& s = pl->slot(pl->filled);
    s.sizes[static_cast<size_t>(pl->fill_count++)] = n;
    if (pl->fill_count == pl->per_slot || n < pl->block_size) publish(pl);
}

void pipeline_finish(Pipeline* pl) {
    if (pl->finished) return;
    pl->finished = true;
    if (pl->have_slot && pl->fill_count > 0) publish(pl);
    pl->have_slot = false;
    {
        std::unique_lock lock(pl->mutex);
        pl->input_done = true;
        pl->worker_cv.notify_all();
        pl->writer_cv.notify_one();
        pl->hasher_cv.notify_one();
        pl->caller_waits = true;
        pl->caller_cv.wait(lock, [pl] { return pl->writing_done; });
        // A failed output leaves the MD5 to no one; otherwise it must hold the
        // same blocks as the output.
        if (!pl->output_failed) pl->caller_cv.wait(lock, [pl] { return pl->hashing_done; });
        pl->caller_waits = false;
    }
    stop_threads(pl);
}

bool pipeline_encode_failed(const Pipeline* pl) {
    std::lock_guard lock(pl->mutex);
    return pl->encode_failed;
}

bool pipeline_output_failed(const Pipeline* pl) {
    std::lock_guard lock(pl->mutex);
    return pl->output_failed;
}

PipelineCounters pipeline_counters(Pipeline* pl) {
    PipelineCounters c;
    std::lock_guard lock(pl->mutex);
    c.filled_blocks = pl->filled_blocks;
    c.encoded_blocks = pl->encoded_blocks;
    c.hashed_blocks = pl->hashed_blocks;
    c.written_blocks = pl->written_blocks;
    c.blocks_per_slot = pl->per_slot;
    c.slots = static_cast<int32_t>(pl->slot_count);
    c.threads = static_cast<int32_t>(pl->workers.size());
    return c;
}

void pipeline_free(Pipeline* pl) {
    if (!pl) return;
    stop_threads(pl);
    delete pl;
}

int thread_count(int setting, uint64_t total_samples, int32_t block_size) {
    int threads = setting > 0 ? setting : std::min(available_cpus(), kDefaultMaxThreads);
    threads = std::min(threads, kMaxThreads);
    if (total_samples != 0 && block_size > 0) {
        threads = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads),
                                                      block_count(total_samples, block_size)));
    }
    return std::max(1, threads);
}

}  // namespace tavol
