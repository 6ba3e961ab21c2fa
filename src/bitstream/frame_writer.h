// Serialises one frame: the frame header with its coded number and CRC-8,
// the subframes of the channel records with their Rice-coded residuals, and
// the footer with its CRC-16.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/bitstream_kernels.h"
#include "bitstream/channel_state.h"

namespace tavol {

// The fields of one frame header, as codes.
struct FrameHeader {
    bool variable_block_size;    // the coded number counts samples, not frames
    uint32_t number;             // the frame's index, or its first sample
    int32_t block_size_code;     // 1 to 14
    int32_t block_size_extra;    // block size - 1 after codes 6 and 7, else -1
    int32_t sample_rate_code;    // 0 to 14
    int32_t sample_rate_value;   // follows the header for codes 12 to 14, else 0
    int32_t channel_assignment;  // channels - 1, or a stereo ChannelMode
    int32_t bits_per_sample_code;
};

// Writes the frame header at the writer's position (reset at the frame start).
void write_frame_header(BitWriter* w, const FrameHeader& header);

// Pads to a byte boundary, appends the CRC-16 of the frame and flushes.
void write_frame_footer(const BitstreamKernels& kernels, BitWriter* w);

// Writes the subframes of `count` channels of n samples in channel order;
// LPC coefficients are stored with their record's precision, or `lpc_precision`
// bits where the record gives none.
void write_subframes(const BitstreamKernels& kernels, BitWriter* w, const ChannelState* channels,
                     int count, int32_t n, int32_t lpc_precision);

// Writes the residual section of one channel of n samples.
void write_residual(const BitstreamKernels& kernels, BitWriter* w, const ChannelState& channel,
                    int32_t n);

}  // namespace tavol
