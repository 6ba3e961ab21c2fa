// The encoder's public record and entry points: initialise from a filled
// EncoderContext, encode blocks of interleaved 16-bit samples into FLAC
// frames, and close to obtain the MD5 signature.
#pragma once

#include <cstdint>

#include "encoder/params.h"

namespace tavol {

struct EncoderState;

struct EncoderContext {
    int32_t channels;         // 1 to 8
    int32_t sample_rate;      // Hz
    int32_t bits_per_sample;  // the encoder accepts only 16
    uint32_t total_samples;   // per channel, 0 when unknown
    EncoderParams params;
    int32_t max_frame_size;  // set by encoder_init: the frame buffer's minimum size
    uint8_t md5_digest[16];  // set by encoder_close
    uint8_t* header;         // the stream header, owned by the encoder
    EncoderState* state;     // private; null before init and after close
};

// Validates the context, allocates the state and builds the stream header.
// Returns the header's length in bytes (at `header`), or -1. After -1 the
// caller still calls encoder_close.
int encoder_init(EncoderContext* ctx);

// Finishes the MD5 into md5_digest and frees everything the encoder owns.
// Harmless on a closed or null context.
void encoder_close(EncoderContext* ctx);

// Encodes one block of params.block_size interleaved samples into one frame.
// `out` may be null: the frame is only measured, and neither the MD5 nor the
// frame number moves. Returns the frame's length in bytes, or -1.
int encode_frame(EncoderContext* ctx, uint8_t* out, const int16_t* samples);

// The entry for one block: one frame, or with a variable block size up to
// eight. Returns the bytes written to `out`, or -1.
int encode_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples);

// The variable block size search for a block whose size is a multiple of 8
// and at least 128. Returns the total bytes of the frames written, or -1.
int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples);

}  // namespace tavol
