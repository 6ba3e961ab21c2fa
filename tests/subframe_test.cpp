// The subframe decision of one channel and the fixed predictors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "support/encoder_fixture.h"
#include "support/kernel_levels.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

// Later tests fill this struct positionally, so the field order is part of their meaning: {1, 0,
// 4, 0, 2, 6, 17, 12} asks for prediction type 1, orders 0 to 4, order method 0, partition orders
// 2 to 6, 17-bit samples and precision 12. Reordering fields would silently change those cases.
struct Settings {
    int32_t prediction_type = 2;
    int32_t min_order = 1;
    int32_t max_order = 8;
    int32_t order_method = 0;
    int32_t min_partition = 0;
    int32_t max_partition = 5;
    int32_t sample_bits = 16;
    int32_t precision = 12;
};

// Only channel 0 is filled, and the block size follows from the number of samples, so a test
// shortens a block just by passing fewer of them. The samples must fit the kMaxBlockSize room that
// make_state reserves by default.
std::unique_ptr<EncoderState> channel_state(const std::vector<int32_t>& samples,
                                            const Settings& s) {
    auto state = test::make_state();
    // make_state hands the state back with a channel count of 0, so it has to be set here.
    state->channels = 1;
    state->frame_block_size = static_cast<int32_t>(samples.size());
    state->lpc_precision = s.precision;
    state->params.prediction_type = s.prediction_type;
    state->params.min_prediction_order = s.min_order;
    state->params.max_prediction_order = s.max_order;
    state->params.order_method = s.order_method;
    state->params.min_partition_order = s.min_partition;
    state->params.max_partition_order = s.max_partition;
    ChannelState& cs = state->channel_states[0];
    cs.sample_bits = s.sample_bits;
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!samples.empty()) std::memcpy(cs.samples, samples.data(), samples.size() * sizeof(int32_t));
    return state;
}

using test::uniform_noise;

// One cycle takes `period` samples and starts at zero. Rounding to the nearest integer keeps the
// error within half a step, so a slow sine stays smooth enough for the higher orders to pay off.
std::vector<int32_t> sine(size_t n, double amplitude, double period) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] =
            static_cast<int32_t>(std::lround(amplitude * std::sin(6.283185307179586 * i / period)));
    }
    return v;
}

// The copy covers the whole block, warm-up samples included, because the residual buffer stores
// them in its first `order` places.
std::vector<int32_t> residual_of(const EncoderState& state) {
    const ChannelState& cs = state.channel_states[0];
    return {cs.residual, cs.residual + state.frame_block_size};
}

// Each row starts with `order` unchanged warm-up samples, then holds the repeated differences. For
// order 2 the third value is 4 - 2 * -1 + 3 = 9; for order 4 the fifth is -5 - 4 * 1 + 6 * 4 - 4 *
// -1 + 3 = 22.
TEST(FixedResidual, OrdersZeroToFour) {
    const std::vector<int32_t> x = {3, -1, 4, 1, -5, 9, 2, -6};
    const std::vector<std::vector<int32_t>> want = {
        {3, -1, 4, 1, -5, 9, 2, -6},     {3, -4, 5, -3, -6, 14, -7, -8},
        {3, -1, 9, -8, -3, 20, -21, -1}, {3, -1, 4, -17, 5, 23, -41, 20},
        {3, -1, 4, 1, 22, 18, -64, 61},
    };
    for (int32_t order = 0; order <= 4; ++order) {
        // The filler 777 occurs in no expected row, so an entry the function fails to write shows
        // up in the comparison.
        std::vector<int32_t> r(x.size(), 777);
        compute_fixed_residual(test::cpu_kernels(), r.data(), x.data(),
                               static_cast<int32_t>(x.size()), order);
        EXPECT_EQ(r, want[order]) << "order " << order;
    }
    // Order 5 lies beyond the fixed predictors, and the call must then leave the output buffer as
    // it was.
    std::vector<int32_t> untouched(x.size(), 777);
    compute_fixed_residual(test::cpu_kernels(), untouched.data(), x.data(),
                           static_cast<int32_t>(x.size()), 5);
    EXPECT_EQ(untouched, std::vector<int32_t>(x.size(), 777));
}

TEST(FixedResidual, FullScaleSideSignalsStayInRange) {
    // Alternating 17-bit extremes give the largest order-4 residual there is.
    std::vector<int32_t> x(64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = i % 2 ? 65535 : -65536;
    std::vector<int32_t> r(x.size());
    compute_fixed_residual(test::cpu_kernels(), r.data(), x.data(), 64, 4);
    // The weights 1, 4, 6, 4, 1 add up to 16 and the alternating signs make every term pull the
    // same way: the sum is -1048568, just inside -2^20 and far from the 32-bit limits.
    EXPECT_EQ(r[4], -65536 - 4 * 65535 + 6 * -65536 - 4 * 65535 - 65536);
}

// A constant block costs one sample whatever its length, and a verbatim block costs its length
// times the sample width, so four 17-bit samples give 68 bits. Being constant is decided before
// the requested prediction type counts: 4608 equal samples cost 16 bits even with type 0. Two to
// four differing samples stay verbatim although prediction was asked for, and an empty block is
// verbatim at 0 bits.
TEST(EncodeChannel, ShortAndConstantBlocks) {
    struct Case {
        const char* name;
        std::vector<int32_t> samples;
        int32_t prediction_type;
        int32_t sample_bits;
        int32_t type;
        int32_t bits;
    };
    const std::vector<Case> cases = {
        {"one sample", {-5}, 2, 16, 0, 16},
        {"empty block", {}, 2, 16, 1, 0},
        {"two samples", {1, 2}, 2, 16, 1, 32},
        {"three samples", {1, 2, 3}, 1, 16, 1, 48},
        {"four samples", {1, 2, 3, 4}, 2, 17, 1, 68},
        {"constant, verbatim asked", std::vector<int32_t>(4608, -77), 0, 16, 0, 16},
        {"constant side channel", std::vector<int32_t>(100, 0), 2, 17, 0, 17},
        {"equal but the last", {9, 9, 9, 9, 9, 8}, 0, 16, 1, 96},
        {"verbatim asked", uniform_noise(1000, 3000, 1), 0, 17, 1, 17000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.prediction_type = c.prediction_type;
        s.sample_bits = c.sample_bits;
        auto state = channel_state(c.samples, s);
        EXPECT_EQ(test::encode_channel_of(state.get(), 0), c.bits);
        const ChannelState& cs = state->channel_states[0];
        EXPECT_EQ(cs.subframe_type, c.type);
        EXPECT_EQ(cs.type_code, c.type);
        if (c.type == 0) {
            // Only the first entry carries the value of a constant block, so the rest is not
            // checked. Reading samples[0] is fine here because the empty case expects type 1.
            EXPECT_EQ(cs.residual[0], c.samples[0]);
        } else {
            EXPECT_EQ(residual_of(*state), c.samples);
        }
    }
}

// What the fixed branch must choose: orders lo to hi, the lowest of equal
// estimates, and the residual and partitioning of the chosen order.
struct FixedChoice {
    int32_t order;
    uint32_t bits;
    std::vector<int32_t> residual;
    RiceParams rice;
};

// Tries every order from lo to hi with the same kernels as the encoder, which makes this a check
// of the choice between orders rather than of the residual or size functions themselves. `s`
// supplies the partition limits and the sample width; its own order limits are ignored in favour
// of lo and hi.
FixedChoice reference_fixed(const std::vector<int32_t>& x, const Settings& s, int32_t lo,
                            int32_t hi) {
    const int32_t n = static_cast<int32_t>(x.size());
    std::vector<int32_t> r(x.size());
    FixedChoice best{-1, 0, {}, {}};
    for (int32_t o = lo; o <= hi; ++o) {
        RiceParams rice{};
        compute_fixed_residual(test::cpu_kernels(), r.data(), x.data(), n, o);
        const uint32_t bits = fixed_subframe_bits(test::cpu_kernels(), &rice, s.min_partition,
                                                  s.max_partition, r.data(), n, o, s.sample_bits);
        // An order of -1 marks that nothing has been tried yet. The strict comparison keeps the
        // earlier, lower order on a tie, and `r` is copied because the next round overwrites it.
        if (best.order < 0 || bits < best.bits) best = {o, bits, r, rice};
    }
    return best;
}

// lo and hi are the orders the encoder should end up searching, which may differ from those in `s`
// when the block is short. The type code holds the order in its low bits, so order 3 gives 8 + 3 =
// 11.
void expect_fixed(const std::vector<int32_t>& x, const Settings& s, int32_t lo, int32_t hi) {
    auto state = channel_state(x, s);
    const FixedChoice want = reference_fixed(x, s, lo, hi);
    EXPECT_EQ(test::encode_channel_of(state.get(), 0), static_cast<int32_t>(want.bits));
    const ChannelState& cs = state->channel_states[0];
    EXPECT_EQ(cs.subframe_type, 8);
    EXPECT_EQ(cs.order, want.order);
    EXPECT_EQ(cs.type_code, 8 + want.order);
    EXPECT_EQ(residual_of(*state), want.residual);
    // This must stop the function on a mismatch, since the loop below reads 1 << partition_order
    // parameters from both records; partition order 3 means 8 of them.
    ASSERT_EQ(cs.rice.partition_order, want.rice.partition_order);
    for (int32_t j = 0; j < (1 << want.rice.partition_order); ++j) {
        EXPECT_EQ(cs.rice.rice_params[j], want.rice.rice_params[j]);
    }
}

TEST(EncodeChannel, FixedBranch) {
    const auto smooth = sine(4608, 12000.0, 300.0);
    const auto rough = uniform_noise(4608, 12000, 2);
    struct Case {
        const char* name;
        std::vector<int32_t> samples;
        Settings s;
        int32_t lo, hi;
    };
    Settings fixed_all{1, 0, 4, 0, 0, 8, 16, 12};
    Settings fixed_zero{1, 0, 0, 0, 0, 8, 16, 12};
    Settings fixed_side{1, 0, 4, 0, 2, 6, 17, 12};
    // Prediction type 2 is requested, but with 20 or 30 samples and a maximum order of 32 the
    // fixed branch is expected instead. The limits are then cut to 4: orders 1 to 32 become 1 to
    // 4, and 8 to 32 become order 4 alone.
    Settings lpc_short{2, 1, 32, 0, 0, 8, 16, 12};
    Settings lpc_short_high_min{2, 8, 32, 0, 0, 8, 16, 12};
    Settings fixed_low{1, 1, 2, 0, 0, 8, 16, 12};
    const std::vector<Case> cases = {
        {"smooth signal, high order wins", smooth, fixed_all, 0, 4},
        {"noise, low order wins and is recomputed", rough, fixed_all, 0, 4},
        {"order 0 only", rough, fixed_zero, 0, 0},
        {"side channel", smooth, fixed_side, 0, 4},
        {"orders 1 to 2", smooth, fixed_low, 1, 2},
        {"final block shorter than the LPC order", sine(20, 9000.0, 13.0), lpc_short, 1, 4},
        {"short block with min order 8: order 4 only", uniform_noise(30, 100, 3),
         lpc_short_high_min, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_fixed(c.samples, c.s, c.lo, c.hi);
    }
    // Order 0 predicts nothing, so its residual must equal the input sample for sample.
    auto state = channel_state(rough, fixed_zero);
    test::encode_channel_of(state.get(), 0);
    EXPECT_EQ(residual_of(*state), rough);
}

TEST(EncodeChannel, EqualFixedEstimatesKeepTheLowerOrder) {
    // Tiny random blocks with one-bit warm-up samples, among which some
    // orders tie.
    std::mt19937 rng(4);
    // Both partition limits are 0, matching the two zeros passed to fixed_subframe_bits below;
    // otherwise the sizes computed here would not be the ones the encoder compares.
    Settings s{1, 0, 4, 0, 0, 0, 16, 12};
    int ties = 0;
    for (int trial = 0; trial < 20000 && ties < 10; ++trial) {
        std::vector<int32_t> x(12);
        for (int32_t& v : x) v = std::uniform_int_distribution<int32_t>(-2, 2)(rng);
        std::vector<uint32_t> sizes;
        std::vector<int32_t> r(x.size());
        RiceParams rice{};
        for (int32_t o = 0; o <= 4; ++o) {
            compute_fixed_residual(test::cpu_kernels(), r.data(), x.data(), 12, o);
            sizes.push_back(
                fixed_subframe_bits(test::cpu_kernels(), &rice, 0, 0, r.data(), 12, o, 1));
        }
        const uint32_t best = *std::min_element(sizes.begin(), sizes.end());
        // A block with a single smallest size says nothing about ties and is skipped. The search
        // ends after ten ties or 20000 blocks.
        if (std::count(sizes.begin(), sizes.end(), best) < 2) continue;
        ++ties;
        Settings one_bit = s;
        one_bit.sample_bits = 1;
        auto state = channel_state(x, one_bit);
        test::encode_channel_of(state.get(), 0);
        // std::find stops at the first match, and the index equals the order: sizes of 40, 38, 38,
        // 41 and 45 would demand order 1.
        const auto lowest = std::find(sizes.begin(), sizes.end(), best) - sizes.begin();
        EXPECT_EQ(state->channel_states[0].order, lowest);
    }
    // Without this the test would pass without checking anything if no block ever tied.
    EXPECT_GT(ties, 0);
}

// With a spare residual the order search keeps its best candidate instead
// of computing it again; without one it computes it again: the same record.
TEST(EncodeChannel, LpcBranchFillsTheChosenPredictor) {
    auto noisy = sine(4608, 9000.0, 31.7);
    const auto noise = uniform_noise(4608, 3000, 5);
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] += noise[i];
    for (const auto& x : {sine(4608, 15000.0, 97.3), noisy})
        for (const bool spare : {true, false})
            for (int32_t method : {0, 1, 2, 3, 4, 5, 6}) {
                SCOPED_TRACE(testing::Message()
                             << "method " << method << (spare ? "" : ", no spare"));
                Settings s{2, 1, 12, method, 0, 8, 16, 13};
                auto state = channel_state(x, s);
                // Taking the spare buffer away forces the path that computes the winner again.
                // Both paths have to meet the same expectations below.
                if (!spare) state->channel_states[0].spare_residual = nullptr;
                const int32_t bits = test::encode_channel_of(state.get(), 0);
                const ChannelState& cs = state->channel_states[0];
                ASSERT_EQ(cs.subframe_type, 32);
                ASSERT_GE(cs.order, 1);
                ASSERT_LE(cs.order, 12);
                // The order is stored minus one, so orders 1 to 12 map to codes 32 to 43.
                EXPECT_EQ(cs.type_code, 32 + cs.order - 1);
                // Method 0 does no search and takes the maximum order from the settings.
                if (method == 0) {
                    EXPECT_EQ(cs.order, 12);
                }
                // The stored residual and partitioning belong to the stored predictor.
                std::vector<int32_t> r(x.size());
                ASSERT_TRUE(compute_lpc_residual(test::cpu_kernels(), r.data(), x.data(), 4608,
                                                 cs.order, cs.coefs, cs.shift));
                EXPECT_EQ(residual_of(*state), r);
                RiceParams rice{};
                // The limits 0 and 8, the width 16 and the precision 13 repeat the settings above
                // and must change with them, or the two sizes stop being comparable.
                EXPECT_EQ(static_cast<uint32_t>(bits),
                          lpc_subframe_bits(test::cpu_kernels(), &rice, 0, 8, r.data(), 4608,
                                            cs.order, 16, 13));
                ASSERT_EQ(cs.rice.partition_order, rice.partition_order);
                for (int32_t j = 0; j < (1 << rice.partition_order); ++j)
                    EXPECT_EQ(cs.rice.rice_params[j], rice.rice_params[j]) << "partition " << j;
                // 73728 bits is the verbatim cost of the block, which a predictor worth choosing
                // has to beat.
                EXPECT_LT(bits, 4608 * 16);
            }
}

// The methods used elsewhere run from 0 to 6, so 7 is unknown. The values 99 and 1234 are planted
// beforehand to reveal a record or residual written before the failure is returned.
TEST(EncodeChannel, UnknownOrderMethodFailsAndTouchesNothing) {
    const auto x = sine(1000, 15000.0, 50.0);
    Settings s{2, 1, 8, 7, 0, 8, 16, 12};
    auto state = channel_state(x, s);
    ChannelState& cs = state->channel_states[0];
    cs.subframe_type = 99;
    cs.order = 99;
    cs.residual[5] = 1234;
    EXPECT_EQ(test::encode_channel_of(state.get(), 0), -1);
    EXPECT_EQ(cs.subframe_type, 99);
    EXPECT_EQ(cs.order, 99);
    EXPECT_EQ(cs.residual[5], 1234);
}

// A block whose predictors cannot be applied within 32 bits: a slow
// near-full-scale 32-bit sine, which every order predicts smoothly, ending in
// alternating extremes, where each prediction misses by nearly 2^32. (On 16-
// and 17-bit audio the quantised predictors stay far from that; the check
// guards the exactness of the stream, not a case seen in practice.)
std::vector<int32_t> overflowing_block(int32_t n) {
    std::vector<int32_t> x(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // The last 64 samples jump by 4000000000 from one to the next, just under 2^32 =
        // 4294967296, while each sample still fits a signed 32-bit integer.
        x[i] = i >= n - 64 ? (i % 2 ? 2000000000 : -2000000000)
                           : static_cast<int32_t>(std::lround(2.0e9 * std::sin(i / 900.0)));
    }
    return x;
}

TEST(EncodeChannel, ResidualBeyond32BitsIsStoredVerbatim) {
    const int32_t n = 4608;
    const auto x = overflowing_block(n);
    // The analysis really yields predictors whose residual does not fit.
    int32_t qcoefs[32][32];
    int32_t qshifts[32];
    std::vector<double> window(n + 2);
    // The order limit 8 and precision 15 are the ones the encoder gets below. The result 8 says
    // that predictors for orders 1 to 8 were produced, with order k in row k - 1.
    ASSERT_EQ(
        lpc_analyze(test::cpu_kernels(), x.data(), n, 8, 15, 5, qcoefs, qshifts, window.data()), 8);
    std::vector<int32_t> r(n);
    for (int32_t order = 1; order <= 8; ++order) {
        // Every order has to fail here; if one fitted, a searching method could rightly choose it
        // and the verbatim expectation would be wrong.
        ASSERT_FALSE(compute_lpc_residual(test::cpu_kernels(), r.data(), x.data(), n, order,
                                          qcoefs[order - 1], qshifts[order - 1]));
    }
    for (int32_t method = 0; method <= 6; ++method) {
        SCOPED_TRACE(method);
        Settings s{2, 1, 8, method, 0, 8, 32, 15};
        auto state = channel_state(x, s);
        EXPECT_EQ(test::encode_channel_of(state.get(), 0), n * 32);
        EXPECT_EQ(state->channel_states[0].subframe_type, 1);
        EXPECT_EQ(state->channel_states[0].type_code, 1);
        // A failed attempt may already have written predicted values, so the fallback has to leave
        // the original samples in the residual buffer.
        EXPECT_EQ(residual_of(*state), x);
    }
}

}  // namespace
}  // namespace tavol
