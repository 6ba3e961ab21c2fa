// The thread pipeline of one stream: the caller fills blocks in stream
// order, worker threads encode them a few at a time, one more thread feeds
// the MD5 in stream order, and a writer thread hands the encoded blocks,
// strictly in stream order, to a sink. The bytes are those of encode_block
// on one thread, block after block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tavol/encoder.h"
#include "tavol/stream_encoder.h"

namespace tavol {

// Receives each encoded block in stream order, on the writer thread: `bytes`
// bytes of frames that hold `n` samples per channel. Returns false when the
// output has failed: nothing more is handed over then.
using BlockSink = std::function<bool(const uint8_t* frames, size_t bytes, int32_t n)>;

// What the workers encode with, for 16-bit and for 32-bit samples, and how
// many blocks they take at once; tests put failing stand-ins and odd
// hand-overs here.
struct PipelineHooks {
    std::function<int(const EncoderContext*, EncoderWorker*, uint8_t*, const int16_t*, int32_t,
                      uint32_t)>
        encode_at = encode_block_at;
    std::function<int(const EncoderContext*, EncoderWorker*, uint8_t*, const int32_t*, int32_t,
                      uint32_t)>
        encode_at_s32 = encode_block_at_s32;
    // When set, each block's frames once encoded, with the block's samples
    // and index, on the thread that encoded them (a worker, or the caller on
    // one thread); false fails the block as an encoding failure does.
    std::function<bool(uint8_t*, size_t, const int16_t*, int32_t, uint32_t)> check;
    std::function<bool(uint8_t*, size_t, const int32_t*, int32_t, uint32_t)> check_s32;
    int32_t blocks_per_slot = 0;  // 0 chooses
};

// What the pipeline is doing, for a diagnosis when a test waits too long:
// the blocks filled, encoded, hashed into the MD5 and written.
struct PipelineCounters {
    uint64_t filled_blocks = 0;
    uint64_t encoded_blocks = 0;
    uint64_t hashed_blocks = 0;
    uint64_t written_blocks = 0;
    int32_t blocks_per_slot = 0;
    int32_t slots = 0;
    int32_t threads = 0;
};

struct Pipeline;

// Starts `threads` workers, the MD5 thread and the writer for `ctx` (initialised, its
// params.block_size the stream's), for samples held as int32_t when `wide`
// is set, as int16_t otherwise. Null when memory or threads run short:
// the caller then encodes on its own thread, which gives the same bytes.
// `sink` must outlive the pipeline.
Pipeline* pipeline_start(EncoderContext* ctx, int threads, bool wide, const BlockSink* sink,
                         const PipelineHooks& hooks = {});

// Room for the stream's next block (channels * block_size values of the
// pipeline's sample type), once the
// slot it lives in is free, which may wait for the writer and the MD5. Null
// once the stream has stopped (a failed block or a failed output).
void* pipeline_next_block(Pipeline* pl);

// The block handed out last now holds `n` samples per channel (only the
// stream's last block holds fewer than block_size). A full slot goes to the
// workers.
void pipeline_block_filled(Pipeline* pl, int32_t n);

// Hands the last blocks to the workers, waits for the writer to hand every
// block over and for the MD5 to take in the same ones, and ends the threads. After this the
// context's MD5 holds every block written (or, after a failed output, maybe more), and the context
// may change again.
void pipeline_finish(Pipeline* pl);

// True once a block failed to encode: nothing from it on was handed over.
bool pipeline_encode_failed(const Pipeline* pl);
// True once the sink returned false.
bool pipeline_output_failed(const Pipeline* pl);

PipelineCounters pipeline_counters(Pipeline* pl);

// Ends the threads, if finish did not, and frees the pipeline. Harmless on
// null.
void pipeline_free(Pipeline* pl);

// The most worker threads a stream may be given.
constexpr int kMaxThreads = kMaxStreamThreads;

// The worker count for a stream: `setting` when not 0, else one per CPU the
// process may run on up to where more stop paying; never more than the
// stream's blocks when its length is known.
int thread_count(int setting, uint64_t total_samples, int32_t block_size);

}  // namespace tavol
