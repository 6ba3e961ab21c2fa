/*
 * Turns a compression level into encoder parameters and judges whether a set of parameters can be
 * used. apply_preset copies a row of a constant table into the caller's EncoderParams;
 * validate_settings then checks the fields as they stand, with the stream's channels, rate and
 * sample size. Presets give the block length as a duration, so the sample count is worked out
 * where the rate is known, inside validate_settings.
 */
#include "tavol/params.h"

#include "encoder/encoder_state.h"
#include "tavol/encoder.h"

namespace tavol {
namespace {

// One row of the preset table; every level shares block_size 0 and 4096
// bytes of padding. The searches above level 12 are off in the others.
struct Preset {
    // Matched by value, not by position: the row for 99 stands between 12 and 13.
    int32_t level;
    int32_t order_method;
    int32_t stereo_method;
    int32_t block_time_ms;
    int32_t prediction_type;
    int32_t min_prediction_order, max_prediction_order;
    int32_t min_partition_order, max_partition_order;
    int32_t variable_block_size;
    // Rows that end at variable_block_size leave this and the next three fields at 0.
    int32_t window_set = 0;
    int32_t min_precision = 0;
    int32_t max_precision = 0;
    int32_t exact_stereo = 0;
};

// Values fill the fields in declaration order, so a moved field changes the meaning of the rows.
// Level 16 ends in 1, 2, 12, 15, 1: variable_block_size 1, window_set 2, precision 12 to 15,
// exact_stereo 1.
constexpr Preset kPresets[] = {
    {0, 1, 0, 27, 1, 2, 2, 4, 4, 0},
    {1, 1, 1, 27, 1, 2, 3, 2, 2, 0},
    {2, 1, 1, 27, 1, 2, 4, 0, 3, 0},
    {3, 1, 1, 105, 2, 1, 6, 0, 3, 0},
    {4, 1, 1, 105, 2, 1, 8, 0, 3, 0},
    {5, 1, 1, 105, 2, 1, 8, 0, 6, 0},
    {6, 2, 1, 105, 2, 1, 8, 0, 8, 0},
    {7, 3, 1, 105, 2, 1, 8, 0, 8, 0},
    {8, 3, 1, 105, 2, 1, 12, 0, 8, 0},
    {9, 6, 1, 105, 2, 1, 12, 0, 8, 0},
    {10, 5, 1, 105, 2, 1, 12, 0, 8, 0},
    {11, 6, 1, 105, 2, 1, 32, 0, 8, 0},
    {12, 5, 1, 105, 2, 1, 32, 0, 8, 0},
    {99, 5, 1, 186, 2, 1, 32, 0, 8, 2},
    {13, 3, 1, 186, 2, 1, 12, 0, 8, 1, 0, 0, 15, 1},
    {14, 6, 1, 186, 2, 1, 32, 0, 8, 1, 0, 0, 15, 0},
    {15, 6, 1, 186, 2, 1, 32, 0, 8, 1, 1, 0, 15, 1},
    {16, 6, 1, 186, 2, 1, 32, 0, 8, 1, 2, 12, 15, 1},
    {17, 6, 1, 186, 2, 1, 32, 0, 8, 1, 3, 12, 15, 1},
};

// The result points into the constant table, so nobody frees it; null means the level has no row.
const Preset* find_preset(int32_t level) {
    for (const Preset& p : kPresets)
        if (p.level == level) return &p;
    return nullptr;
}

bool is_subset_sample_rate(int32_t rate) {
    const int32_t code = sample_rate_code(rate).code;
    return code >= 4 && code <= 11;
}

bool is_subset_sample_size(int32_t bits) {
    return bits == 8 || bits == 12 || bits == 16 || bits == 20 || bits == 24;
}

}  // namespace

// Codes 6 and 7 announce an explicit size, hence the jump: index 4 gives code 5, index 5 gives
// code 8. The 0 for other sizes is what validate_settings tests.
int32_t standard_block_size_code(int32_t n) {
    // The standard sizes are listed in the order of their codes 1-5, 8-14.
    for (int32_t k = 0; k < 12; k++)
        if (kStandardBlockSizes[k] == n) return k < 5 ? k + 1 : k + 3;
    return 0;
}

// Reads compression_level and overwrites the fields below, so individual changes must come after
// this call. An unknown level returns -1 with params untouched.
int apply_preset(EncoderParams* params) {
    if (!params) return -1;
    const Preset* p = find_preset(params->compression_level);
    if (!p) return -1;
    params->order_method = p->order_method;
    params->stereo_method = p->stereo_method;
    // 0 leaves the size to be derived from block_time_ms.
    params->block_size = 0;
    params->block_time_ms = p->block_time_ms;
    params->padding_size = 4096;
    params->min_prediction_order = p->min_prediction_order;
    params->max_prediction_order = p->max_prediction_order;
    params->prediction_type = p->prediction_type;
    params->min_partition_order = p->min_partition_order;
    params->max_partition_order = p->max_partition_order;
    params->variable_block_size = p->variable_block_size;
    params->window_set = p->window_set;
    params->min_precision = p->min_precision;
    params->max_precision = p->max_precision;
    params->exact_stereo = p->exact_stereo;
    return 0;
}

// Picks the largest standard size that fits in the duration. At 44100 Hz, 105 ms is 4630 samples
// and gives 4608; 27 ms is 1190 and gives 1152.
int32_t block_size_for_time(int32_t sample_rate, int32_t block_time_ms) {
    // 64-bit: the highest rate times a long duration overflows 32 bits.
    const int64_t target = static_cast<int64_t>(sample_rate) * block_time_ms / 1000;
    // Also the floor: 8000 Hz for 20 ms is 160 samples, yet the result is 192.
    int32_t result = 192;
    // The sizes are in code order, not ascending, so the loop can't stop at the first one that is
    // too large.
    for (const int32_t s : kStandardBlockSizes)
        if (s <= target && s > result) result = s;
    return result;
}

// Returns -1 for unusable settings, 1 for usable ones outside the subset and 0 otherwise. Leaving
// the subset is only noted on the way, so a later -1 still wins.
int validate_settings(const EncoderContext* ctx) {
    if (!ctx) return -1;
    const EncoderParams& p = ctx->params;
    bool outside_subset = false;

    if (ctx->channels < 1 || ctx->channels > 8) return -1;

    // 655350 is 65535 tens of hertz, the most a 16-bit rate field in a frame header can state.
    if (ctx->sample_rate < 1 || ctx->sample_rate > 655350) return -1;
    if (!is_subset_sample_rate(ctx->sample_rate)) outside_subset = true;

    if (ctx->bits_per_sample < 4 || ctx->bits_per_sample > 32) return -1;
    if (!is_subset_sample_size(ctx->bits_per_sample)) outside_subset = true;

    if (!find_preset(p.compression_level)) return -1;
    if (p.order_method < 0 || p.order_method > 6) return -1;
    if (p.stereo_method < 0 || p.stereo_method > 1) return -1;
    if (p.block_time_ms < 0) return -1;

    // The derived size stays local; ctx keeps its 0.
    const int32_t block_size =
        p.block_size == 0 ? block_size_for_time(ctx->sample_rate, p.block_time_ms) : p.block_size;
    if (block_size < 16 || block_size > 65535) return -1;
    if (standard_block_size_code(block_size) == 0) outside_subset = true;
    // At 44100 Hz a 186 ms preset gives 8192 samples and so leaves the subset.
    if (ctx->sample_rate <= 48000 && block_size > 4608) outside_subset = true;

    if (p.prediction_type < 0 || p.prediction_type > 2) return -1;
    if (p.min_prediction_order > p.max_prediction_order) return -1;
    // Type 1 has the orders of FLAC's fixed predictors, 0 to 4; the other types need at least
    // order 1.
    if (p.prediction_type == 1) {
        if (p.min_prediction_order < 0 || p.max_prediction_order > 4) return -1;
    } else {
        if (p.min_prediction_order < 1 || p.max_prediction_order > 32) return -1;
        if (ctx->sample_rate <= 48000 && p.max_prediction_order > 12) outside_subset = true;
    }

    if (p.min_partition_order > p.max_partition_order) return -1;
    // With min no greater than max, one bound on each keeps both within 0 to 8.
    if (p.min_partition_order < 0 || p.max_partition_order > 8) return -1;

    // 16777215 is the largest value of a metadata block's 24-bit length field.
    if (p.padding_size < 0 || p.padding_size > 16777215) return -1;

    if (p.variable_block_size < 0 || p.variable_block_size > 2) return -1;
    if (p.variable_block_size != 0) outside_subset = true;

    if (p.window_set < 0 || p.window_set >= kWindowSets) return -1;
    if (p.max_precision != 0 && (p.max_precision < 5 || p.max_precision > 15)) return -1;
    // A minimum needs a maximum: 12 with 15 passes, 12 with 0 fails, and 0 with 15 passes.
    if (p.min_precision != 0 &&
        (p.max_precision == 0 || p.min_precision < 5 || p.min_precision > p.max_precision))
        return -1;
    if (p.exact_stereo < 0 || p.exact_stereo > 1) return -1;

    return outside_subset ? 1 : 0;
}

}  // namespace tavol
