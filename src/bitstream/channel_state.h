// The per-channel record of one frame: its samples, the subframe chosen for
// them and the Rice partitioning of its residual. The analysis fills it and
// the subframe writer reads it; neither needs more of the encoder.
#pragma once

#include <cstdint>

namespace tavol {

inline constexpr int kMaxChannels = 8;
inline constexpr int kMaxBlockSize = 65535;
inline constexpr int kMaxLpcOrder = 32;
inline constexpr int kMaxFixedOrder = 4;
inline constexpr int kMaxPartitionOrder = 8;
inline constexpr int kMaxRiceParam = 14;

// The subframe kinds, by the values their header codes start from.
enum SubframeType : int32_t {
    SUBFRAME_CONSTANT = 0,
    SUBFRAME_VERBATIM = 1,
    SUBFRAME_FIXED = 8,
    SUBFRAME_LPC = 32,
};

// How a frame codes its channels: CHANNELS_APART for any channel count but a
// pair (the header then gives the count), else one of the stereo codings,
// by their frame-header codes.
enum ChannelMode : int32_t {
    CHANNELS_APART = 0,
    CHANNELS_INDEPENDENT = 1,
    CHANNELS_LEFT_SIDE = 8,
    CHANNELS_RIGHT_SIDE = 9,
    CHANNELS_MID_SIDE = 10,
};

struct RiceParams {
    int32_t partition_order;   // 0 to 8
    int32_t rice_params[512];  // 2^partition_order in use
};

struct ChannelState {
    int32_t subframe_type;  // a SubframeType
    int32_t type_code;      // the subframe header's 6-bit type field
    int32_t order;
    int32_t sample_bits;  // 16, or 17 for a side channel
    int32_t coefs[32];
    int32_t shift;
    // Room for the block's samples and residual, owned by whoever holds the
    // record.
    int32_t* samples;
    int32_t* residual;
    RiceParams rice;
};

}  // namespace tavol
