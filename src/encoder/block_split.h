// Where frames start inside one block of the variable block size search:
// the block is cut into eight equal segments and starts[j] marks a frame
// that begins at segment j (starts[0] is always set).
#pragma once

#include <cstdint>

namespace tavol {

// Method 1's measure of each segment: the summed absolute second difference
// of the raw input over all channels, divided by the channel count, plus 1.
// n is a multiple of 8 and at least 128.
void segment_measures(const int16_t* samples, int channels, int32_t n, uint64_t measures[8]);
void segment_measures(const int32_t* samples, int channels, int32_t n, uint64_t measures[8]);

// Method 1: a frame starts where 200 * |change| / previous, in integer
// division, exceeds 100, that is where the measure changes by at least
// 50.5 % of the previous segment's measure (a change of 50 % up to just
// under 50.5 % starts none). The frames of every stored file follow this
// exact test, so it must stay as it is.
void starts_from_measures(const uint64_t measures[8], bool starts[8]);

// Method 2: size[L][k] is the measured length in bytes of part k when the
// block is cut into 2^L equal parts. Eighths merge into quarters, quarters
// into halves, halves into the whole block, each only when strictly smaller.
void starts_from_sizes(const int32_t size[4][8], bool starts[8]);

}  // namespace tavol
