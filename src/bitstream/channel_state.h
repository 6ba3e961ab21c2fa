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
// With 5-bit parameters (residual coding method 1) a partition may take
// parameters up to 30; 31, like 15 with 4-bit ones, marks an escape.
inline constexpr int kMaxWideRiceParam = 30;
// A partition whose residuals are stored as raw signed values of
// raw_bits[i] bits instead of Rice codes.
inline constexpr int32_t kEscapedPartition = -1;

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
    int32_t rice_params[512];  // 2^partition_order in use, or kEscapedPartition
    // Set for streams of another width than 16 bits, whose residuals may
    // need them: the search may then choose parameters above 14 and escaped
    // partitions. Streams of 16 bits keep 4-bit parameters only.
    bool extended;
    uint8_t raw_bits[1 << 8];  // the width of each escaped partition's values
};

struct ChannelState {
    int32_t subframe_type;  // a SubframeType
    int32_t type_code;      // the subframe header's 6-bit type field
    int32_t order;
    // Bits of each coded value: the stream's width, one more for a side
    // channel, less the wasted bits.
    int32_t sample_bits;
    // Low bits that are zero in every sample of the block: the subframe
    // codes the samples shifted right by this many, and a decoder shifts
    // them back.
    int32_t wasted_bits;
    int32_t coefs[32];
    int32_t shift;
    // The coefficients' precision in bits, or 0 for the frame's own (the
    // one of the stream's block size).
    int32_t precision = 0;
    // Room for the block's samples and residual, owned by whoever holds the
    // record.
    int32_t* samples;
    int32_t* residual;
    // Null, or room for another residual of the block, where the order
    // search keeps the best one so far; shared by the records of one
    // encoder, as it serves only while one channel is analysed.
    int32_t* spare_residual;
    // Null, or room for n values, where the order search builds the block's
    // 16-bit sample pairs once for its pair kernels; shared as
    // spare_residual is.
    int32_t* pairs = nullptr;
    RiceParams rice;
};

}  // namespace tavol
