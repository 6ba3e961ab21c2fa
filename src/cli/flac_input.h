// FLAC input for encoding: an input that starts as a FLAC stream is decoded
// and handed to the encoder block by block, as a WAV reader would hand it
// over, with its tags and pictures for the new stream's header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tavol/decoder.h"
#include "tavol/metadata.h"
#include "tavol/wav_reader.h"

namespace tavol {

struct FlacInput {
    FlacDecoderPtr decoder;
    DecodeError error;               // why opening or decoding stopped
    const int32_t* frame = nullptr;  // the rest of the frame being handed over
    uint32_t frame_left = 0;         // samples per channel left in it
    bool ended = false;
    std::vector<std::string> tags;  // the stream's comments that pass check_tag, in order
    std::vector<Picture> pictures;  // its pictures, in order
};

// True when the next byte of `input` opens a FLAC stream ('f' of "fLaC", or
// 'I' of an ID3v2 tag before it), which no WAV file starts with. The byte
// stays in the stream.
bool input_is_flac(std::FILE* input);

// Reads the stream header and describes the stream in `reader` as a WAV
// reader would a WAV of the same samples (no stream of its own is read
// through it). False with `flac->error` set when the stream is no FLAC.
bool flac_input_open(FlacInput* flac, std::FILE* input, WavReader* reader);

// The next `frames` interleaved frames as 16-bit values (wider samples cut
// to their top 16 bits, narrower ones shifted up, as the WAV reader does)
// or at the stream's own width. Returns the frames delivered, 0 at the end,
// -1 when decoding fails (`flac->error` says why).
int flac_input_read(FlacInput* flac, int16_t* out, int32_t frames);
int flac_input_read_s32(FlacInput* flac, int32_t* out, int32_t frames);

}  // namespace tavol
