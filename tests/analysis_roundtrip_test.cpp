// The analysis through a decoder no one here wrote: hard signals coded with
// every subframe path, order method, prediction order and partition order
// are framed by hand, decoded by libFLAC and compared sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "bitstream/bit_writer.h"
#include "bitstream/frame_writer.h"
#include "encoder/encoder_state.h"
#include "support/assembled_stream.h"
#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/kernel_levels.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {
namespace {

using Block = std::vector<int16_t>;  // interleaved

// One stereo test block before interleaving; left and right have the same length.
struct Signal {
    std::string name;
    std::vector<int16_t> left, right;
};

// Samples f at 0 to n - 1, rounding and then clamping to the 16-bit range, since converting an
// out-of-range double to an integer is undefined. f is a plain function pointer, so the lambdas
// passed in cannot capture and get the length as an argument.
std::vector<int16_t> make(int32_t n, double (*f)(int32_t i, int32_t n)) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double x = std::round(f(i, n));
        v[i] = static_cast<int16_t>(x > 32767.0 ? 32767.0 : (x < -32768.0 ? -32768.0 : x));
    }
    return v;
}

// The range is one wider below zero, as in two's complement: amplitude 32767 covers all 16-bit
// values and amplitude 3 gives -4 to 3. The fixed seed makes repeated runs see the same noise.
std::vector<int16_t> noise(int32_t n, int32_t amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-amplitude - 1, amplitude);
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int16_t& x : v) x = static_cast<int16_t>(d(rng));
    return v;
}

// Computes -1 - v rather than -v, because -(-32768) does not fit 16 bits. A sample of 32767
// becomes -32768, so the difference between the two channels is 65535, which needs 17 signed bits.
std::vector<int16_t> negate(const std::vector<int16_t>& v) {
    std::vector<int16_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int16_t>(-1 - v[i]);
    return out;
}

// Pairs chosen so that the side channel reaches 17 bits and every stereo
// coding gets its turn.
std::vector<Signal> signals(int32_t n) {
    const auto sine = make(n, [](int32_t i, int32_t) { return 30000.0 * std::sin(i * 0.031); });
    const auto chirp = make(n, [](int32_t i, int32_t n) {
        const double t = static_cast<double>(i) / n;
        return 32767.0 * std::sin(6.283185307179586 * (20.0 + 9000.0 * t) * t);
    });
    const auto square =
        make(n, [](int32_t i, int32_t) { return (i / 37) % 2 ? 32767.0 : -32768.0; });
    const auto alternating = make(n, [](int32_t i, int32_t) { return i % 2 ? 32767.0 : -32768.0; });
    const auto impulses = make(n, [](int32_t i, int32_t) {
        return i % 101 == 0 ? 32767.0 : (i % 101 == 1 ? -32768.0 : 0.0);
    });
    const auto dc = make(n, [](int32_t, int32_t) { return -32768.0; });
    const auto silence = std::vector<int16_t>(static_cast<size_t>(n), 0);
    const auto loud = noise(n, 32767, 1);
    const auto quiet = noise(n, 3, 2);
    std::vector<int16_t> near_dc = dc;
    // A block of one sample stays plain dc; otherwise the spike would be its whole content.
    if (n > 1) near_dc[n / 2] = 32767;
    return {
        {"sine / chirp", sine, chirp},
        {"noise / quiet noise", loud, quiet},
        {"square / inverted square", square, negate(square)},
        {"alternating / inverted", alternating, negate(alternating)},
        {"alternating / same", alternating, alternating},
        {"impulses / silence", impulses, silence},
        {"silence / silence", silence, silence},
        {"dc / alternating", dc, alternating},
        {"dc with one spike / noise", near_dc, loud},
        {"chirp / chirp plus noise", chirp,
         [&] {
             auto v = chirp;
             // Halving leaves room for the noise: the sum stays within -16388 to 16386, so the
             // cast loses nothing, and the channel remains closely correlated with the chirp on
             // the left.
             for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(v[i] / 2 + quiet[i]);
             return v;
         }()},
    };
}

// How the test frames its blocks: the stereo coding left to the analysis,
// or forced so that every path sees a 17-bit side channel.
enum class Stereo { kChoose, kIndependent, kLeftSide, kRightSide, kMidSide };

// One row of settings for round_trip. The tests fill it by position, so the order of the fields
// matters.
struct Config {
    int32_t prediction_type;
    int32_t min_order, max_order;
    int32_t order_method;
    int32_t min_partition, max_partition;
    Stereo stereo;
};

std::string describe(const Config& c) {
    return "type " + std::to_string(c.prediction_type) + " orders " + std::to_string(c.min_order) +
           "-" + std::to_string(c.max_order) + " method " + std::to_string(c.order_method) +
           " partitions " + std::to_string(c.min_partition) + "-" +
           std::to_string(c.max_partition) + " stereo " +
           std::to_string(static_cast<int>(c.stereo));
}

// Turns the left and right samples into the chosen stereo coding in place and sets the matching
// FLAC channel assignment: 1 for independent, 8 for left/side, 9 for side/right, 10 for mid/side.
// A difference needs one bit more than its inputs, so the side channel's sample_bits goes up by
// one. Both changes build on what is there, so the caller has to reload the samples and the width
// before each block.
void apply_stereo(EncoderState* st, Stereo stereo) {
    int32_t* l = st->channel_states[0].samples;
    int32_t* r = st->channel_states[1].samples;
    const int32_t n = st->frame_block_size;
    switch (stereo) {
        case Stereo::kChoose:
            test::choose_mode_of(st);
            return;
        case Stereo::kIndependent:
            st->channel_mode = 1;
            return;
        case Stereo::kLeftSide:
            st->channel_mode = 8;
            for (int32_t i = 0; i < n; ++i) r[i] = l[i] - r[i];
            st->channel_states[1].sample_bits += 1;
            return;
        case Stereo::kRightSide:
            st->channel_mode = 9;
            // In this coding the side signal comes first, so channel 0 is overwritten and widened
            // while the right channel stays as it is.
            for (int32_t i = 0; i < n; ++i) l[i] = l[i] - r[i];
            st->channel_states[0].sample_bits += 1;
            return;
        case Stereo::kMidSide:
            st->channel_mode = 10;
            for (int32_t i = 0; i < n; ++i) {
                // Both inputs are copied first because l[i] is overwritten before the difference
                // is taken. The bit dropped from the sum is not lost, as sum and difference have
                // the same parity: 3 and -2 give mid 0 and side 5, the odd side restores the sum
                // to 1, and (1 + 5) / 2 is 3 again.
                const int32_t a = l[i], b = r[i];
                l[i] = (a + b) >> 1;
                r[i] = a - b;
            }
            st->channel_states[1].sample_bits += 1;
            return;
    }
}

// Encodes the blocks (each of at most `block_size` samples per channel, all
// but the last exactly that long) as one stream, then decodes it.
void round_trip(const Config& config, int32_t block_size, const std::vector<Block>& blocks,
                int32_t channels) {
    // Attaches the settings to failures reported below, since many configurations run inside one
    // test.
    SCOPED_TRACE(describe(config) + " block " + std::to_string(block_size));
    EncoderContext ctx{};
    ctx.channels = channels;
    ctx.sample_rate = 44100;
    ctx.bits_per_sample = 16;
    ctx.params.compression_level = 5;
    // The preset goes first so that the block size and padding set after it stand.
    ASSERT_EQ(apply_preset(&ctx.params), 0);
    ctx.params.block_size = block_size;
    ctx.params.padding_size = 0;
    uint32_t total = 0;
    // Blocks are interleaved, so the vector size is divided by the channel count to get samples
    // per channel.
    for (const Block& b : blocks) total += static_cast<uint32_t>(b.size() / channels);
    ctx.total_samples = total;
    const int header_length = encoder_init(&ctx);
    ASSERT_GT(header_length, 0);
    EncoderState* st = ctx.state;
    // Settings beyond what validation lets a user combine still code
    // correctly; the analysis is given them directly.
    st->params.prediction_type = config.prediction_type;
    st->params.min_prediction_order = config.min_order;
    st->params.max_prediction_order = config.max_order;
    st->params.order_method = config.order_method;
    st->params.min_partition_order = config.min_partition;
    st->params.max_partition_order = config.max_partition;
    st->params.stereo_method = 1;

    test::AssembledStream written(channels);
    for (const Block& block : blocks) {
        const int32_t n = static_cast<int32_t>(block.size() / channels);
        st->frame_block_size = n;
        // FLAC codes 6 and 7 say that the block size minus one follows in 8 or 16 bits. A block of
        // 192 gets code 6 with 191, 256 still fits with 255, and 4608 gets code 7 with 4607.
        st->block_size_code = n <= 256 ? 6 : 7;
        st->block_size_extra = n - 1;
        std::vector<std::vector<int32_t>> audio(static_cast<size_t>(channels));
        for (int32_t c = 0; c < channels; ++c) {
            // Set again for each block, because apply_stereo may have widened a channel for the
            // one before.
            st->channel_states[c].sample_bits = 16;
            for (int32_t i = 0; i < n; ++i) {
                st->channel_states[c].samples[i] = block[i * channels + c];
                // Keeps the original audio for the comparison; the encoder's copy is about to be
                // rewritten by the stereo coding.
                audio[c].push_back(block[i * channels + c]);
            }
        }
        if (channels == 2) {
            apply_stereo(st, config.stereo);
        } else {
            // With a channel count other than two, config.stereo has no effect.
            st->channel_mode = 0;
        }
        // Stereo coding has to be finished by now, since it changes the samples and widths that
        // the channels are coded from.
        for (int32_t c = 0; c < channels; ++c) ASSERT_GE(test::encode_channel_of(st, c), 0);

        // Room for more than the analysis normally chooses: a predicted
        // subframe of loud noise can be longer than the verbatim coding the
        // frame pipeline falls back to, and here the analysis's own choice is
        // what gets decoded. Only where folded sums wrap (residuals of 2^19
        // and more) can the estimate pick a subframe longer still; the
        // pipeline then codes the frame verbatim, and so does this test.
        const int32_t bound = 4 * frame_size_bound(channels, 16, n) + 1024;
        // The same write is run twice, first to learn the length and then for the bytes. Between
        // the two, the fallback may replace the subframes.
        const auto write = [&] { test::write_frame_of(st); };
        if (test::counted_length(st->bit_writer, write) > bound) {
            for (int32_t c = 0; c < channels; ++c) {
                ChannelState& cs = st->channel_states[c];
                // Type code 1 is FLAC's verbatim subframe, which carries the samples themselves in
                // place of residuals. They are copied after the stereo coding, so a side channel
                // is stored as the difference at its widened size.
                cs.subframe_type = 1;
                cs.type_code = 1;
                std::memcpy(cs.residual, cs.samples, sizeof(int32_t) * static_cast<size_t>(n));
            }
        }
        const std::vector<uint8_t> frame = test::counted_frame(st->bit_writer, write);
        ASSERT_FALSE(frame.empty()) << "frame " << st->frame_number;
        ASSERT_LE(frame.size(), static_cast<size_t>(bound)) << "frame " << st->frame_number;
        written.add(frame, audio);
        // The frame number goes up by one per block, as a FLAC stream of fixed block size counts
        // frames rather than samples.
        st->frame_number += 1;
    }
    // st came from ctx and is not used past this point; decoding works from the collected frames
    // alone.
    encoder_close(&ctx);

    test::StreamInfoFields info;
    // Equal minimum and maximum mark a fixed block size. FLAC lets the last block be shorter, so a
    // short final block does not change these fields.
    info.min_block_size = static_cast<uint32_t>(block_size);
    info.max_block_size = static_cast<uint32_t>(block_size);
    const test::DecodedStream decoded = written.expect_decodes(written.stream(info));
    ASSERT_TRUE(decoded.clean()) << (decoded.errors.empty() ? decoded.state : decoded.errors[0]);
    ASSERT_EQ(decoded.samples.size(), static_cast<size_t>(channels));
    EXPECT_EQ(decoded.samples[0].size(), written.samples());
}

// Makes one interleaved block of n samples per channel from each signal pair, and, if last is
// above zero, a final shorter one from the first pair. The short block has to stay at the end, as
// round_trip accepts a different length only there.
std::vector<Block> stereo_blocks(int32_t n, int32_t last) {
    std::vector<Block> blocks;
    for (const Signal& s : signals(n)) {
        Block b(static_cast<size_t>(2 * n));
        for (int32_t i = 0; i < n; ++i) {
            b[2 * i] = s.left[i];
            b[2 * i + 1] = s.right[i];
        }
        blocks.push_back(std::move(b));
    }
    if (last > 0) {
        // Copies the pair, because the vector it is taken from is gone after this statement.
        const Signal s = signals(last)[0];
        Block b(static_cast<size_t>(2 * last));
        for (int32_t i = 0; i < last; ++i) {
            b[2 * i] = s.left[i];
            b[2 * i + 1] = s.right[i];
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// Runs 7 order methods against 5 stereo codings, 35 streams in all. A block of 4608 can be split
// into 2^8 partitions of 18 samples, so the whole partition range 0 to 8 is possible with orders
// up to 12.
TEST(AnalysisRoundTrip, EveryOrderMethodAndStereoCoding) {
    const auto blocks = stereo_blocks(4608, 1000);
    for (int32_t method = 0; method <= 6; ++method) {
        for (Stereo stereo : {Stereo::kChoose, Stereo::kIndependent, Stereo::kLeftSide,
                              Stereo::kRightSide, Stereo::kMidSide}) {
            round_trip({2, 1, 12, method, 0, 8, stereo}, 4608, blocks, 2);
        }
    }
}

TEST(AnalysisRoundTrip, EveryPredictionOrder) {
    const auto blocks = stereo_blocks(4608, 0);
    // Equal minimum and maximum pin the order. The first partition also gives up as many residuals
    // as the order, so with 18 samples in each of 256 partitions an order of 19 or more cannot go
    // with partition order 8.
    for (int32_t order = 1; order <= 32; ++order) {
        round_trip({2, order, order, 0, 0, 8, Stereo::kMidSide}, 4608, blocks, 2);
    }
    // The searches over the whole range, at the highest precision too.
    round_trip({2, 1, 32, 5, 0, 8, Stereo::kChoose}, 4608, blocks, 2);
    // The blocks are rebuilt for each size because round_trip expects them at the stream's block
    // size.
    round_trip({2, 1, 32, 6, 0, 8, Stereo::kLeftSide}, 16384, stereo_blocks(16384, 0), 2);
    round_trip({2, 1, 32, 1, 0, 8, Stereo::kRightSide}, 32768, stereo_blocks(32768, 0), 2);
}

TEST(AnalysisRoundTrip, EveryPartitionOrder) {
    const auto blocks = stereo_blocks(4608, 0);
    // Pins the partition order for both prediction types. The orders stay at 8 or below, so even
    // the 18-sample partitions of order 8 hold more samples than the predictor takes.
    for (int32_t p = 0; p <= 8; ++p) {
        round_trip({2, 1, 8, 3, p, p, Stereo::kChoose}, 4608, blocks, 2);
        round_trip({1, 0, 4, 0, p, p, Stereo::kLeftSide}, 4608, blocks, 2);
    }
    round_trip({2, 1, 8, 1, 3, 5, Stereo::kMidSide}, 4608, blocks, 2);
}

TEST(AnalysisRoundTrip, FixedAndVerbatimPaths) {
    const auto blocks = stereo_blocks(4608, 20);
    // Covers the 15 ranges with lo <= hi within 0 to 4, the orders that FLAC's fixed predictors
    // have.
    for (int32_t lo = 0; lo <= 4; ++lo) {
        for (int32_t hi = lo; hi <= 4; ++hi) {
            round_trip({1, lo, hi, 0, 0, 6, Stereo::kChoose}, 4608, blocks, 2);
        }
    }
    round_trip({1, 0, 4, 0, 0, 8, Stereo::kMidSide}, 4608, blocks, 2);
    round_trip({0, 1, 8, 0, 0, 8, Stereo::kMidSide}, 4608, blocks, 2);
    round_trip({0, 1, 8, 0, 0, 8, Stereo::kChoose}, 4608, blocks, 2);
}

TEST(AnalysisRoundTrip, OddAndShortBlocks) {
    // Odd lengths allow partition order 0 only; the final short blocks reach
    // the fixed branch (n <= max order), verbatim (n <= 4) and constant (n = 1).
    for (const auto& [n, last] : {std::pair{4607, 33}, std::pair{1152, 20}, std::pair{192, 4},
                                  std::pair{33, 1}, std::pair{4096, 2}, std::pair{577, 3}}) {
        // The lengths also sit on edges: with a maximum order of 32, a block of 33 is the shortest
        // that leaves a residual, a single one. Blocks of 192 and 33 use the 8-bit block size
        // field, and the other full lengths use the 16-bit one.
        const auto blocks = stereo_blocks(n, last);
        round_trip({2, 1, 32, 5, 0, 8, Stereo::kChoose}, n, blocks, 2);
        round_trip({2, 1, 12, 6, 0, 8, Stereo::kMidSide}, n, blocks, 2);
        round_trip({1, 0, 4, 0, 0, 8, Stereo::kRightSide}, n, blocks, 2);
    }
}

TEST(AnalysisRoundTrip, MonoAndManyChannels) {
    for (int32_t channels : {1, 3, 8}) {
        std::vector<Block> blocks;
        const auto sig = signals(4608);
        // Takes the signal pairs two at a time, one block per step; the test on s + 1 keeps the
        // second pair in range.
        for (size_t s = 0; s + 1 < sig.size(); s += 2) {
            Block b(static_cast<size_t>(4608 * channels));
            for (int32_t i = 0; i < 4608; ++i) {
                for (int32_t c = 0; c < channels; ++c) {
                    const auto& src = c % 2 ? sig[s + 1].left : sig[s].right;
                    // Channels of the same parity share a source, so each is rotated by 17 samples
                    // per channel number to make them differ. The remainder wraps the index:
                    // channel 7 at i = 4607 reads 4726 - 4608 = 118.
                    b[i * channels + c] = src[(i + 17 * c) % 4608];
                }
            }
            blocks.push_back(std::move(b));
        }
        round_trip({2, 1, 32, 6, 0, 8, Stereo::kChoose}, 4608, blocks, channels);
        round_trip({1, 0, 4, 0, 0, 8, Stereo::kChoose}, 4608, blocks, channels);
    }
}

// Random settings over random mixtures of the hard signals, a deterministic
// sweep through combinations the tables above do not list.
TEST(AnalysisRoundTrip, RandomSettingsAndSignals) {
    // The seed is fixed and one generator feeds the whole sweep, so adding or removing a pick
    // changes the settings of later trials as well.
    std::mt19937 rng(2024);
    auto pick = [&](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t channels = pick(1, 3) == 1 ? 1 : 2;
        const int32_t block = pick(0, 3) == 0 ? pick(16, 300) : pick(300, 9000);
        const int32_t frames = pick(1, 3);
        Config config;
        config.prediction_type = pick(0, 9) == 0 ? 0 : pick(1, 2);
        // The maximum is drawn before the minimum because the minimum is drawn from the range
        // below it; this keeps the range given to the distribution in order. Type 1 stops at order
        // 4 and may start at 0, while the others run from 1 to 32.
        if (config.prediction_type == 1) {
            config.max_order = pick(0, 4);
            config.min_order = pick(0, config.max_order);
        } else {
            config.max_order = pick(1, 32);
            config.min_order = pick(1, config.max_order);
        }
        config.order_method = pick(0, 6);
        config.max_partition = pick(0, 8);
        config.min_partition = pick(0, config.max_partition);
        // Relies on the enumerators being numbered 0 to 4 without gaps.
        config.stereo = static_cast<Stereo>(pick(0, 4));

        std::vector<Block> blocks;
        for (int32_t f = 0; f < frames; ++f) {
            // Only the final block may be shorter, which about half of the trials try, down to a
            // single sample.
            const int32_t n = f + 1 == frames && pick(0, 1) ? pick(1, block) : block;
            const auto sig = signals(n);
            Block b(static_cast<size_t>(n * channels));
            // Each stretch of the block from another signal, so that the
            // partitions differ.
            int32_t i = 0;
            while (i < n) {
                // A stretch is at least one sample long, so the loop ends; one that would run past
                // the block is cut off by the inner loop's test on n.
                const int32_t len = pick(1, n);
                const Signal& s =
                    sig[static_cast<size_t>(pick(0, static_cast<int32_t>(sig.size()) - 1))];
                for (int32_t j = i; j < n && j < i + len; ++j) {
                    b[j * channels] = s.left[j];
                    if (channels == 2) b[j * channels + 1] = s.right[j];
                }
                i += len;
            }
            blocks.push_back(std::move(b));
        }
        round_trip(config, block, blocks, channels);
        // A failed ASSERT inside round_trip leaves just that function, so the sweep has to stop
        // itself.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tavol
