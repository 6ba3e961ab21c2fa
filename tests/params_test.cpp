/*
 * Checks three functions against tables of expected results: apply_preset, block_size_for_time and
 * validate_settings. One table of preset rows drives two tests: first the fields each level must
 * fill in, then the verdict on those fields at 44100 Hz. The validation cases each start from a
 * fresh stereo, 16-bit, level 5 context that passes as it stands, then edit a few fields, so a
 * changed verdict comes from the edit. The verdicts are 0 for settings inside the subset, 1 for
 * valid settings outside it and -1 for settings that are refused.
 */
#include "tavol/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tavol/encoder.h"

namespace tavol {
namespace {

// The rows below are filled by position, so a member moved or inserted here silently shifts their
// values. Level 8, for example, reads as order method 3, stereo method 1, 105 ms, prediction type
// 2, orders 1 to 12, partition orders 0 to 8 and variable block size 0.
struct PresetRow {
    int32_t level;
    int32_t order_method, stereo_method, block_time_ms, prediction_type;
    int32_t min_order, max_order, min_partition, max_partition, variable_block_size;
    // Rows for levels 0 to 12 and 99 stop before these four members and rely on the zero defaults;
    // levels 13 to 17 spell them out.
    int32_t window_set = 0, min_precision = 0, max_precision = 0, exact_stereo = 0;
};

// The preset table as users see its effect; the help text's summary of
// levels 0 and 1 differs on purpose.
constexpr PresetRow kExpectedPresets[] = {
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

// Gives the listed fields one recognisable value. The level is not among them: it stays 0 until
// the caller sets it.
EncoderParams filled_with(int32_t value) {
    EncoderParams p;
    // Clears the padding bytes and the unlisted fields too, since a caller compares whole
    // structures with memcmp.
    std::memset(&p, 0, sizeof p);
    // A field added to EncoderParams belongs in this chain as well. Left at 0, it would hide a
    // preset that forgets to write a 0 there.
    p.order_method = p.stereo_method = p.block_size = p.block_time_ms = p.padding_size = value;
    p.min_prediction_order = p.max_prediction_order = p.prediction_type = value;
    p.min_partition_order = p.max_partition_order = p.variable_block_size = value;
    p.window_set = p.min_precision = p.max_precision = p.exact_stereo = value;
    return p;
}

// The filler -77 is no expected value in the table, nor the fixed 0 or 4096 below, so a field left
// unwritten cannot match by chance.
TEST(ApplyPreset, EveryLevelFillsEveryFieldFromTheTable) {
    for (const PresetRow& row : kExpectedPresets) {
        SCOPED_TRACE("level " + std::to_string(row.level));
        // Start from garbage so that a field the preset forgets shows up.
        EncoderParams p = filled_with(-77);
        // The level is the input of apply_preset and has to be set before the call; the other
        // fields are its output.
        p.compression_level = row.level;
        ASSERT_EQ(apply_preset(&p), 0);
        EXPECT_EQ(p.compression_level, row.level);
        EXPECT_EQ(p.order_method, row.order_method);
        EXPECT_EQ(p.stereo_method, row.stereo_method);
        // Presets give a duration instead of a size: 0 here leaves the block size to be derived
        // from block_time_ms and the sample rate.
        EXPECT_EQ(p.block_size, 0);
        EXPECT_EQ(p.block_time_ms, row.block_time_ms);
        // Padding has no column in the table because it is the same for all levels.
        EXPECT_EQ(p.padding_size, 4096);
        EXPECT_EQ(p.prediction_type, row.prediction_type);
        EXPECT_EQ(p.min_prediction_order, row.min_order);
        EXPECT_EQ(p.max_prediction_order, row.max_order);
        EXPECT_EQ(p.min_partition_order, row.min_partition);
        EXPECT_EQ(p.max_partition_order, row.max_partition);
        EXPECT_EQ(p.variable_block_size, row.variable_block_size);
        EXPECT_EQ(p.window_set, row.window_set);
        EXPECT_EQ(p.min_precision, row.min_precision);
        EXPECT_EQ(p.max_precision, row.max_precision);
        EXPECT_EQ(p.exact_stereo, row.exact_stereo);
    }
}

TEST(ApplyPreset, UnknownLevelsChangeNothing) {
    // These values sit on the edges of the two known ranges, 0 to 17 and the lone 99.
    for (const int32_t level : {-1, 18, 19, 98, 100}) {
        SCOPED_TRACE("level " + std::to_string(level));
        EncoderParams p = filled_with(-77);
        p.compression_level = level;
        // Taken after the level is set, so the comparison also shows that the refused level itself
        // is left in place.
        const EncoderParams before = p;
        EXPECT_EQ(apply_preset(&p), -1);
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    }
    EXPECT_EQ(apply_preset(nullptr), -1);
}

// The target is rate * ms / 1000 samples. At 44100 Hz, 105 ms makes 4630.5, which goes down to
// 4608, and 53 ms makes 2337.3, which goes down to 2304, while 49 ms makes 2160.9 and only reaches
// 2048.
TEST(BlockSizeForTime, LargestStandardSizeNotAboveTheTarget) {
    struct Case {
        int32_t rate, ms, expected;
    };
    // Both ends are clamped: 8000 Hz for 1 ms is a target of 8 samples yet gives 192, and 192000
    // Hz for 105 ms is 20160 yet gives 16384.
    const Case cases[] = {
        {44100, 27, 1152},     {44100, 105, 4608},
        {44100, 186, 8192},    {8000, 105, 576},
        {44100, 0, 192},       {8000, 1, 192},
        {48000, 4, 192},       {48000, 5, 192},
        {48000, 6, 256},       {48000, 96, 4608},  // a target that is itself a standard size
        {96000, 105, 8192},    {192000, 105, 16384},
        {655350, 1000, 16384}, {44100, 48, 2048},
        {44100, 49, 2048},     {44100, 53, 2304},
        {1, 1, 192},           {655350, 2147483647, 16384},  // the product does not fit 32 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(block_size_for_time(c.rate, c.ms), c.expected)
            << c.rate << " Hz, " << c.ms << " ms";
}

// The baseline must itself validate as 0, or the cases built on it prove nothing. Level 5 at 44100
// Hz derives 4608 samples and uses orders up to 8, both within the subset.
EncoderContext subset_context() {
    EncoderContext ctx;
    // Members not set below get a known value, so a verdict cannot depend on stack contents.
    std::memset(&ctx, 0, sizeof ctx);
    ctx.channels = 2;
    ctx.sample_rate = 44100;
    ctx.bits_per_sample = 16;
    // The level goes in before apply_preset, which reads it to choose the values for the rest of
    // params.
    ctx.params.compression_level = 5;
    apply_preset(&ctx.params);
    return ctx;
}

struct ValidateCase {
    const char* name;
    // Runs on a context whose preset is already applied, so it overrides single fields. Changing
    // only the level does not reload the others: "level 99" keeps the level 5 fields and therefore
    // still expects 0.
    std::function<void(EncoderContext&)> change;
    int expected;
};

TEST(ValidateSettings, SubsetOutsideTheSubsetAndInvalid) {
    const ValidateCase cases[] = {
        {"level 5 defaults", [](EncoderContext&) {}, 0},
        // Channels.
        {"1 channel", [](EncoderContext& c) { c.channels = 1; }, 0},
        {"8 channels", [](EncoderContext& c) { c.channels = 8; }, 0},
        {"0 channels", [](EncoderContext& c) { c.channels = 0; }, -1},
        {"9 channels", [](EncoderContext& c) { c.channels = 9; }, -1},
        // Sample rate.
        {"96000 Hz", [](EncoderContext& c) { c.sample_rate = 96000; }, 0},
        {"44101 Hz", [](EncoderContext& c) { c.sample_rate = 44101; }, 1},
        {"1 Hz", [](EncoderContext& c) { c.sample_rate = 1; }, 1},
        {"655350 Hz", [](EncoderContext& c) { c.sample_rate = 655350; }, 1},
        {"0 Hz", [](EncoderContext& c) { c.sample_rate = 0; }, -1},
        {"655351 Hz", [](EncoderContext& c) { c.sample_rate = 655351; }, -1},
        // Sample size.
        {"8 bits", [](EncoderContext& c) { c.bits_per_sample = 8; }, 0},
        {"24 bits", [](EncoderContext& c) { c.bits_per_sample = 24; }, 0},
        {"10 bits", [](EncoderContext& c) { c.bits_per_sample = 10; }, 1},
        {"4 bits", [](EncoderContext& c) { c.bits_per_sample = 4; }, 1},
        {"32 bits", [](EncoderContext& c) { c.bits_per_sample = 32; }, 1},
        {"3 bits", [](EncoderContext& c) { c.bits_per_sample = 3; }, -1},
        {"33 bits", [](EncoderContext& c) { c.bits_per_sample = 33; }, -1},
        // Level and methods.
        {"level 99", [](EncoderContext& c) { c.params.compression_level = 99; }, 0},
        {"level 18", [](EncoderContext& c) { c.params.compression_level = 18; }, -1},
        {"level 13, 32 orders at 44100",
         [](EncoderContext& c) {
             // The preset is applied again so that its fields take effect. The verdict is 1
             // because 186 ms derives 8192 samples at 44100 Hz and the block size is variable; the
             // highest order is 12, which the subset allows.
             c.params.compression_level = 13;
             apply_preset(&c.params);
         },
         1},
        {"level 100", [](EncoderContext& c) { c.params.compression_level = 100; }, -1},
        {"level -1", [](EncoderContext& c) { c.params.compression_level = -1; }, -1},
        {"order method 6", [](EncoderContext& c) { c.params.order_method = 6; }, 0},
        {"order method -1", [](EncoderContext& c) { c.params.order_method = -1; }, -1},
        {"order method 7", [](EncoderContext& c) { c.params.order_method = 7; }, -1},
        {"stereo method 0", [](EncoderContext& c) { c.params.stereo_method = 0; }, 0},
        {"stereo method 2", [](EncoderContext& c) { c.params.stereo_method = 2; }, -1},
        {"stereo method -1", [](EncoderContext& c) { c.params.stereo_method = -1; }, -1},
        // The searches of the levels above 12.
        {"window set 3", [](EncoderContext& c) { c.params.window_set = 3; }, 0},
        {"window set 4", [](EncoderContext& c) { c.params.window_set = 4; }, -1},
        {"window set -1", [](EncoderContext& c) { c.params.window_set = -1; }, -1},
        {"precision 15", [](EncoderContext& c) { c.params.max_precision = 15; }, 0},
        {"precision 5 to 15",
         [](EncoderContext& c) {
             // Both ends of the accepted range at once; 4 and 16 are refused below.
             c.params.min_precision = 5;
             c.params.max_precision = 15;
         },
         0},
        {"precision 16", [](EncoderContext& c) { c.params.max_precision = 16; }, -1},
        {"precision 4", [](EncoderContext& c) { c.params.max_precision = 4; }, -1},
        {"precision minimum without maximum",
         [](EncoderContext& c) { c.params.min_precision = 12; }, -1},
        {"precision minimum above maximum",
         [](EncoderContext& c) {
             // Each value is acceptable alone, so only their order is at fault.
             c.params.min_precision = 13;
             c.params.max_precision = 12;
         },
         -1},
        {"exact stereo 1", [](EncoderContext& c) { c.params.exact_stereo = 1; }, 0},
        {"exact stereo 2", [](EncoderContext& c) { c.params.exact_stereo = 2; }, -1},
        {"block time -1", [](EncoderContext& c) { c.params.block_time_ms = -1; }, -1},
        // Block size, given and derived.
        {"block time 0 derives 192", [](EncoderContext& c) { c.params.block_time_ms = 0; }, 0},
        {"186 ms derives 8192 at 44100", [](EncoderContext& c) { c.params.block_time_ms = 186; },
         1},
        {"186 ms derives 16384 at 96000",
         [](EncoderContext& c) {
             // 186 ms at 96000 Hz is 17856 samples, which goes down to 16384. That size stays in
             // the subset at this rate, whereas 8192 is already outside it at 44100 and 48000 Hz.
             c.params.block_time_ms = 186;
             c.sample_rate = 96000;
         },
         0},
        {"4096 at 96000",
         [](EncoderContext& c) {
             c.params.block_size = 4096;
             c.sample_rate = 96000;
         },
         0},
        {"4608 at 48000",
         [](EncoderContext& c) {
             // At 48000 Hz 4608 is still inside the subset; the next case shows 8192 outside.
             c.params.block_size = 4608;
             c.sample_rate = 48000;
         },
         0},
        {"8192 at 48000",
         [](EncoderContext& c) {
             c.params.block_size = 8192;
             c.sample_rate = 48000;
         },
         1},
        {"8192 at 44100", [](EncoderContext& c) { c.params.block_size = 8192; }, 1},
        {"8192 at 96000",
         [](EncoderContext& c) {
             c.params.block_size = 8192;
             c.sample_rate = 96000;
         },
         0},
        {"4000", [](EncoderContext& c) { c.params.block_size = 4000; }, 1},
        {"16", [](EncoderContext& c) { c.params.block_size = 16; }, 1},
        {"65535", [](EncoderContext& c) { c.params.block_size = 65535; }, 1},
        {"15", [](EncoderContext& c) { c.params.block_size = 15; }, -1},
        {"65536", [](EncoderContext& c) { c.params.block_size = 65536; }, -1},
        {"-1", [](EncoderContext& c) { c.params.block_size = -1; }, -1},
        // Prediction.
        {"prediction type 3", [](EncoderContext& c) { c.params.prediction_type = 3; }, -1},
        {"prediction type -1", [](EncoderContext& c) { c.params.prediction_type = -1; }, -1},
        {"min order above max",
         [](EncoderContext& c) {
             c.params.min_prediction_order = 5;
             c.params.max_prediction_order = 4;
         },
         -1},
        {"fixed 0 to 4",
         [](EncoderContext& c) {
             // Fixed prediction takes orders 0 to 4, so the baseline's maximum of 8 has to come
             // down along with the change of type.
             c.params.prediction_type = 1;
             c.params.min_prediction_order = 0;
             c.params.max_prediction_order = 4;
         },
         0},
        {"fixed up to 5",
         [](EncoderContext& c) {
             c.params.prediction_type = 1;
             c.params.max_prediction_order = 5;
         },
         -1},
        {"fixed from -1",
         [](EncoderContext& c) {
             // The maximum is lowered to 4 so that the negative minimum is the only reason for
             // refusal.
             c.params.prediction_type = 1;
             c.params.min_prediction_order = -1;
             c.params.max_prediction_order = 4;
         },
         -1},
        {"lpc from 0", [](EncoderContext& c) { c.params.min_prediction_order = 0; }, -1},
        {"lpc up to 33", [](EncoderContext& c) { c.params.max_prediction_order = 33; }, -1},
        {"lpc up to 12 at 44100", [](EncoderContext& c) { c.params.max_prediction_order = 12; }, 0},
        {"lpc up to 13 at 48000",
         [](EncoderContext& c) {
             // One above the limit of 12 that holds up to 48000 Hz. The derived block stays at
             // 4608, so the order alone causes the 1.
             c.params.max_prediction_order = 13;
             c.sample_rate = 48000;
         },
         1},
        {"lpc up to 32 at 44100", [](EncoderContext& c) { c.params.max_prediction_order = 32; }, 1},
        {"lpc up to 32 at 96000",
         [](EncoderContext& c) {
             c.params.max_prediction_order = 32;
             c.sample_rate = 96000;
         },
         0},
        {"verbatim from 0",
         [](EncoderContext& c) {
             // The order range is checked even for prediction type 0, with the same lower bound of
             // 1 as for lpc.
             c.params.prediction_type = 0;
             c.params.min_prediction_order = 0;
         },
         -1},
        {"verbatim 1 to 32 at 96000",
         [](EncoderContext& c) {
             c.params.prediction_type = 0;
             c.params.max_prediction_order = 32;
             c.sample_rate = 96000;
         },
         0},
        // Partitions.
        {"partitions 0 to 8", [](EncoderContext& c) { c.params.max_partition_order = 8; }, 0},
        {"partitions 8 to 8",
         [](EncoderContext& c) {
             // Equal minimum and maximum form a valid range of one order.
             c.params.min_partition_order = 8;
             c.params.max_partition_order = 8;
         },
         0},
        {"partition order 9", [](EncoderContext& c) { c.params.max_partition_order = 9; }, -1},
        {"partition order -1", [](EncoderContext& c) { c.params.min_partition_order = -1; }, -1},
        {"min partition above max",
         [](EncoderContext& c) {
             c.params.min_partition_order = 4;
             c.params.max_partition_order = 3;
         },
         -1},
        // Padding.
        {"padding 0", [](EncoderContext& c) { c.params.padding_size = 0; }, 0},
        {"padding 16777215", [](EncoderContext& c) { c.params.padding_size = 16777215; }, 0},
        {"padding 16777216", [](EncoderContext& c) { c.params.padding_size = 16777216; }, -1},
        {"padding -1", [](EncoderContext& c) { c.params.padding_size = -1; }, -1},
        // Variable block size.
        {"variable 1", [](EncoderContext& c) { c.params.variable_block_size = 1; }, 1},
        {"variable 2", [](EncoderContext& c) { c.params.variable_block_size = 2; }, 1},
        {"variable 3", [](EncoderContext& c) { c.params.variable_block_size = 3; }, -1},
        {"variable -1", [](EncoderContext& c) { c.params.variable_block_size = -1; }, -1},
        {"variable 2 with a bad order",
         [](EncoderContext& c) {
             // Variable block size 2 alone would give 1; the invalid order must win, so a setting
             // outside the subset may not end the checks early.
             c.params.variable_block_size = 2;
             c.params.max_prediction_order = 33;
         },
         -1},
    };
    for (const ValidateCase& c : cases) {
        // Built anew for each case, so no edit carries over to the next.
        EncoderContext ctx = subset_context();
        c.change(ctx);
        EXPECT_EQ(validate_settings(&ctx), c.expected) << c.name;
    }
    EXPECT_EQ(validate_settings(nullptr), -1);
}

TEST(ValidateSettings, PresetsAtCdRate) {
    for (const PresetRow& row : kExpectedPresets) {
        EncoderContext ctx = subset_context();
        ctx.params.compression_level = row.level;
        // Applied over level 5 values, which the preset overwrites.
        ASSERT_EQ(apply_preset(&ctx.params), 0);
        // Orders up to 32 leave the subset at 44100 Hz (levels 11, 12, 99),
        // and so do 8192 samples and a variable block size (13 and up, 99).
        const bool outside = row.max_order > 12 || row.variable_block_size != 0;
        // Level 8 has orders up to 12 and a fixed block size, so 0; level 11 reaches order 32, so
        // 1; level 13 stops at 12 but varies its block size, so 1.
        EXPECT_EQ(validate_settings(&ctx), outside ? 1 : 0) << "level " << row.level;
    }
}

// Validation needs a block size to judge, and with 0 it works from the derived one. That value
// must not be written back, or a later change of rate or duration would meet a size already fixed.
TEST(ValidateSettings, ChangesNothing) {
    EncoderContext ctx = subset_context();
    ctx.params.block_size = 0;
    const EncoderParams before = ctx.params;
    EXPECT_EQ(validate_settings(&ctx), 0);
    EXPECT_EQ(std::memcmp(&ctx.params, &before, sizeof before), 0);
    EXPECT_EQ(ctx.params.block_size, 0);
}

}  // namespace
}  // namespace tavol
