// Test support: Tavol's own decoder run over bytes in memory, and streams
// made by Xiph's flac and metaflac, for the tests that hold the decoder
// against libFLAC and for the fuzz targets' seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavol/decoder.h"

namespace tavol::test {

struct OurDecode {
    int32_t status = DECODE_OK;  // DECODE_OK: the whole stream decoded and checked
    DecodeError error;
    FlacStreamHeader header;
    std::vector<std::vector<int32_t>> samples;  // per channel
    std::vector<uint32_t> block_sizes;          // per frame
};

// Decodes `bytes` with flac_decoder_open and flac_decoder_next on `threads`
// threads, through a stream over the memory.
OurDecode decode_ours(const std::vector<uint8_t>& bytes, int threads = 1);

// Runs Xiph's flac with `args` (such as "-8 --lax") on the WAV `wav`;
// the FLAC bytes, empty when it failed.
std::vector<uint8_t> xiph_encode(const std::vector<uint8_t>& wav, const std::string& args);

// Runs a shell command with FILE standing for a file holding `bytes`; the
// file's bytes afterwards, empty when the command failed.
std::vector<uint8_t> edit_with(const std::vector<uint8_t>& bytes, const std::string& command);

// A WAV whose samples have `bits` significant bits (4 to 32), stored as
// Xiph's flac expects them: left-justified in whole bytes, 8-bit ones
// unsigned, WAVE_FORMAT_EXTENSIBLE when the width is no multiple of 8 or
// there are more than two channels. `values` are the significant values.
std::vector<uint8_t> wav_of_width(const std::vector<int32_t>& values, int channels, int bits,
                                  int rate, uint32_t channel_mask = 0);

// Interleaved test audio of `bits` significant bits: tones, noise and a
// loud stretch, each channel its own.
std::vector<int32_t> test_audio(int channels, int frames, int bits, uint32_t seed);

}  // namespace tavol::test
