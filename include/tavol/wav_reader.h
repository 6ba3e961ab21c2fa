// WAV (RIFF/WAVE) input: parses the container up to the audio data on any
// readable stream (pipes included), prints the format line, and delivers
// blocks of interleaved samples converted to the requested format.
//
// The caller owns the reader record and its stream; the reader allocates
// nothing. Separate readers may run on separate threads; one reader is used
// by one thread at a time. The conversions need nothing of the caller's
// floating-point environment and raise no exception a trap would catch.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tavol {

enum SampleFormat : int32_t {
    SAMPLE_NONE = -1,
    SAMPLE_U8 = 0,
    SAMPLE_S16 = 1,
    SAMPLE_S20 = 2,
    SAMPLE_S24 = 3,
    SAMPLE_S32 = 4,
    SAMPLE_FLOAT32 = 5,
    SAMPLE_FLOAT64 = 6,
};

struct WavReader {
    std::FILE* stream;  // owned by the caller
    uint64_t position;  // bytes consumed since wav_open started
    int32_t seekable;
    uint64_t data_start;
    uint64_t data_size;  // as declared (by the ds64 chunk of an RF64 or BW64 file)
    // data_size / block_align; 0 when the length is unknown.
    uint64_t frame_count;
    // 1 when the data runs to the end of the stream: the header declared a
    // placeholder (0xFFFFFFFF, as writers to a pipe do, or a size that a RIFF
    // file of that RIFF size cannot hold) rather than a length.
    int32_t unknown_length;
    int32_t format_tag;
    int32_t channels;
    int32_t sample_rate;
    int32_t block_align;
    int32_t bits_per_sample;
    SampleFormat sample_format;  // of the stored samples
    SampleFormat output_format;  // what wav_read_samples delivers; set by the user
    uint32_t channel_mask;       // speaker mask of a WAVE_FORMAT_EXTENSIBLE header, else 0
    // The bits of each sample that hold audio: WAVE_FORMAT_EXTENSIBLE's valid
    // bits when it gives them (1 to bits_per_sample), else bits_per_sample.
    int32_t valid_bits;
    // Where wav_read_samples writes its one message (a width it cannot
    // convert); null for standard error. Set by the user after wav_open.
    std::FILE* messages;
};

// Parses the header and leaves the stream at the first audio byte. Reads
// RIFF/WAVE, and RF64 and BW64 (WAVE with 64-bit sizes in a "ds64" chunk).
// Returns 0, or -1 for a missing reader or stream or a rejected header.
int wav_open(WavReader* reader, std::FILE* stream);

// Prints "%s %d-bit %d Hz %s\n"; nothing for a missing stream or reader.
void wav_print_format(std::FILE* out, const WavReader* reader);

// Reads up to `frames` frames into `buffer` (frames x channels values) in
// output_format, which must be SAMPLE_S16: the only format the buffer holds.
// Returns the frames delivered, 0 at the end of the file or of the data, -1
// on failure: a read error too, whatever the call delivered before it. A
// stream that ends before the declared data does is not a failure: compare
// the frames delivered with frame_count to tell.
int wav_read_samples(WavReader* reader, int16_t* buffer, int32_t frames);

// The width at which wav_read_samples_s32 delivers the samples: the valid
// bits of integer PCM in a container of 1 to 4 bytes (at least 4, the
// narrowest FLAC stream), 24 for floating point; 0 when it cannot read them.
int32_t wav_stream_width(const WavReader* reader);

// Reads up to `frames` frames into `buffer` (frames x channels values) as
// 32-bit values of wav_stream_width bits, with output_format SAMPLE_S32:
// integers exactly as stored (8-bit unsigned made signed, the bits below the
// valid ones shifted out), floating point scaled to 24 bits, rounded toward
// zero and clipped as the 16-bit conversion does. Returns as
// wav_read_samples does; a sample with a bit set below its valid bits, which
// no width could keep, is a failure with a message.
int wav_read_samples_s32(WavReader* reader, int32_t* buffer, int32_t frames);

}  // namespace tavol
