// The window sets of the levels above 12, the coefficient precision search
// and the mid-side choice by coded size: the windows' shapes, their weights
// kept per block length, and that each search never codes a channel or a
// frame larger than the choice it searches beyond.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/analysis.h"
#include "encoder/encoder_state.h"
#include "support/encoder_fixture.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

std::vector<double> window_of(int32_t set, int32_t index, int32_t n) {
    std::vector<double> w(static_cast<size_t>(n), -1.0);
    make_window(set, index, n, w.data());
    return w;
}

TEST(Windows, CountsOfTheSets) {
    EXPECT_EQ(window_count(0), 0);
    EXPECT_EQ(window_count(1), 1);
    EXPECT_EQ(window_count(2), 6);
    EXPECT_EQ(window_count(3), 12);
    EXPECT_EQ(window_count(kWindowSets), 0);
    EXPECT_EQ(window_count(-1), 0);
}

// Every weight lies in [0, 1]; the tukey window is symmetric, flat in the
// middle and tapers as 0.5 - 0.5 cos, which the library's cosine confirms.
TEST(Windows, TukeyIsSymmetricFlatAndTapered) {
    for (const int32_t n : {17, 192, 1000, 4608}) {
        SCOPED_TRACE(n);
        const std::vector<double> w = window_of(1, 0, n);
        const int32_t len = static_cast<int32_t>(0.5 * 0.5 * n);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(w[i], w[n - 1 - i]) << i;
            EXPECT_GE(w[i], 0.0);
            EXPECT_LE(w[i], 1.0);
        }
        for (int32_t i = len; i < n - len; ++i) ASSERT_EQ(w[i], 1.0) << i;
        for (int32_t i = 0; i < len; ++i) {
            const double x = (i + 1.0) / (len + 1.0);
            ASSERT_NEAR(w[i], 0.5 - 0.5 * std::cos(3.14159265358979323846 * x), 1e-15) << i;
        }
    }
}

// A partial window weighs its part alone; a punchout window leaves its part
// out and weighs the rest.
TEST(Windows, PartialAndPunchoutCoverTheirParts) {
    const int32_t n = 4608;
    // Set 2: tukey, the two halves, the block without each third.
    for (int32_t half = 0; half < 2; ++half) {
        const std::vector<double> w = window_of(2, 1 + half, n);
        for (int32_t i = 0; i < n; ++i) {
            const bool inside = i >= half * n / 2 && i < (half + 1) * n / 2;
            if (!inside) {
                ASSERT_EQ(w[i], 0.0) << "half " << half << ", " << i;
            } else if (i % (n / 2) == n / 4) {
                EXPECT_EQ(w[i], 1.0) << "half " << half << ", " << i;
            }
            ASSERT_GE(w[i], 0.0);
            ASSERT_LE(w[i], 1.0);
        }
    }
    for (int32_t third = 0; third < 3; ++third) {
        const std::vector<double> w = window_of(2, 3 + third, n);
        const int32_t begin = third * n / 3;
        const int32_t end = (third + 1) * n / 3;
        double outside = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            if (i >= begin && i < end)
                ASSERT_EQ(w[i], 0.0) << "third " << third << ", " << i;
            else
                outside += w[i];
            ASSERT_GE(w[i], 0.0);
            ASSERT_LE(w[i], 1.0);
        }
        EXPECT_GT(outside, n / 3.0);
    }
    // Set 3's welch window: a parabola, highest in the middle, above 0.
    const std::vector<double> welch = window_of(3, 3, n);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_GT(welch[i], 0.0);
        ASSERT_EQ(welch[i], welch[n - 1 - i]);
    }
    EXPECT_GT(welch[n / 2], 0.999);
}

// Windows of blocks too short to taper stay valid weights.
TEST(Windows, TinyBlocks) {
    for (int32_t set = 1; set < kWindowSets; ++set)
        for (int32_t k = 0; k < window_count(set); ++k)
            for (const int32_t n : {1, 2, 3, 5, 8}) {
                const std::vector<double> w = window_of(set, k, n);
                for (const double v : w) {
                    ASSERT_GE(v, 0.0) << set << " " << k << " " << n;
                    ASSERT_LE(v, 1.0) << set << " " << k << " " << n;
                }
            }
}

TEST(WindowBanks, KeepTheWeightsOfRecentLengths) {
    WindowBanks banks;
    const double* a = window_weights(&banks, 2, 4608);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(window_weights(&banks, 2, 4608), a);
    // Each window of the set at k * n.
    for (int32_t k = 0; k < window_count(2); ++k)
        EXPECT_EQ(std::memcmp(a + static_cast<size_t>(k) * 4608, window_of(2, k, 4608).data(),
                              4608 * sizeof(double)),
                  0)
            << k;
    // More lengths than slots: the oldest is made again, every answer right.
    for (int32_t n = 100; n < 100 + 3 * kWindowBankSlots; ++n) {
        const double* w = window_weights(&banks, 2, n);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(std::memcmp(w + 5 * static_cast<size_t>(n), window_of(2, 5, n).data(),
                              static_cast<size_t>(n) * sizeof(double)),
                  0);
    }
    const double* again = window_weights(&banks, 1, 4608);
    EXPECT_EQ(std::memcmp(again, window_of(1, 0, 4608).data(), 4608 * sizeof(double)), 0);
    EXPECT_EQ(window_weights(&banks, 0, 4608), nullptr);
    EXPECT_EQ(window_weights(&banks, 1, 0), nullptr);
}

// A channel of music-like samples: tones, noise and a burst.
std::vector<int32_t> music(int32_t n, uint32_t seed) {
    const std::vector<int32_t> noise = test::white_noise(1, n, seed, 200);
    std::vector<int32_t> x(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double t = i / 44100.0;
        const double v = 7000.0 * std::sin(2 * 3.14159265 * 220.0 * t) +
                         3000.0 * std::sin(2 * 3.14159265 * 1375.0 * t + seed) +
                         (i > n / 2 && i < n / 2 + 300 ? 9000.0 * std::sin(i * 0.9) : 0.0);
        x[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(v)) + noise[i];
    }
    return x;
}

struct ChannelSearch {
    int32_t window_set;
    int32_t min_precision;
    int32_t max_precision;
    int32_t order_method;
};

int32_t channel_bits(const std::vector<int32_t>& x, const ChannelSearch& s) {
    auto state = test::make_state(1, 8192);
    state->channels = 1;
    const int32_t n = static_cast<int32_t>(x.size());
    state->frame_block_size = n;
    state->lpc_precision = 12;
    EncoderParams& p = state->params;
    p.prediction_type = 2;
    p.min_prediction_order = 1;
    p.max_prediction_order = 12;
    p.order_method = s.order_method;
    p.min_partition_order = 0;
    p.max_partition_order = 8;
    p.window_set = s.window_set;
    p.min_precision = s.min_precision;
    p.max_precision = s.max_precision;
    ChannelState& cs = state->channel_states[0];
    cs.sample_bits = 16;
    std::memcpy(cs.samples, x.data(), x.size() * sizeof(int32_t));
    return test::encode_channel_of(state.get(), 0);
}

// A larger set holds the smaller one's windows, a precision range the top
// precision alone: each search keeps the smallest, so never codes larger.
TEST(ChannelSearches, NeverLargerThanWhatTheySearchBeyond) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
        for (const int32_t method : {1, 3, 5, 6}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", -m " << method);
            const std::vector<int32_t> x = music(4608, seed);
            const int32_t tukey = channel_bits(x, {1, 0, 0, method});
            const int32_t six = channel_bits(x, {2, 0, 0, method});
            const int32_t twelve = channel_bits(x, {3, 0, 0, method});
            EXPECT_LE(six, tukey);
            EXPECT_LE(twelve, tukey);
            const int32_t at15 = channel_bits(x, {2, 0, 15, method});
            const int32_t from5 = channel_bits(x, {2, 5, 15, method});
            EXPECT_LE(from5, at15);
            // The classic window at a chosen precision goes through the
            // searching path too.
            EXPECT_GT(channel_bits(x, {0, 0, 15, method}), 0);
        }
    }
}

// The record a search leaves is the subframe it reports: written and decoded
// by libFLAC it gives back every sample (the round trips of the conformance
// tests cover whole streams); here the precision in the record.
TEST(ChannelSearches, RecordHoldsTheChosenPrecision) {
    const std::vector<int32_t> x = music(4608, 9);
    auto state = test::make_state(1, 8192);
    state->channels = 1;
    state->frame_block_size = 4608;
    state->lpc_precision = 12;
    EncoderParams& p = state->params;
    p.prediction_type = 2;
    p.min_prediction_order = 1;
    p.max_prediction_order = 8;
    p.order_method = 0;
    p.max_partition_order = 6;
    p.max_precision = 9;
    ChannelState& cs = state->channel_states[0];
    cs.sample_bits = 16;
    std::memcpy(cs.samples, x.data(), x.size() * sizeof(int32_t));
    ASSERT_GT(test::encode_channel_of(state.get(), 0), 0);
    ASSERT_EQ(cs.subframe_type, SUBFRAME_LPC);
    EXPECT_EQ(cs.precision, 9);
    for (int32_t j = 0; j < cs.order; ++j) {
        EXPECT_GE(cs.coefs[j], -256) << j;
        EXPECT_LE(cs.coefs[j], 255) << j;
    }
}

// The mid-side choice by coded size: every frame is no larger than by the
// estimate, over pairs that favour each of the four codings.
TEST(ExactStereo, FramesNoLargerThanByTheEstimate) {
    const int32_t n = 4608;
    const std::vector<int32_t> a = music(n, 4);
    const std::vector<int32_t> b = music(n, 5);
    const std::vector<int32_t> noise = test::white_noise(1, n, 6, 3000);
    struct Pair {
        const char* name;
        std::vector<int32_t> left, right;
    };
    std::vector<Pair> pairs;
    pairs.push_back({"unrelated", a, b});
    std::vector<int32_t> near(a), loud(a), quiet(a);
    for (int32_t i = 0; i < n; ++i) {
        near[i] = a[i] + noise[i] / 30;
        loud[i] = a[i] + noise[i];
        quiet[i] = a[i] / 3 + noise[i] / 50;
    }
    pairs.push_back({"near copies", a, near});
    pairs.push_back({"left and noisy left", a, loud});
    pairs.push_back({"noisy right", loud, a});
    pairs.push_back({"left and quieter", a, quiet});
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        std::vector<int16_t> interleaved(2 * static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            interleaved[2 * i] =
                static_cast<int16_t>(std::max(-32768, std::min(32767, pair.left[i])));
            interleaved[2 * i + 1] =
                static_cast<int16_t>(std::max(-32768, std::min(32767, pair.right[i])));
        }
        int sizes[2];
        for (const int exact : {0, 1}) {
            EncoderContext ctx{};
            ctx.channels = 2;
            ctx.sample_rate = 44100;
            ctx.bits_per_sample = 16;
            ctx.params.compression_level = 8;
            ASSERT_EQ(apply_preset(&ctx.params), 0);
            ctx.params.exact_stereo = exact;
            ctx.params.block_size = n;
            ASSERT_GT(encoder_init(&ctx), 0);
            std::vector<uint8_t> out(static_cast<size_t>(ctx.max_frame_size));
            sizes[exact] = encode_block(&ctx, out.data(), interleaved.data());
            encoder_close(&ctx);
            ASSERT_GT(sizes[exact], 0);
        }
        EXPECT_LE(sizes[1], sizes[0]);
    }
}

}  // namespace
}  // namespace tavol
