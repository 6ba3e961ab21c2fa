// The encoding loop of one job: blocks are read in order, encoded on this
// thread or on several worker threads, and handed back strictly in stream
// order, with the same bytes and the same stopping points either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tavol/encoder.h"
#include "tavol/wav_reader.h"

namespace tavol {

// Receives each encoded block in stream order: `bytes` bytes of frames that
// hold `n` samples per channel. Returns false when the output has failed:
// the loop then makes the one read more that the loop on one thread makes,
// and stops.
using BlockSink = std::function<bool(const uint8_t* frames, size_t bytes, int32_t n)>;

struct EncodeLoopResult {
    bool read_failed = false;    // the read that ended the loop returned -1
    bool encode_failed = false;  // a block could not be encoded; nothing from it was written
};

// The caller's buffers: room for one full block of samples, which holds the
// first block already read, and max_frame_size bytes of frames. The loop on
// one thread works in them; the loop on several takes its own beside them.
template <typename Sample>
struct LoopBuffersOf {
    Sample* samples;
    uint8_t* frames;
};

// What the loop reads and encodes with; tests put failing stand-ins here.
template <typename Sample>
struct EncodeLoopHooksOf {
    std::function<int(WavReader*, Sample*, int32_t)> read;
    std::function<int(const EncoderContext*, EncoderWorker*, uint8_t*, const Sample*, int32_t,
                      uint32_t)>
        encode_at;
    int32_t blocks_per_slot = 0;  // blocks a worker takes at once; 0 chooses
};

// Samples as 16-bit values, for 16-bit streams: the reader's and the
// encoder's 16-bit entries.
using LoopBuffers = LoopBuffersOf<int16_t>;
struct EncodeLoopHooks : EncodeLoopHooksOf<int16_t> {
    EncodeLoopHooks() {
        read = wav_read_samples;
        encode_at = encode_block_at;
    }
};

// Samples as 32-bit values, for streams of any width: the 32-bit entries.
using WideLoopBuffers = LoopBuffersOf<int32_t>;
struct WideEncodeLoopHooks : EncodeLoopHooksOf<int32_t> {
    WideEncodeLoopHooks() {
        read = wav_read_samples_s32;
        encode_at = encode_block_at_s32;
    }
};

// Encodes the stream from its first block (`first_read`, the result of the
// caller's first read into buffers.samples) to the end of `reader` with
// `ctx` (initialised, params.block_size the stream's), feeding the MD5 in
// stream order. With one thread this is the plain loop over encode_block;
// with more, `threads` workers encode, one more thread feeds the MD5 and
// another reads, while this thread writes.
// `output_failed` says the output failed before the first block: nothing is
// encoded. On return no thread is left running and params.block_size holds
// the size of the last block taken for encoding. Once the output has failed
// the MD5 may hold blocks past the failure: it belongs in no header then.
EncodeLoopResult encode_stream(EncoderContext* ctx, WavReader* reader, int threads, int first_read,
                               LoopBuffers buffers, bool output_failed, const BlockSink& sink,
                               const EncodeLoopHooks& hooks = {});
EncodeLoopResult encode_stream(EncoderContext* ctx, WavReader* reader, int threads, int first_read,
                               WideLoopBuffers buffers, bool output_failed, const BlockSink& sink,
                               const WideEncodeLoopHooks& hooks = {});

// The most worker threads a stream may be given.
constexpr int kMaxThreads = 1024;

// The worker count for a stream: `setting` when not 0, else one per CPU the
// process may run on up to where more stop paying; never more than the
// stream's blocks when its length is known.
int thread_count(int setting, uint32_t total_samples, int32_t block_size);

}  // namespace tavol
