// The user-settable encoding parameters, the compression-level presets that
// fill them, and block sizes from block durations. Plain data and pure
// functions: safe from any thread.
#pragma once

#include <cstdint>

namespace tavol {

struct EncoderParams {
    int32_t compression_level;  // preset applied: 0 to 15, or 99
    int32_t order_method;       // 0 maximum ... 6 log search
    int32_t stereo_method;      // 0 independent, 1 choose per frame
    int32_t block_size;         // 0 = derive from block_time_ms; also the current block's size
    int32_t block_time_ms;      // used only when block_size is 0
    int32_t padding_size;       // PADDING block bytes; 0 = none
    int32_t min_prediction_order;
    int32_t max_prediction_order;
    int32_t prediction_type;  // 0 verbatim, 1 fixed, 2 LPC
    int32_t min_partition_order;
    int32_t max_partition_order;
    int32_t variable_block_size;  // 0 fixed, 1 method 1, 2 method 2
    // The searches of the levels above 12, each 0 (off) in the others:
    int32_t window_set;  // 0 the classic window; 1 to 3 it and more windows, the best kept
    // LPC coefficient precision in bits: 0 (both) that of the block size;
    // else max_precision (5 to 15), and with min_precision 5 to max the
    // smallest subframe of every precision from min to max.
    int32_t min_precision;
    int32_t max_precision;
    int32_t exact_stereo;  // 0 the stereo coding by estimate; 1 by coded size
};

// The number of window sets window_set may name (0 to kWindowSets - 1).
inline constexpr int32_t kWindowSets = 4;

// The twelve block sizes the frame header has codes for.
inline constexpr int32_t kStandardBlockSizes[12] = {192, 576,  1152, 2304, 4608, 256,
                                                    512, 1024, 2048, 4096, 8192, 16384};

// Fills every field but compression_level from the level stored in it.
// Returns 0, or -1 (nothing changed) for a null record or a level that is
// neither 0 to 15 nor 99.
int apply_preset(EncoderParams* params);

// The largest standard block size not above sample_rate * ms / 1000, and
// 192 when that is below 192.
int32_t block_size_for_time(int32_t sample_rate, int32_t block_time_ms);

}  // namespace tavol
