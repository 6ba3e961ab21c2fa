// The stereo coding choice and its in-place transforms.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/analysis.h"
#include "support/encoder_fixture.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

// Builds two-channel encoder states in memory, lets the encoder choose a channel mode, and checks
// both the mode and the samples it leaves behind. `stereo_state` loads the inputs and marks both
// channels as 16 bits wide; `right` must hold at least as many samples as `left`, whose size sets
// the block. `choose_mode_of` then overwrites samples and widths inside that state, so expected
// values have to come from the original vectors. `channel` copies one block back out for the
// comparison.
std::unique_ptr<EncoderState> stereo_state(const std::vector<int32_t>& left,
                                           const std::vector<int32_t>& right,
                                           int32_t stereo_method = 1) {
    auto state = test::make_state();
    state->channels = 2;
    state->params.stereo_method = stereo_method;
    state->frame_block_size = static_cast<int32_t>(left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        state->channel_states[0].samples[i] = left[i];
        state->channel_states[1].samples[i] = right[i];
    }
    state->channel_states[0].sample_bits = 16;
    state->channel_states[1].sample_bits = 16;
    return state;
}

using test::uniform_noise;

std::vector<int32_t> channel(const EncoderState& s, int c) {
    return {s.channel_states[c].samples, s.channel_states[c].samples + s.frame_block_size};
}

TEST(ChooseChannelMode, PicksTheCodingAndTransforms) {
    const size_t n = 4608;
    const auto x = uniform_noise(n, 20000, 1);
    const auto y = uniform_noise(n, 6000, 2);
    const auto d = uniform_noise(n, 3000, 3);
    // Each sum makes one mode the cheap one. With left y and right x+y the difference is -x, so
    // left/side stores y and x instead of y and x+y. With left x+d and right x-d, mid is exactly x
    // and side is 2d.
    std::vector<int32_t> x_plus_y(n), x_plus_d(n), x_minus_d(n);
    for (size_t i = 0; i < n; ++i) {
        x_plus_y[i] = x[i] + y[i];
        x_plus_d[i] = x[i] + d[i];
        x_minus_d[i] = x[i] - d[i];
    }
    struct Case {
        const char* name;
        std::vector<int32_t> left, right;
        int32_t mode;
    };
    const std::vector<Case> cases = {
        {"unrelated channels", x, y, 1},
        {"left is part of right", y, x_plus_y, 8},
        {"right is part of left", x_plus_y, y, 9},
        {"nearly equal channels", x_plus_d, x_minus_d, 10},
        // Equal totals: independent and right/side cost the same.
        {"silent right", x, std::vector<int32_t>(n, 0), 1},
        {"both silent", std::vector<int32_t>(n, 0), std::vector<int32_t>(n, 0), 1},
        // Side is all zeros; left/side, right/side and mid/side tie.
        {"identical channels", x, x, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = stereo_state(c.left, c.right);
        test::choose_mode_of(state.get());
        // Stops here on a wrong mode, because the expected samples below are derived from
        // `c.mode`.
        ASSERT_EQ(state->channel_mode, c.mode);
        std::vector<int32_t> want0 = c.left, want1 = c.right;
        int32_t bits0 = 16, bits1 = 16;
        for (size_t i = 0; i < n; ++i) {
            const int32_t l = c.left[i], r = c.right[i];
            // Mode 8 keeps left in channel 0 and puts the side in channel 1; mode 9 puts the side
            // in channel 0 and keeps right in channel 1.
            if (c.mode == 8) want1[i] = l - r;
            if (c.mode == 9) want0[i] = l - r;
            if (c.mode == 10) {
                want0[i] = (l + r) >> 1;  // toward minus infinity for odd negative sums
                want1[i] = l - r;
            }
        }
        // The difference of two 16-bit samples reaches from -65535 to 65535 and needs 17 bits; a
        // kept channel or the mid still fits 16.
        if (c.mode == 8 || c.mode == 10) bits1 = 17;
        if (c.mode == 9) bits0 = 17;
        EXPECT_EQ(channel(*state, 0), want0);
        EXPECT_EQ(channel(*state, 1), want1);
        EXPECT_EQ(state->channel_states[0].sample_bits, bits0);
        EXPECT_EQ(state->channel_states[1].sample_bits, bits1);
    }
}

TEST(ChooseChannelMode, MidRoundsTowardMinusInfinity) {
    const size_t n = 4608;
    const auto x = uniform_noise(n, 20000, 1);
    const auto d = uniform_noise(n, 3000, 3);
    std::vector<int32_t> left(n), right(n);
    for (size_t i = 0; i < n; ++i) {
        left[i] = x[i] + d[i];
        right[i] = x[i] - d[i];
    }
    // Everywhere else the sum is 2x, which is even and shows no rounding. Here -3 + -2 = -5, and
    // -5 >> 1 is -3 where a division would give -2; the positive pair gives 5 >> 1 = 2.
    left[10] = -3;
    right[10] = -2;
    left[11] = 3;
    right[11] = 2;
    auto state = stereo_state(left, right);
    test::choose_mode_of(state.get());
    ASSERT_EQ(state->channel_mode, 10);
    EXPECT_EQ(state->channel_states[0].samples[10], -3);
    EXPECT_EQ(state->channel_states[1].samples[10], -1);
    EXPECT_EQ(state->channel_states[0].samples[11], 2);
    EXPECT_EQ(state->channel_states[1].samples[11], 1);
}

TEST(ChooseChannelMode, ShortBlocksAndMethodZeroStayIndependent) {
    // Identical channels would choose left/side as soon as the search runs.
    for (const auto& [n, method, mode] : {std::tuple{32, 1, 1}, std::tuple{33, 1, 8},
                                          std::tuple{4608, 0, 1}, std::tuple{1, 1, 1}}) {
        // The search starts between 32 and 33 samples: the same identical channels stay
        // independent at 32 and become left/side at 33. Method 0 keeps even a full 4608 block
        // independent.
        const auto x = uniform_noise(static_cast<size_t>(n), 10000, 5);
        auto state = stereo_state(x, x, method);
        test::choose_mode_of(state.get());
        EXPECT_EQ(state->channel_mode, mode) << "n " << n << " method " << method;
        // Independent coding must leave the input as it was. Had the side been taken, channel 1
        // would be all zeros and 17 bits wide.
        if (mode == 1) {
            EXPECT_EQ(channel(*state, 0), x);
            EXPECT_EQ(channel(*state, 1), x);
            EXPECT_EQ(state->channel_states[1].sample_bits, 16);
        }
    }
}

TEST(ChooseChannelMode, ExtremeSamplesDoNotOverflow) {
    // Alternating full-scale extremes: the largest second differences there are.
    std::vector<int32_t> left(4096), right(4096);
    for (size_t i = 0; i < left.size(); ++i) {
        // The channels are mirror images, so each pair sums to -1 and mid is -1 >> 1 = -1. The
        // side swings between -65535 and 65535, and its second differences reach 262140.
        left[i] = i % 2 ? 32767 : -32768;
        right[i] = i % 2 ? -32768 : 32767;
    }
    auto state = stereo_state(left, right);
    test::choose_mode_of(state.get());
    EXPECT_EQ(state->channel_mode, 10);  // mid is the constant -1
    EXPECT_EQ(state->channel_states[0].samples[0], -1);
    EXPECT_EQ(state->channel_states[1].samples[1], 65535);
}

}  // namespace
}  // namespace tavol
