// The FLAC decoder: reads a native FLAC stream (the "fLaC" marker, its
// metadata blocks and its frames) from any readable stream, pipes included,
// and delivers the audio as interleaved 32-bit samples, checking every
// frame's CRC-8 and CRC-16, the frame order, the sample count and the MD5
// signature as it goes.
//
// A damaged or hostile stream never makes the decoder read out of bounds,
// allocate without bound or loop forever: every size comes from the stream
// and is checked before it is used, and the decoder stops with a
// DecodeError that says what went wrong and where.
//
// Ownership: the caller owns the input stream and every buffer it passes
// in; the decoder owns its FlacDecoder from flac_decoder_open to
// flac_decoder_free, and the samples flac_decoder_next points to until the
// next call. Separate decoders may run on separate threads at once; one
// decoder is used by one thread at a time (it may run worker threads of its
// own inside, see FlacDecoderOptions::threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tavol/metadata.h"

namespace tavol {

// What stopped a decode. 0 is success; every failure is negative.
enum DecodeStatus : int32_t {
    DECODE_OK = 0,
    DECODE_READ_ERROR = -1,        // the input stream reported an error
    DECODE_NOT_FLAC = -2,          // no "fLaC" marker at the start
    DECODE_BAD_METADATA = -3,      // a metadata block is malformed or overruns the stream
    DECODE_BAD_STREAMINFO = -4,    // STREAMINFO missing, misplaced or holding impossible values
    DECODE_TRUNCATED = -5,         // the stream ends inside a frame
    DECODE_LOST_SYNC = -6,         // no frame sync code where the next frame must start
    DECODE_BAD_FRAME_HEADER = -7,  // reserved or impossible values in a frame header
    DECODE_HEADER_CRC = -8,        // the frame header's CRC-8 does not match
    DECODE_FRAME_MISMATCH =
        -9,                     // the frame disagrees with STREAMINFO (size, rate, width, channels)
    DECODE_FRAME_ORDER = -10,   // a frame number or sample number out of sequence
    DECODE_BAD_SUBFRAME = -11,  // reserved subframe type, bad wasted bits or LPC parameters
    DECODE_BAD_RESIDUAL = -12,  // reserved coding method, impossible partitioning or a residual
                                // beyond 32 bits
    DECODE_FRAME_CRC = -13,     // the frame's CRC-16 does not match
    DECODE_SAMPLE_COUNT = -14,  // the stream holds other than STREAMINFO's number of samples
    DECODE_MD5_MISMATCH = -15,  // the decoded audio's MD5 differs from STREAMINFO's
    DECODE_NO_MEMORY = -16,     // an allocation failed
    DECODE_BAD_ARGUMENT = -17,  // a null pointer or an unusable option
};

// A short fixed text for a status ("frame CRC-16 mismatch"), never null.
const char* decode_status_text(int32_t status);

// Where a decode stopped and why.
struct DecodeError {
    int32_t status = DECODE_OK;
    bool in_frame = false;  // `frame` is meaningful: the error lies in a frame's bytes
    uint64_t frame = 0;     // index of the frame in the stream, counting from 0
    uint64_t offset = 0;    // byte offset from the start of the stream
};

// The whole explanation, as a message can print it: the status text, then
// "(frame N at byte M)" or "(at byte M)".
std::string decode_error_text(const DecodeError& error);

struct FlacStreamInfo {
    uint32_t min_block_size = 0;  // samples per channel
    uint32_t max_block_size = 0;
    uint32_t min_frame_size = 0;   // bytes; 0 when unknown
    uint32_t max_frame_size = 0;   // bytes; 0 when unknown
    uint32_t sample_rate = 0;      // Hz
    uint32_t channels = 0;         // 1 to 8
    uint32_t bits_per_sample = 0;  // 4 to 32
    uint64_t total_samples = 0;    // per channel; 0 when unknown
    uint8_t md5[16] = {};          // all zero when the encoder left it out
};

// A metadata block other than STREAMINFO and PADDING, body as stored.
struct FlacMetadataBlock {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

struct FlacStreamHeader {
    FlacStreamInfo info;
    // SEEKTABLE, VORBIS_COMMENT, PICTURE, APPLICATION and CUESHEET blocks in
    // stream order, and blocks of unknown types; PADDING is dropped.
    std::vector<FlacMetadataBlock> blocks;
    uint64_t audio_offset = 0;  // bytes from the start of the stream to the first frame
};

// Parses a stream header held in memory. Returns DECODE_OK with the header
// filled, DECODE_TRUNCATED when `length` ends before the last metadata
// block does, or another status for a malformed header.
int32_t flac_parse_header(const uint8_t* data, size_t length, FlacStreamHeader* header,
                          DecodeError* error);

// The value of the first VORBIS_COMMENT field named `name` (ASCII, any
// case), such as "WAVEFORMATEXTENSIBLE_CHANNEL_MASK"; false when absent.
bool flac_find_tag(const FlacStreamHeader& header, const char* name, std::string* value);

// One frame as its header describes it.
struct FlacFrameInfo {
    uint32_t block_size = 0;   // samples per channel
    uint32_t sample_rate = 0;  // Hz, STREAMINFO's when the header leaves it out
    uint32_t channels = 0;
    uint32_t channel_assignment = 0;  // 0 to 7 independent, 8 left/side, 9 side/right, 10 mid/side
    uint32_t bits_per_sample = 0;
    bool variable_block_size = false;
    uint64_t number = 0;        // frame number (fixed block size) or first sample (variable)
    uint32_t header_bytes = 0;  // length of the header with its CRC-8
};

struct FlacFrameDecoder;
struct FlacFrameDecoderDeleter {
    void operator()(FlacFrameDecoder* decoder) const;
};
using FlacFrameDecoderPtr = std::unique_ptr<FlacFrameDecoder, FlacFrameDecoderDeleter>;

// The working memory of one thread decoding single frames of streams
// described by `info`: sized for its largest block. Null when memory runs
// out or `info` is unusable.
FlacFrameDecoderPtr flac_frame_decoder_new(const FlacStreamInfo& info);

// Decodes the one frame at the start of `data` (`length` bytes available;
// the frame may be followed by other bytes). On success returns DECODE_OK,
// puts block_size x channels interleaved samples in `out` (room for
// max_block_size x channels), fills `frame` and sets `*frame_bytes` to the
// frame's length. The frame's number is not checked against any sequence.
int32_t flac_decode_frame(FlacFrameDecoder* decoder, const uint8_t* data, size_t length,
                          int32_t* out, FlacFrameInfo* frame, size_t* frame_bytes);

struct FlacDecoder;
struct FlacDecoderDeleter {
    void operator()(FlacDecoder* decoder) const;
};
using FlacDecoderPtr = std::unique_ptr<FlacDecoder, FlacDecoderDeleter>;

struct FlacDecoderOptions {
    // Decoding threads: 1 decodes on the caller's thread alone; more find
    // the frames by their sync codes ahead of the caller and decode them on
    // that many workers, delivering them in the same order.
    int threads = 1;
    // Check the decoded audio against STREAMINFO's MD5 signature, when it
    // has one.
    bool check_md5 = true;
};

// Reads the stream header from `input` (owned by the caller, left after it)
// and readies the decoder. Null on failure, with `error` filled.
FlacDecoderPtr flac_decoder_open(std::FILE* input, const FlacDecoderOptions& options,
                                 DecodeError* error);

const FlacStreamHeader& flac_decoder_header(const FlacDecoder* decoder);

// The next frame's audio: `*samples` points to `*count` x channels
// interleaved values, valid until the next call. Returns DECODE_OK with a
// count above 0, DECODE_OK with a count of 0 at the end of the stream (once
// the sample count and the MD5 have been checked), or a failure, which
// every later call repeats.
int32_t flac_decoder_next(FlacDecoder* decoder, const int32_t** samples, uint32_t* count);

// The frames delivered so far, and the samples per channel.
uint64_t flac_decoder_frames(const FlacDecoder* decoder);
uint64_t flac_decoder_samples(const FlacDecoder* decoder);

// The error that stopped the decoder (status DECODE_OK while none has).
const DecodeError& flac_decoder_error(const FlacDecoder* decoder);

}  // namespace tavol
