// Streams of every integer width from 4 to 32 bits: encoded through the
// 32-bit entries and decoded by libFLAC, every sample and the MD5 checked,
// across levels, channel counts, variable block sizes and signals that sit
// on the edges of the width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "bitstream/md5.h"
#include "support/flac_oracle.h"
#include "support/kernel_levels.h"
#include "support/stream_encoder.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {
namespace {

constexpr int32_t kSegment = 1152;  // one block of the tests' streams

int64_t low_of(int bits) {
    return -(int64_t{1} << (bits - 1));
}
int64_t high_of(int bits) {
    return (int64_t{1} << (bits - 1)) - 1;
}

int32_t clip(int64_t v, int bits) {
    return static_cast<int32_t>(std::min(std::max(v, low_of(bits)), high_of(bits)));
}

// Interleaved frames of `channels` channels at `bits` bits, one block each of
// music-like sines with noise, full-scale alternation of the extremes, a
// lone extreme in silence, a constant, samples with wasted low bits and
// full-scale noise.
std::vector<int32_t> edge_signal(int bits, int channels, uint32_t seed) {
    std::mt19937 rng(seed);
    const double full = static_cast<double>(high_of(bits));
    std::vector<int32_t> out;
    const int segments = 6;
    out.reserve(static_cast<size_t>(segments) * kSegment * channels + 700 * channels);
    for (int seg = 0; seg < segments; seg++) {
        for (int32_t i = 0; i < kSegment; i++) {
            for (int c = 0; c < channels; c++) {
                int64_t v = 0;
                switch (seg) {
                    case 0: {
                        const double x = 0.6 * std::sin(0.013 * i * (c + 1)) +
                                         0.25 * std::sin(0.11 * i + c) +
                                         0.01 * (static_cast<double>(rng() % 2001) - 1000) / 1000;
                        v = static_cast<int64_t>(x * full);
                        break;
                    }
                    case 1:
                        v = ((i + c) & 1) ? high_of(bits) : low_of(bits);
                        break;
                    case 2:
                        v = i == 517 ? (c & 1 ? low_of(bits) : high_of(bits)) : 0;
                        break;
                    case 3:
                        v = high_of(bits) / 3 - c;
                        break;
                    case 4: {
                        // The low third of the bits are zero in every channel.
                        const int wasted = bits / 3;
                        const double x = 0.7 * std::sin(0.02 * i + 0.5 * c);
                        v = (static_cast<int64_t>(x * full) >> wasted) << wasted;
                        break;
                    }
                    default:
                        v = low_of(bits) +
                            static_cast<int64_t>((static_cast<uint64_t>(rng()) << 32 | rng()) %
                                                 (uint64_t{1} << bits));
                        break;
                }
                out.push_back(clip(v, bits));
            }
        }
    }
    // A short last block.
    for (int32_t i = 0; i < 700; i++)
        for (int c = 0; c < channels; c++)
            out.push_back(clip(static_cast<int64_t>(0.3 * full * std::sin(0.05 * i + c)), bits));
    return out;
}

struct WideCase {
    int bits;
    int channels;
    int level;
    int variable;
};

// Encodes and decodes; every sample, the width, the sample count and the
// MD5 (libFLAC checks it against the decoded samples) must come back.
// Encodes and decodes; returns the frames' channel assignments.
std::vector<uint32_t> round_trip_assignments(const WideCase& c,
                                             const std::vector<int32_t>& samples);

void expect_round_trip(const WideCase& c, const std::vector<int32_t>& samples) {
    round_trip_assignments(c, samples);
}

std::vector<uint32_t> round_trip_assignments(const WideCase& c,
                                             const std::vector<int32_t>& samples) {
    std::vector<uint32_t> none;
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << ", channels " << c.channels
                                    << ", level " << c.level << ", -v " << c.variable);
    EncoderContext ctx{};
    ctx.channels = c.channels;
    ctx.sample_rate = 48000;
    ctx.bits_per_sample = c.bits;
    ctx.params.compression_level = c.level;
    EXPECT_EQ(apply_preset(&ctx.params), 0);
    ctx.params.block_size = kSegment;
    ctx.params.variable_block_size = c.variable;
    const size_t frames = samples.size() / static_cast<size_t>(c.channels);
    ctx.total_samples = static_cast<uint32_t>(frames);
    const int header = encoder_init(&ctx);
    EXPECT_GT(header, 0);
    if (header <= 0) return none;
    const test::BlockByBlock encoded =
        test::encode_whole_stream(&ctx, header, samples.data(), frames);
    EXPECT_TRUE(encoded.complete);
    if (!encoded.complete) return none;

    const test::DecodedStream d = test::decode_flac(encoded.stream);
    EXPECT_TRUE(d.clean()) << d.state << (d.errors.empty() ? "" : " " + d.errors[0]);
    if (!d.clean()) return none;
    EXPECT_EQ(d.bits_per_sample, static_cast<uint32_t>(c.bits));
    EXPECT_EQ(d.total_samples, frames);
    EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
    EXPECT_EQ(d.samples.size(), static_cast<size_t>(c.channels));
    if (d.samples.size() != static_cast<size_t>(c.channels)) return none;
    for (int ch = 0; ch < c.channels; ch++) {
        EXPECT_EQ(d.samples[ch].size(), frames);
        if (d.samples[ch].size() != frames) return none;
        for (size_t i = 0; i < frames; i++) {
            if (d.samples[ch][i] != samples[i * c.channels + ch]) {
                ADD_FAILURE() << "channel " << ch << ", sample " << i;
                return none;
            }
        }
    }
    return d.channel_assignments;
}

constexpr int kWidths[] = {4, 8, 12, 16, 17, 20, 23, 24, 31, 32};

TEST(Widths, EveryLevelRoundTripsAtEveryWidth) {
    const int levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 99};
    for (const int bits : kWidths) {
        const std::vector<int32_t> stereo = edge_signal(bits, 2, 7u + bits);
        for (const int level : levels) expect_round_trip({bits, 2, level, 0}, stereo);
    }
}

TEST(Widths, EveryChannelCountRoundTrips) {
    for (const int bits : kWidths) {
        for (int channels = 1; channels <= 8; channels++) {
            const std::vector<int32_t> samples = edge_signal(bits, channels, 100u + bits);
            expect_round_trip({bits, channels, channels % 2 == 0 ? 8 : 5, 0}, samples);
        }
    }
}

// The levels above 12 at every channel count of the widths that take each
// path: 16 bits (the mid-side choice by coded size), 24 and 32.
TEST(Widths, NewLevelsAtEveryChannelCount) {
    for (const int bits : {16, 24, 32}) {
        for (int channels = 1; channels <= 8; channels++) {
            const std::vector<int32_t> samples = edge_signal(bits, channels, 500u + bits);
            for (const int level : {13, 14, 15, 16, 17})
                expect_round_trip({bits, channels, level, 0}, samples);
        }
    }
}

TEST(Widths, VariableBlockSizesRoundTrip) {
    for (const int bits : kWidths) {
        const std::vector<int32_t> samples = edge_signal(bits, 2, 300u + bits);
        for (const int variable : {1, 2}) expect_round_trip({bits, 2, 5, variable}, samples);
    }
}

// A 32-bit pair of extremes in opposite channels has a side signal of 33
// bits; a pair whose difference fits 32 bits may still be coded as a side.
TEST(Widths, ThirtyTwoBitPairsKeepTheirSide) {
    std::vector<int32_t> apart;
    std::vector<int32_t> close;
    for (int32_t i = 0; i < 4 * kSegment; i++) {
        const int32_t v = static_cast<int32_t>(2.0e9 * std::sin(0.01 * i));
        apart.push_back(v);
        apart.push_back(-v);
        close.push_back(v);
        close.push_back(v / 2 + (i % 7));
    }
    // FLAC__CHANNEL_ASSIGNMENT_INDEPENDENT is 0; the side codings follow.
    for (const uint32_t a : round_trip_assignments({32, 2, 8, 0}, apart)) EXPECT_EQ(a, 0u);
    size_t sides = 0;
    for (const uint32_t a : round_trip_assignments({32, 2, 8, 0}, close)) sides += a != 0;
    EXPECT_GT(sides, 0u);
}

// The first block of a stream as one frame: its bytes, for checks of the
// header and subframe fields.
std::vector<uint8_t> first_frame(int bits, int channels, const std::vector<int32_t>& samples) {
    EncoderContext ctx{};
    ctx.channels = channels;
    ctx.sample_rate = 44100;
    ctx.bits_per_sample = bits;
    ctx.params.compression_level = 5;
    apply_preset(&ctx.params);
    ctx.params.block_size = static_cast<int32_t>(samples.size() / channels);
    const int header = encoder_init(&ctx);
    std::vector<uint8_t> frame(static_cast<size_t>(ctx.max_frame_size));
    const int r = header > 0 ? encode_block_s32(&ctx, frame.data(), samples.data()) : -1;
    encoder_close(&ctx);
    frame.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return frame;
}

TEST(Widths, FrameHeaderCodesTheWidth) {
    // The sample-size code sits in the low nibble of byte 3, above the
    // reserved bit; widths without a code take STREAMINFO's (0).
    const struct {
        int bits;
        int code;
    } cases[] = {{8, 1}, {12, 2}, {16, 4}, {20, 5}, {24, 6}, {32, 7}, {4, 0}, {17, 0}, {31, 0}};
    for (const auto& c : cases) {
        std::vector<int32_t> x(256);
        for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<int32_t>(i % 5) - 2;
        const std::vector<uint8_t> frame = first_frame(c.bits, 1, x);
        ASSERT_GE(frame.size(), 4u) << c.bits;
        EXPECT_EQ((frame[3] >> 1) & 7, c.code) << c.bits;
    }
}

TEST(Widths, StreamInfoHoldsTheWidth) {
    for (const int bits : kWidths) {
        EncoderContext ctx{};
        ctx.channels = 2;
        ctx.sample_rate = 96000;
        ctx.bits_per_sample = bits;
        ctx.params.compression_level = 5;
        apply_preset(&ctx.params);
        ASSERT_GT(encoder_init(&ctx), 0) << bits;
        // Bits per sample - 1 in the low bit of byte 20 and the top four of 21.
        const int coded = ((ctx.header[20] & 1) << 4) | (ctx.header[21] >> 4);
        EXPECT_EQ(coded, bits - 1);
        encoder_close(&ctx);
    }
    for (const int bits : {3, 33}) {
        EncoderContext ctx{};
        ctx.channels = 1;
        ctx.sample_rate = 44100;
        ctx.bits_per_sample = bits;
        ctx.params.compression_level = 5;
        apply_preset(&ctx.params);
        EXPECT_EQ(encoder_init(&ctx), -1) << bits;
        encoder_close(&ctx);
    }
}

// A block whose samples share k zero low bits is coded with k wasted bits:
// 24-bit samples holding 16-bit audio cost about what the 16-bit samples do.
// (Channels coded apart: a mid channel of samples with wasted bits must keep
// the low bit of L + R, which costs it a bit per sample, so such pairs go
// to the other codings where the 16-bit stream takes mid/side.)
TEST(Widths, WastedBitsCostNothing) {
    std::vector<int32_t> narrow;
    std::mt19937 rng(5);
    for (int32_t i = 0; i < 4608 * 4; i++) {
        const double x = 9000 * std::sin(0.01 * i) + 3000 * std::sin(0.173 * i);
        narrow.push_back(static_cast<int32_t>(x) + static_cast<int32_t>(rng() % 64) - 32);
        narrow.push_back(static_cast<int32_t>(0.8 * x) + static_cast<int32_t>(rng() % 64) - 32);
    }
    std::vector<int32_t> widened(narrow.size());
    for (size_t i = 0; i < narrow.size(); i++) widened[i] = narrow[i] * 256;

    const auto size_of = [](int bits, const std::vector<int32_t>& samples) {
        EncoderContext ctx{};
        ctx.channels = 2;
        ctx.sample_rate = 44100;
        ctx.bits_per_sample = bits;
        ctx.params.compression_level = 8;
        apply_preset(&ctx.params);
        ctx.params.stereo_method = 0;
        const int header = encoder_init(&ctx);
        const test::BlockByBlock encoded =
            test::encode_whole_stream(&ctx, header, samples.data(), samples.size() / 2);
        EXPECT_TRUE(test::decode_flac(encoded.stream).clean());
        return encoded.stream.size();
    };
    const size_t sixteen = size_of(16, narrow);
    const size_t twenty_four = size_of(24, widened);
    EXPECT_LE(static_cast<double>(twenty_four), 1.002 * static_cast<double>(sixteen));
}

// The 16-bit entry serves narrower streams too, with the same bytes.
TEST(Widths, SixteenBitEntryMatchesThirtyTwoBitEntry) {
    for (const int bits : {8, 12, 16}) {
        const std::vector<int32_t> wide = edge_signal(bits, 2, 900u + bits);
        const std::vector<int16_t> narrow(wide.begin(), wide.end());
        std::vector<uint8_t> streams[2];
        for (int k = 0; k < 2; k++) {
            EncoderContext ctx{};
            ctx.channels = 2;
            ctx.sample_rate = 44100;
            ctx.bits_per_sample = bits;
            ctx.params.compression_level = 5;
            apply_preset(&ctx.params);
            const int header = encoder_init(&ctx);
            streams[k] =
                k == 0
                    ? test::encode_whole_stream(&ctx, header, wide.data(), wide.size() / 2).stream
                    : test::encode_whole_stream(&ctx, header, narrow.data(), narrow.size() / 2)
                          .stream;
        }
        EXPECT_EQ(streams[0], streams[1]) << bits;
    }
}

TEST(Widths, Md5TakesWholeBytesOfTheWidth) {
    const int32_t samples[] = {1, -1, 0x123456, -0x123456};
    const struct {
        int bytes;
        std::vector<uint8_t> fed;
    } cases[] = {
        {1, {0x01, 0xFF, 0x56, 0xAA}},
        {3, {0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0xAA, 0xCB, 0xED}},
    };
    for (const auto& c : cases) {
        Md5Context a{}, b{};
        md5_begin(&a);
        md5_begin(&b);
        md5_add_samples_wide(&a, samples, 2, 2, c.bytes);
        md5_add_bytes(&b, c.fed.data(), static_cast<uint32_t>(c.fed.size()));
        uint8_t da[16], db[16];
        md5_finish(da, &a);
        md5_finish(db, &b);
        EXPECT_EQ(std::memcmp(da, db, 16), 0) << c.bytes;
    }
}

// Full-width noise is cheaper stored raw than Rice-coded, and loud
// residuals need parameters above 14; a 16-bit record keeps to 4-bit
// parameters whatever the residual.
TEST(Widths, RiceSearchEscapesNoiseAndWidensParameters) {
    std::mt19937 rng(11);
    std::vector<int32_t> noise(4096);
    for (int32_t& v : noise) v = static_cast<int32_t>(rng() % (1u << 20)) - (1 << 19);
    // Laplacian residuals of mean magnitude 2^20, as a loud 24-bit
    // prediction leaves them.
    std::vector<int32_t> loud(4096);
    std::exponential_distribution<double> magnitude(1.0 / 1048576.0);
    for (int32_t& v : loud) {
        const auto m = static_cast<int32_t>(std::min(magnitude(rng), 1.0e9));
        v = rng() & 1 ? m : -m;
    }

    RiceParams rice{};
    rice.extended = true;
    rice_partition_search(test::cpu_kernels(), &rice, 0, 4, noise.data(), 4096, 0);
    int escaped = 0;
    for (int j = 0; j < (1 << rice.partition_order); j++)
        if (rice.rice_params[j] == kEscapedPartition) {
            escaped++;
            EXPECT_EQ(rice.raw_bits[j], 20);
        }
    EXPECT_GT(escaped, 0);

    rice_partition_search(test::cpu_kernels(), &rice, 0, 4, loud.data(), 4096, 0);
    for (int j = 0; j < (1 << rice.partition_order); j++) EXPECT_GT(rice.rice_params[j], 14);

    RiceParams plain{};
    rice_partition_search(test::cpu_kernels(), &plain, 0, 4, loud.data(), 4096, 0);
    for (int j = 0; j < (1 << plain.partition_order); j++)
        EXPECT_LE(plain.rice_params[j], kMaxRiceParam);
}

}  // namespace
}  // namespace tavol
