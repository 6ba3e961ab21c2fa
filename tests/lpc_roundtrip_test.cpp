// The LPC paths end to end through a decoder no one here wrote: blocks are
// analysed, their order chosen and their residual computed as the encoder
// does, written with the frame writer, and decoded by libFLAC, which must
// give back every sample and the stream's MD5.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"
#include "bitstream/frame_writer.h"
#include "encoder/encoder_state.h"
#include "support/assembled_stream.h"
#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/flac_stream_builder.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

using Bytes = std::vector<uint8_t>;
using Signal = std::vector<int32_t>;

// The tests fill this by position, so reordering the fields would silently change their meaning.
// The partition order may be left out and is then 6.
struct LpcSettings {
    int32_t method;
    int32_t min_order;
    int32_t max_order;
    int32_t precision;
    int32_t max_partition_order = 6;
};

// Sizes with a code of their own come first: 1152 gives 3, and 4096 = 256 << 4 gives 12. Others
// must be spelled out in the frame header, so 200 gives 6 and 1000 gives 7.
int32_t block_size_code(int32_t n) {
    const int32_t sizes[] = {192, 576, 1152, 2304, 4608};
    for (int32_t i = 0; i < 5; ++i) {
        if (n == sizes[i]) return i + 1;
    }
    for (int32_t code = 8; code <= 14; ++code) {
        if (n == (256 << (code - 8))) return code;
    }
    return n <= 256 ? 6 : 7;
}

// A stream of mono or left/side stereo frames whose channels are all coded
// with the LPC analysis; a channel whose chosen predictor leaves a residual
// too wide for 32 bits is coded verbatim instead.
class LpcStream {
  public:
    explicit LpcStream(int32_t channels) : written_(channels) {
        EncoderState* st = state_.get();
        st->channels = channels;
        st->channel_code = channels - 1;
        st->sample_rate = 44100;
        st->sample_rate_code = 9;
        st->bits_per_sample = 16;
        st->bits_per_sample_code = 4;
        // The state keeps the address of a member, so an LpcStream has to stay where it was built.
        st->bit_writer = &writer_;
    }

    // Adds one frame; `audio` holds one signal per channel. Two channels are
    // coded left/side, so the second carries a 17-bit side signal.
    void add(const std::vector<Signal>& audio, const LpcSettings& lpc) {
        EncoderState* st = state_.get();
        const auto n = static_cast<int32_t>(audio[0].size());
        st->frame_block_size = n;
        st->lpc_precision = lpc.precision;
        st->block_size_code = block_size_code(n);
        // Only codes 6 and 7 carry an explicit size, stored less one: 1000 samples give 999, while
        // 4608 has code 5 and gets -1 for none.
        st->block_size_extra = st->block_size_code >= 6 && st->block_size_code <= 7 ? n - 1 : -1;
        // The number of frames added so far, so numbering starts at 0; it has to be read before
        // written_.add below.
        st->frame_number = written_.frames();
        st->channel_mode = st->channels == 2 ? 8 : 0;
        for (int32_t c = 0; c < st->channels; ++c) {
            ChannelState* cs = &st->channel_states[c];
            cs->sample_bits = 16;
            for (int32_t i = 0; i < n; ++i) cs->samples[i] = audio[size_t(c)][size_t(i)];
            if (c == 1) {
                cs->sample_bits = 17;
                // Replaces the copy of the right channel made above with left minus right. 32767 -
                // (-32768) = 65535 is why sample_bits is 17 here.
                for (int32_t i = 0; i < n; ++i)
                    cs->samples[i] = audio[0][size_t(i)] - audio[1][size_t(i)];
            }
            code_channel(cs, n, lpc);
        }

        // Runs after the loop because the writer takes the finished analysis of both channels from
        // the state.
        const Bytes frame = test::counted_frame(&writer_, [&] { test::write_frame_of(st); });
        ASSERT_FALSE(frame.empty());
        // Keeps the audio as passed in, not the side signal, since the decoder undoes the
        // left/side coding.
        written_.add(frame, audio);
    }

    void expect_decodes() const {
        test::StreamInfoFields info;
        // A lower bound below the block sizes in use, whereas the maximum comes from the frames
        // actually added.
        info.min_block_size = 16;
        info.max_block_size = written_.max_block();
        written_.expect_decodes(written_.stream(info));
    }

    int32_t lpc_subframes() const { return lpc_subframes_; }
    int32_t verbatim_subframes() const { return verbatim_subframes_; }
    const std::vector<int32_t>& orders() const { return orders_; }

  private:
    // Takes one channel through the encoder's steps: analysis gives a predictor per order, the
    // search picks an order, and the residual is computed with it. What the frame writer needs is
    // left in the ChannelState.
    void code_channel(ChannelState* cs, int32_t n, const LpcSettings& lpc) {
        EncoderState* st = state_.get();
        int32_t qcoefs[32][32];
        int32_t qshifts[32];
        const int32_t r =
            lpc_analyze(test::cpu_kernels(), cs->samples, n, lpc.max_order, lpc.precision,
                        lpc.method, qcoefs, qshifts, st->window_scratch);
        const int32_t pmax = lpc.max_partition_order;
        // Filled by position, so it must follow the field order of OrderSearch. The 0 and pmax
        // limit the partition orders tried.
        OrderSearch search{&test::cpu_kernels(),
                           cs->samples,
                           n,
                           lpc.min_order,
                           lpc.max_order,
                           lpc.method,
                           r,
                           qcoefs,
                           qshifts,
                           0,
                           pmax,
                           cs->sample_bits,
                           lpc.precision,
                           cs->residual,
                           &cs->rice};
        const int32_t p = select_lpc_order(&search);
        ASSERT_GE(p, 1);
        ASSERT_LE(p, lpc.max_order);
        cs->order = p;
        // Order p is stored in row p - 1, so order 1 uses qcoefs[0] and qshifts[0].
        cs->shift = qshifts[p - 1];
        for (int32_t j = 0; j < p; ++j) cs->coefs[j] = qcoefs[p - 1][j];
        // The search was given the residual buffer as well, so the residual is computed afresh for
        // the chosen order. False means some value doesn't fit 32 bits.
        if (!compute_lpc_residual(test::cpu_kernels(), cs->residual, cs->samples, n, p, cs->coefs,
                                  cs->shift)) {
            cs->subframe_type = 1;
            cs->type_code = 1;
            // The samples replace whatever the failed attempt left in the residual buffer.
            for (int32_t i = 0; i < n; ++i) cs->residual[i] = cs->samples[i];
            ++verbatim_subframes_;
            return;
        }
        cs->subframe_type = 32;
        // Order 1 gives 32 and order 32 gives 63.
        cs->type_code = 32 + p - 1;
        // Called for what it stores in cs->rice; the returned size isn't used. It must follow the
        // final residual, because the Rice parameters have to match the values written.
        lpc_subframe_bits(test::cpu_kernels(), &cs->rice, 0, pmax, cs->residual, n, p,
                          cs->sample_bits, lpc.precision);
        // Verbatim channels add nothing, so this list has as many entries as lpc_subframes_
        // counts.
        orders_.push_back(p);
        ++lpc_subframes_;
    }

    std::unique_ptr<EncoderState> state_ = test::make_state();
    BitWriter writer_{};
    test::AssembledStream written_;
    int32_t lpc_subframes_ = 0;
    int32_t verbatim_subframes_ = 0;
    std::vector<int32_t> orders_;
};

// Tones with noise, within 16 bits.
Signal music(int32_t n, uint32_t seed, double loudness = 1.0) {
    // Seeded, so the same arguments give the same signal again. Loudness scales the tones but not
    // the noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 200.0);
    const double f1 = 0.005 + 0.01 * (seed % 7);
    const double f2 = 0.05 + 0.02 * (seed % 5);
    Signal x(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const double v =
            loudness * (14000.0 * std::sin(i * f1) + 6000.0 * std::sin(i * f2 + 1.0)) + noise(rng);
        // The tones peak at 20000 at most when loudness is 1, so the clamp is there for rare noise
        // values; without it a sample could leave the 16-bit range.
        x[size_t(i)] = static_cast<int32_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return x;
}

TEST(LpcRoundTrip, EveryOrderMethod) {
    for (int32_t method = 0; method <= 6; ++method) {
        SCOPED_TRACE("method " + std::to_string(method));
        LpcStream s(2);
        // The last row sets minimum and maximum to 5, leaving the search a single order to return.
        const LpcSettings settings[] = {
            {method, 1, 8, 12}, {method, 3, 12, 12}, {method, 1, 32, 15}, {method, 5, 5, 9}};
        uint32_t seed = 1;
        for (const LpcSettings& lpc : settings) {
            // 4608 has its own block size code, while 1000 and 577 need the explicit 16-bit size.
            for (const int32_t n : {4608, 1000, 577}) {
                s.add({music(n, seed), music(n, seed + 100, 0.7)}, lpc);
                ++seed;
            }
        }
        s.expect_decodes();
        // Without this, channels that fell back to verbatim would still decode correctly and the
        // LPC path could go untested.
        EXPECT_EQ(s.verbatim_subframes(), 0);
    }
}

TEST(LpcRoundTrip, EveryOrderAndPrecision) {
    // "maximum" with max = q codes order q; every precision is used.
    LpcStream s(1);
    for (int32_t q = 1; q <= 32; ++q) {
        // Runs through 7 to 15: q = 1 gives 8, q = 8 gives 15 and q = 9 gives 7.
        const int32_t precision = 7 + (q % 9);
        s.add({music(1152, uint32_t(q))}, {0, 1, q, precision});
    }
    s.expect_decodes();
    std::vector<int32_t> want;
    for (int32_t q = 1; q <= 32; ++q) want.push_back(q);
    // Also shows that no frame fell back to verbatim, since such a frame would be missing from the
    // list.
    EXPECT_EQ(s.orders(), want);
}

TEST(LpcRoundTrip, PathologicalSignals) {
    // Full-scale square waves, impulses, alternating extremes and silence
    // broken by single clicks; the side channel swings over 17 bits.
    const int32_t n = 4608;
    std::vector<std::vector<Signal>> blocks;
    Signal hi(n), lo(n), square(n), alternating(n);
    Signal impulses(n, 0), click(n, 0);
    for (int32_t i = 0; i < n; ++i) {
        // hi and lo are opposite at each sample, so their side signal jumps between 65535 and
        // -65535.
        hi[size_t(i)] = i % 2 == 0 ? 32767 : -32768;
        lo[size_t(i)] = i % 2 == 0 ? -32768 : 32767;
        square[size_t(i)] = (i / 37) % 2 == 0 ? 32767 : -32768;
        // Multiples of 97 are odd and even in turn, so the impulses alternate in sign.
        if (i % 97 == 0) impulses[size_t(i)] = i % 2 == 0 ? 32767 : -32768;
        alternating[size_t(i)] = (i / 3) % 2 == 0 ? 32767 : -32768;
    }
    click[2304] = -32768;
    blocks.push_back({hi, lo});
    blocks.push_back({square, lo});
    blocks.push_back({impulses, square});
    blocks.push_back({click, hi});
    blocks.push_back({alternating, impulses});
    for (int32_t method = 0; method <= 6; ++method) {
        SCOPED_TRACE("method " + std::to_string(method));
        LpcStream s(2);
        for (const auto& block : blocks) {
            // Partition order 8 would cut 4608 samples into pieces of 18, fewer than the 32
            // warm-up samples of the highest order, so the two limits meet here.
            s.add(block, {method, 1, 32, 15, 8});
            s.add(block, {method, 1, 8, 12, 6});
        }
        // The number of verbatim subframes isn't checked: these signals may overflow the residual,
        // and the fallback has to decode just as exactly.
        s.expect_decodes();
    }
}

}  // namespace
}  // namespace tavol
