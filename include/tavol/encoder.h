// The encoder's public record and entry points: initialise from a filled
// EncoderContext, encode blocks of interleaved samples into FLAC
// frames (in stream order on one thread, or concurrently through workers),
// and close to obtain the MD5 signature.
//
// Ownership: the caller owns the EncoderContext and every buffer it passes
// in; the encoder owns `header` and `state` from encoder_init to
// encoder_close, and each EncoderWorker from encoder_worker_new to
// encoder_worker_free. Nothing is kept across calls but these.
//
// Threads: separate contexts may be used on separate threads at once; the
// process-wide tables the encoder reads are constant or filled once, before
// the first encoder starts. One context on several threads: see "Encoding on
// several threads" below.
//
// Floating point: the encoder needs nothing of the caller's floating-point
// environment and changes none of it. It raises no exception that an
// enabled trap would turn into a signal, so traps may stay on. Its analysis
// works in IEEE double precision; under the default rounding (to nearest)
// it gives the same bytes on every machine, under another rounding mode a
// stream that is just as valid but may differ.
#pragma once

#include <cstdint>

#include "tavol/params.h"

namespace tavol {

struct EncoderState;
struct EncoderWorker;
struct StreamMetadata;

// The instruction sets of the encoder's kernels, as bits of a mask. Each
// level needs its own bit and every bit below it, and the CPU's support: a
// mask of CPU_ALL runs the fastest kernels the CPU has, 0 the plain
// reference loops, CPU_FAST the portable fast kernels alone. Every choice
// writes the same bytes; they differ only in speed.
enum CpuFlags : uint32_t {
    CPU_FAST = 1u << 0,    // the fast portable kernels
    CPU_AVX2 = 1u << 1,    // x86-64 AVX2 (with BMI2, MOVBE, carry-less multiply where present)
    CPU_AVX512 = 1u << 2,  // x86-64 AVX-512 (F, BW, VL, DQ, CD; VNNI where present)
    CPU_ALL = 0xFFFFFFFFu,
};

struct EncoderContext {
    int32_t channels;         // 1 to 8
    int32_t sample_rate;      // Hz
    int32_t bits_per_sample;  // 4 to 32; the stream keeps every bit
    uint32_t total_samples;   // per channel, 0 when unknown
    EncoderParams params;
    int32_t max_frame_size;  // set by encoder_init: the frame buffer's minimum size
    uint8_t md5_digest[16];  // set by encoder_close
    uint8_t* header;         // the stream header, owned by the encoder
    EncoderState* state;     // private; null before init and after close
    // Tags, a picture and seek points for the header; none when null. Read
    // only by encoder_init.
    const StreamMetadata* metadata;
    // The instruction sets (CpuFlags) the kernels must not use, 0 for all
    // the CPU has: encoder_init chooses the encoder's kernels once, for its
    // lifetime, from the CPU's features less these.
    uint32_t cpu_flags_off;
};

// -1: invalid; 1: valid but outside the FLAC subset; 0: valid subset.
// Changes nothing.
int validate_settings(const EncoderContext* ctx);

// Validates the context, allocates the state and builds the stream header.
// Returns the header's length in bytes (at `header`), or -1. After -1 the
// caller still calls encoder_close.
int encoder_init(EncoderContext* ctx);

// Finishes the MD5 into md5_digest and frees everything the encoder owns.
// Harmless on a closed or null context.
void encoder_close(EncoderContext* ctx);

// The entry for one block of params.block_size samples per channel: one
// frame, or with a variable block size up to eight. The block follows the one
// before it in the stream and feeds the MD5. A block longer than the stream's
// block size (as encoder_init settled it) is refused: STREAMINFO promises
// none. Returns the bytes written to `out` (max_frame_size bytes), or -1.
int encode_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples);

// The same for samples held as 32-bit values, which streams wider than 16
// bits need (any width takes them). Each value must lie within the stream's
// bits_per_sample.
int encode_block_s32(EncoderContext* ctx, uint8_t* out, const int32_t* samples);

// ---- Encoding on several threads ----
//
// A block's frames depend only on its samples, its place in the stream and
// the settings, so the blocks of one stream can be encoded concurrently, each
// by a worker of its own, while one thread feeds the MD5 in stream order.
// During that time the context itself is only read: encode_block_at may run
// on any number of workers of one context at once, and encoder_add_audio on
// one thread beside them; encode_block and encoder_close must not.

// Working records for encoding the context's blocks on one more thread,
// sized for its channels and block size. Null when memory runs out or the
// context is not initialised. Free it with encoder_worker_free before
// encoder_close.
EncoderWorker* encoder_worker_new(const EncoderContext* ctx);
void encoder_worker_free(EncoderWorker* worker);

// Encodes block number `block_index` of the stream: `n` interleaved samples
// per channel, every block before it having held params.block_size. The
// frames go to `out` (max_frame_size bytes). Neither the MD5 nor the
// context's own frame count moves. Returns the bytes written, or -1.
int encode_block_at(const EncoderContext* ctx, EncoderWorker* worker, uint8_t* out,
                    const int16_t* samples, int32_t n, uint32_t block_index);
int encode_block_at_s32(const EncoderContext* ctx, EncoderWorker* worker, uint8_t* out,
                        const int32_t* samples, int32_t n, uint32_t block_index);

// Feeds `n` interleaved samples per channel to the stream's MD5; blocks
// encoded with encode_block_at go through here in stream order.
void encoder_add_audio(EncoderContext* ctx, const int16_t* samples, int32_t n);
void encoder_add_audio_s32(EncoderContext* ctx, const int32_t* samples, int32_t n);

}  // namespace tavol
