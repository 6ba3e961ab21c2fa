// Serialises one frame from the encoder state: the frame header with its
// coded number and CRC-8, the subframes with their Rice-coded residuals, and
// the footer with its CRC-16.
#pragma once

#include "encoder/encoder_state.h"

namespace tavol {

// Writes the frame header at the writer's position (reset at the frame start).
void write_frame_header(EncoderState* state);

// Pads to a byte boundary, appends the CRC-16 of the frame and flushes.
void write_frame_footer(EncoderState* state);

// Writes the subframes of all channels in channel order.
void write_subframes(EncoderState* state);

// Writes the residual section of one channel.
void write_residual(EncoderState* state, int channel);

}  // namespace tavol
