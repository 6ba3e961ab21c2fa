// The encoder's private state: per-stream codes, per-frame fields and the
// per-channel working records that analysis fills and the writers read.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/analysis.h"
#include "analysis/kernels.h"
#include "bitstream/bit_writer.h"
#include "bitstream/channel_state.h"
#include "bitstream/frame_writer.h"
#include "bitstream/md5.h"
#include "bitstream/md5_pump.h"
#include "encoder/stream_header.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {

struct EncoderState {
    int32_t channels;
    int32_t channel_code;  // channels - 1
    int32_t sample_rate;
    int32_t sample_rate_code;
    int32_t sample_rate_value;  // follows the header for codes 12 to 14, else 0
    int32_t bits_per_sample;
    int32_t bits_per_sample_code;
    uint32_t total_samples;
    StreamInfo stream_info;     // STREAMINFO as the stream header holds it
    int32_t stream_block_size;  // the block size every block but the last has
    // The public parameters as encoder_init settled them; encode_frame keeps
    // params.block_size at the length of the block it was handed.
    EncoderParams params;
    // The bound of the one frame being encoded (frame_size_bound of its
    // length); the public max_frame_size is the caller's buffer, which with a
    // variable block size holds the up to eight frames of a whole block.
    int32_t frame_bound;
    int32_t lpc_precision;  // 7 to 15
    // The kernels of every call, chosen once by encoder_init from the CPU
    // and the context's cpu_flags_off.
    Kernels kernels;
    // The frame being encoded: its index, or its first sample with a variable
    // block size. Through encode_block it also counts the stream's frames.
    uint32_t frame_number;
    int32_t frame_block_size;  // samples per channel in the frame being encoded
    int32_t block_size_code;
    int32_t block_size_extra;  // block size - 1 for codes 6 and 7, else -1
    int32_t channel_mode;      // a ChannelMode
    ChannelState channel_states[kMaxChannels];
    Md5Context md5;
    // With hold_md5_pump, set by a caller that reads the samples of each
    // frame again before the next (the stream encoder's frame check), the
    // frame's MD5 pump is left open once the frame is written: the
    // blocks the analysis did not take then run beside the caller's passes
    // (encoder_held_md5_pump), and encoder_settle_md5 takes the rest into
    // `md5`. Until then the samples must stay in place; everything that
    // reads or feeds `md5` settles it first.
    bool hold_md5_pump = false;
    bool md5_pump_held = false;
    Md5Pump held_pump;
    Md5Context held_md5;
    // A held wide frame's MD5 bytes (md5_pack_samples_wide), which its pump
    // reads; allocated on the first such frame.
    std::unique_ptr<uint8_t[]> md5_bytes;
    size_t md5_bytes_room = 0;
    BitWriter* bit_writer;

    // Scratch that lives with the encoder so that nothing is allocated per
    // frame: the LPC analysis window, room for the block and two more.
    double* window_scratch;

    // The memory the channel records and the window point into, for blocks of
    // up to reserved_block_size samples of the stream's channels. It is not
    // zero-filled: every frame writes what it reads, and pages never touched
    // (a short stream, fewer channels) cost nothing.
    std::unique_ptr<int32_t[]> channel_memory;
    std::unique_ptr<double[]> window_memory;
    int32_t reserved_block_size;

    // The variable block size search's candidates (method 2): the analysed
    // records of every part it measured, so that the parts it chooses are
    // written without being analysed again. Part k of level L (the block cut
    // into 2^L) is candidate (1 << L) - 1 + k; its records are the channels
    // from candidate * channels on, and its samples and residuals lie in
    // level L's room of candidate_memory. Allocated on the first search.
    std::unique_ptr<ChannelState[]> candidate_records;
    std::unique_ptr<int32_t[]> candidate_memory;
    int32_t candidate_block_size;

    // The weights of params.window_set for the block lengths met lately.
    WindowBanks window_banks;
    // With params.exact_stereo: room for the samples and residuals of a
    // pair's mid and side signals, beside the channels' own, for blocks of
    // up to stereo_block_size samples. Allocated on the first pair.
    std::unique_ptr<int32_t[]> stereo_memory;
    int32_t stereo_block_size = 0;

    // Room left in the caller's output buffer for the frame being written,
    // set by the block entry; 0 leaves each frame bound by its own size bound.
    int32_t out_room;
};

// The frame header's code for a sample rate, and the value that follows the
// header for codes 12 to 14 (0 otherwise). The eight rates with codes of
// their own (4 to 11) are also the FLAC subset's rates.
struct RateCode {
    int32_t code;
    int32_t value;
};
RateCode sample_rate_code(int32_t rate);

// The frame header's code of a block size that has one of its own (1 to 5,
// 8 to 14, the sizes of kStandardBlockSizes), or 0 for any other size, which
// the header gives explicitly.
int32_t standard_block_size_code(int32_t n);

// Upper bound in bytes of one frame of n samples per channel. It covers the
// verbatim coding of every channel (a side channel one bit wider), the
// longest frame header, the subframe headers, the footer and the bit
// writer's four-byte margin, so the verbatim retry of a frame always fits.
int32_t frame_size_bound(int32_t channels, int32_t bits_per_sample, int32_t n);

// Gives the state's channel records and window room for blocks of up to
// `block_size` samples of its `channels`. Returns 0, or -1 when memory runs
// out (the state keeps what it had).
int encoder_state_reserve(EncoderState* state, int32_t block_size);

// The header of the frame the state holds.
FrameHeader frame_header_of(const EncoderState& state);

// Copies the stream's settings (every field encoder_init fixes) from a
// initialised state into a fresh one. Returns 0, or -1.
int encoder_state_copy_settings(EncoderState* dst, const EncoderState& src);

// Encodes one block of params.block_size interleaved samples into one frame.
// `out` may be null: the frame is only measured, and neither the MD5 nor the
// frame number moves. Returns the frame's length in bytes, or -1.
int encode_frame(EncoderContext* ctx, uint8_t* out, const int16_t* samples);
int encode_frame(EncoderContext* ctx, uint8_t* out, const int32_t* samples);

// The pump of the frame encoded last while hold_md5_pump keeps it open, or
// null; and the MD5 of everything encoded so far into state->md5, the pump
// closed (nothing when none is open).
Md5Pump* encoder_held_md5_pump(EncoderState* state);
void encoder_settle_md5(EncoderState* state);

// Feeds n interleaved samples per channel to the stream's MD5, each as
// little-endian bytes of the stream's width.
void md5_add_block(EncoderState* state, const int16_t* samples, int32_t n);
void md5_add_block(EncoderState* state, const int32_t* samples, int32_t n);

// The variable block size search for a block whose size is a multiple of 8
// and at least 128. Returns the total bytes of the frames written, or -1.
int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples);
int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int32_t* samples);

// One worker's records: a state that holds the stream's settings and its own
// channels, writer and scratch.
struct EncoderWorker {
    EncoderState state;
    BitWriter writer;
};

// Encodes n samples as one frame numbered `number` (its index, or its first
// sample with a variable block size) into `out`, or only measures it when
// `out` is null. A written frame stays within state->out_room when that is
// set. Touches nothing but the state's frame fields and working records.
// Returns the frame's length in bytes, or -1.
int encode_frame_at(EncoderState* state, uint8_t* out, const int16_t* samples, int32_t n,
                    uint32_t number);
int encode_frame_at(EncoderState* state, uint8_t* out, const int32_t* samples, int32_t n,
                    uint32_t number);

// encode_frame_at in its two halves. The analysis of n samples fills the
// working records and the channel mode, whatever the frame's number will
// be; returns 0, or -1. The writing then codes the records as the frame
// numbered `number` (or measures it when `out` is null), with the verbatim
// retry when it does not fit; *went_verbatim, when given, says whether the
// retry replaced the records. Returns the frame's length in bytes, or -1.
int analyse_frame_at(EncoderState* state, const int16_t* samples, int32_t n);
int analyse_frame_at(EncoderState* state, const int32_t* samples, int32_t n);
int write_analysed_frame(EncoderState* state, uint8_t* out, int32_t n, uint32_t number,
                         bool* went_verbatim);

// The variable block size search over a block of n samples (a multiple of 8,
// at least 128) whose first sample is `first_sample`; all frames together
// stay within `capacity` bytes when it is above 0. Returns their total length,
// or -1.
int encode_variable_block_at(EncoderState* state, uint8_t* out, const int16_t* samples, int32_t n,
                             uint32_t first_sample, int32_t capacity);
int encode_variable_block_at(EncoderState* state, uint8_t* out, const int32_t* samples, int32_t n,
                             uint32_t first_sample, int32_t capacity);

// One block, as encode_block makes it, numbered `number`; MD5 and frame count
// stay as they are.
int encode_block_numbered(EncoderState* state, uint8_t* out, const int16_t* samples, int32_t n,
                          uint32_t number, int32_t capacity);
int encode_block_numbered(EncoderState* state, uint8_t* out, const int32_t* samples, int32_t n,
                          uint32_t number, int32_t capacity);

}  // namespace tavol
