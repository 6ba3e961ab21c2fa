// The stream encoder: the whole job of turning interleaved PCM into a FLAC
// stream. Created from the stream's properties and the encoding parameters,
// it takes any number of samples at a time, cuts them into blocks of the
// stream's block size, encodes the blocks on worker threads, hands the stream
// header and then the frames in stream order to the caller's write callback,
// and at the end stores the sample count and the MD5 signature in the header
// through the caller's seek callback. The bytes are the same for any thread
// count, and the same as the `tavol` program writes with the same settings.
//
//   StreamEncoder* enc = nullptr;
//   StreamError e = stream_encoder_new(&config, callbacks, &enc);
//   while (more audio) e = stream_encoder_process(enc, samples, frames);
//   e = stream_encoder_finish(enc);
//   stream_encoder_free(enc);
//
// Ownership: the caller owns the configuration, the sample buffers and
// whatever the callbacks write to; the encoder owns everything else, from
// stream_encoder_new to stream_encoder_free. No exception leaves these calls.
//
// Threads: one encoder is used from one thread at a time; separate encoders
// may run on separate threads at once. With `threads` 1 the callbacks run on
// the calling thread, inside the call that feeds or finishes the stream.
// With more, the encoder starts threads of its own (workers, one for the MD5
// and one that writes) at the first samples and ends them in finish or free;
// `write` then runs on the writing thread, one call at a time and in stream
// order, while the caller goes on feeding, and a failed write is reported by
// the next call. `seek`, and the writes after it, always run inside finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavol/metadata.h"
#include "tavol/params.h"

namespace tavol {

struct StreamEncoder;

// The most worker threads an encoder takes; a larger `threads` is held to it.
constexpr int kMaxStreamThreads = 1024;

// What went wrong; every call that can fail returns one.
enum StreamError : int32_t {
    STREAM_OK = 0,
    STREAM_BAD_ARGUMENT,         // a null pointer where one is needed
    STREAM_INVALID_SETTINGS,     // validate_settings refuses the configuration
    STREAM_UNSUPPORTED_WIDTH,    // 16-bit samples for a stream wider than 16 bits
    STREAM_SAMPLE_OUT_OF_RANGE,  // a sample beyond the stream's width
    STREAM_OUT_OF_MEMORY,
    STREAM_ENCODE_FAILED,  // a block could not be encoded
    STREAM_WRITE_FAILED,   // the write callback returned false
    STREAM_FINISHED,       // samples after stream_encoder_finish
};

// A short text for each error ("the write callback failed"); never null.
const char* stream_error_string(StreamError error);

// Where the stream goes. `write` is required; `seek` may be null.
struct StreamCallbacks {
    // Appends `size` bytes to the output. `samples` is the number of samples
    // per channel the bytes complete: 0 for the stream header (and its final
    // rewrite), the block's length for the frames of one block. Returns false
    // when the output failed: the encoder then writes nothing more.
    bool (*write)(void* user, const uint8_t* data, size_t size, uint32_t samples);
    // Moves the output to `offset` bytes from the start of the stream, for
    // the final header. Returns false, as a null `seek` does, when the output
    // cannot be positioned (a pipe): the header then keeps the sample count
    // the configuration declared and an empty MD5 signature.
    bool (*seek)(void* user, uint64_t offset);
    void* user;
};

struct StreamConfig {
    int32_t channels = 0;          // 1 to 8
    int32_t sample_rate = 0;       // Hz
    int32_t bits_per_sample = 16;  // 4 to 32
    // Samples per channel the stream will hold, written into the header
    // until the final rewrite; 0 (or a count above 32 bits) when unknown.
    uint64_t total_samples = 0;
    // From apply_preset, with any field changed; validate_settings must
    // accept them. A block_size of 0 derives it from block_time_ms.
    EncoderParams params{};
    // Tags and a picture for the header (its seek_points are set from
    // seek_targets); none when null. Read only by stream_encoder_new.
    const StreamMetadata* metadata = nullptr;
    // Sample numbers, ascending, for the points of a SEEKTABLE that the
    // header carries first as placeholders and the final header fills in.
    std::vector<uint64_t> seek_targets;
    // For a stream of unknown length, without seek_targets: samples per
    // channel between seek points from sample 0, which the final header
    // puts in a SEEKTABLE made from the padding (the PADDING block shrinks
    // by as much, so no frame moves). Only when the padding has room for
    // every point, 18 bytes each and 4 more, with at least a byte to spare,
    // and the output can be positioned; otherwise there is no table. 0 for
    // none.
    uint64_t seek_interval = 0;
    // CPU_* bits of the kernels not to use (tavol/encoder.h); 0 runs the
    // fastest the CPU has. Every choice gives the same bytes.
    uint32_t cpu_flags_off = 0;
    // Worker threads: 0 chooses one per CPU the process may run on, at most
    // 16; 1 encodes on the calling thread alone. Never more than the stream
    // has blocks, when total_samples says how many, nor kMaxStreamThreads.
    int32_t threads = 0;
};

// Creates an encoder and builds its stream header, which is written before
// the first frame (or by finish, for a stream without audio). On success
// *out holds the encoder; on failure it is null and nothing was written.
StreamError stream_encoder_new(const StreamConfig* config, const StreamCallbacks& callbacks,
                               StreamEncoder** out);

// Ends any worker threads and frees the encoder, finished or not. Harmless
// on null.
void stream_encoder_free(StreamEncoder* encoder);

// Feeds `frames` samples per channel, interleaved (sample i of channel c at
// i * channels + c), as signed 16-bit values: for streams of 16 bits per
// sample or fewer. Blocks are encoded, and written, as they fill; the
// encoder keeps a copy of what it still needs. After an error every later
// call returns it.
StreamError stream_encoder_process(StreamEncoder* encoder, const int16_t* samples, size_t frames);

// The same for samples held in 32 bits, right-aligned at the stream's width
// (from -2^(bits-1) to 2^(bits-1) - 1): the entry for any width.
StreamError stream_encoder_process_int32(StreamEncoder* encoder, const int32_t* samples,
                                         size_t frames);

// Encodes the last, shorter block, writes everything still held, then seeks
// to the header and rewrites STREAMINFO with the number of samples encoded
// and the MD5 signature. After an encoding failure the stream ends before the
// failed block and its header says so; after a failed write nothing more is
// written. Returns the first error of the stream's life, or STREAM_OK.
StreamError stream_encoder_finish(StreamEncoder* encoder);

// The stream header: as written first before finish, with the final count
// and signature after it. Owned by the encoder.
const uint8_t* stream_encoder_header(const StreamEncoder* encoder, size_t* length);

// The parameters in use, block_size settled.
const EncoderParams* stream_encoder_params(const StreamEncoder* encoder);

// Samples per channel encoded and written so far, and the MD5 signature of
// them (all zero until finish).
uint64_t stream_encoder_samples(const StreamEncoder* encoder);
const uint8_t* stream_encoder_md5(const StreamEncoder* encoder);

// True once finish has rewritten the header in place through `seek`.
bool stream_encoder_header_rewritten(const StreamEncoder* encoder);

}  // namespace tavol
