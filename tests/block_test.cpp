#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "encoder/block_split.h"
#include "encoder/encoder_state.h"
#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/stream_encoder.h"
#include "support/wav_writer.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {
namespace {

using test::decode_flac;
using test::white_noise;

using test::Encoder;
using test::to16;

using Encoded = test::BlockByBlock;

// Encodes the signal in blocks of the configured size (the last one
// shorter) and finishes the header as the driver does.
Encoded encode_stream(int channels, int block_size, int variable,
                      const std::vector<int16_t>& samples) {
    Encoder enc(channels, 44100, block_size, variable);
    EXPECT_GT(enc.header_length, 0);
    Encoded out = test::encode_whole_stream(&enc.ctx, enc.header_length, samples.data(),
                                            samples.size() / static_cast<size_t>(channels));
    EXPECT_TRUE(out.sizes_kept);
    for (const int r : out.block_results) EXPECT_LE(r, enc.ctx.max_frame_size);
    return out;
}

// Decodes and checks every sample, the MD5 and the sample numbers of the
// frames; returns the frame lengths in samples.
std::vector<uint32_t> check_round_trip(const Encoded& e, int channels,
                                       const std::vector<int16_t>& samples) {
    const auto d = decode_flac(e.stream);
    EXPECT_TRUE(d.clean()) << d.state << (d.errors.empty() ? "" : " " + d.errors[0]);
    EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    if (d.samples.size() != static_cast<size_t>(channels)) {
        ADD_FAILURE() << "channels " << d.samples.size();
        return {};
    }
    for (int c = 0; c < channels; c++) {
        EXPECT_EQ(d.samples[c].size(), frames);
        for (size_t i = 0; i < std::min(frames, d.samples[c].size()); i++)
            if (d.samples[c][i] != samples[i * channels + c]) {
                ADD_FAILURE() << "channel " << c << " sample " << i;
                break;
            }
    }
    uint64_t first = 0;
    for (size_t f = 0; f < d.block_sizes.size(); f++) {
        EXPECT_EQ(d.frame_first_sample[f], first) << "frame " << f;
        first += d.block_sizes[f];
    }
    return d.block_sizes;
}

TEST(SplitByMeasure, BoundaryWhereTheMeasureChangesByMoreThanHalf) {
    struct Case {
        uint64_t measures[8];
        bool starts[8];
    };
    const Case cases[] = {
        {{100, 151, 151, 151, 151, 151, 151, 151}, {1, 1, 0, 0, 0, 0, 0, 0}},
        {{100, 150, 150, 150, 150, 150, 150, 150}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {{100, 49, 49, 49, 49, 49, 49, 49}, {1, 1, 0, 0, 0, 0, 0, 0}},
        {{100, 50, 50, 50, 50, 50, 50, 50}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {{1, 1, 1, 1, 2, 2, 2, 2}, {1, 0, 0, 0, 1, 0, 0, 0}},
        {{1, 1000, 1, 1000, 1, 1000, 1, 1000}, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        bool starts[8];
        starts_from_measures(c.measures, starts);
        for (int j = 0; j < 8; j++) EXPECT_EQ(starts[j], c.starts[j]) << "segment " << j;
    }
}

TEST(SplitByMeasure, SegmentMeasures) {
    // Stereo, n = 128 (segments of 16): a step of 10 in the left channel of
    // segment 2 adds 10 + 10, a step of 3 in the right channel 3 + 3. A
    // step of 8 at the last sample of segment 5 counts once, there only.
    std::vector<int16_t> s(2 * 128, 0);
    for (int i = 2 * 16 + 5; i < 128; i++) s[2 * i] = 10;
    for (int i = 2 * 16 + 8; i < 128; i++) s[2 * i + 1] = 3;
    for (int i = 5 * 16 + 15; i < 128; i++) s[2 * i] += 8;
    uint64_t m[8];
    segment_measures(s.data(), 2, 128, m);
    const uint64_t expect[8] = {1, 1, (20 + 6) / 2 + 1, 1, 1, 8 / 2 + 1, 1, 1};
    for (int j = 0; j < 8; j++) EXPECT_EQ(m[j], expect[j]) << j;
}

TEST(SplitBySize, MergesOnlyOnStrictlySmallerSizes) {
    struct Case {
        const char* what;
        int32_t size[4][8];
        bool starts[8];
    };
    const Case cases[] = {
        {"every merge smaller",
         {{100}, {60, 60}, {35, 35, 35, 35}, {20, 20, 20, 20, 20, 20, 20, 20}},
         {1, 0, 0, 0, 0, 0, 0, 0}},
        {"no merge smaller",
         {{200}, {100, 100}, {50, 50, 50, 50}, {20, 20, 20, 20, 20, 20, 20, 20}},
         {1, 1, 1, 1, 1, 1, 1, 1}},
        {"ties keep the split",
         {{80}, {40, 40}, {20, 20, 20, 20}, {10, 10, 10, 10, 10, 10, 10, 10}},
         {1, 1, 1, 1, 1, 1, 1, 1}},
        {"a half that ties with its quarters keeps them",
         {{10}, {38, 38}, {19, 19, 19, 19}, {10, 10, 10, 10, 10, 10, 10, 10}},
         {1, 0, 1, 0, 1, 0, 1, 0}},
        {"a block that ties with its halves keeps them",
         {{74}, {37, 37}, {19, 19, 19, 19}, {10, 10, 10, 10, 10, 10, 10, 10}},
         {1, 0, 0, 0, 1, 0, 0, 0}},
        {"a half merges only when both its quarters are whole",
         {{10}, {30, 30}, {19, 25, 19, 19}, {10, 10, 10, 10, 10, 10, 10, 10}},
         {1, 0, 1, 1, 1, 0, 0, 0}},
        {"the whole block needs both halves whole",
         {{10}, {30, 50}, {19, 19, 19, 19}, {10, 10, 10, 10, 10, 10, 10, 10}},
         {1, 0, 0, 0, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool starts[8];
        starts_from_sizes(c.size, starts);
        for (int j = 0; j < 8; j++) EXPECT_EQ(starts[j], c.starts[j]) << "segment " << j;
    }
}

TEST(VariableBlock, Method1ConstantBlockIsOneFrame) {
    const std::vector<int16_t> s(2 * 4608, 1234);
    uint64_t m[8];
    segment_measures(s.data(), 2, 4608, m);
    for (const uint64_t v : m) EXPECT_EQ(v, 1u);
    const auto e = encode_stream(2, 4608, 1, s);
    EXPECT_EQ(check_round_trip(e, 2, s), std::vector<uint32_t>{4608});
}

TEST(VariableBlock, Method1SplitsWhereSilenceTurnsLoud) {
    auto s = to16(white_noise(2, 4608, 21, 20000));
    std::fill(s.begin(), s.begin() + 2 * 2304, 0);
    const auto e = encode_stream(2, 4608, 1, s);
    const auto sizes = check_round_trip(e, 2, s);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], 2304u);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0u), 4608u);
}

TEST(VariableBlock, Method2MergesWhenEveryMergeIsSmaller) {
    // Constant channels: every frame costs its header and two constant
    // subframes, so one frame always beats two.
    std::vector<int16_t> s(2 * 4608 * 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = i % 2 ? -567 : 1234;
    const auto e = encode_stream(2, 4608, 2, s);
    EXPECT_EQ(check_round_trip(e, 2, s), (std::vector<uint32_t>{4608, 4608}));
}

TEST(VariableBlock, Method2KeepsEighthsThatDifferInKind) {
    // Silent and loud eighths alternate: merging any two costs a coded loud
    // frame where a constant one was enough.
    auto s = to16(white_noise(1, 4608, 4, 30000));
    for (int j = 0; j < 8; j += 2) std::fill(s.begin() + j * 576, s.begin() + (j + 1) * 576, 0);
    const auto e = encode_stream(1, 4608, 2, s);
    EXPECT_EQ(check_round_trip(e, 1, s), std::vector<uint32_t>(8, 576));
    // The block's result is the sum of its frames.
    ASSERT_EQ(e.block_results.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(e.block_results[0]), e.stream.size() - e.header_length);
}

TEST(VariableBlock, BlocksOutsideTheSearchAreOneFrame) {
    for (const int method : {1, 2}) {
        SCOPED_TRACE(method);
        // 4610 is not a multiple of 8, 120 is below 128: the last blocks.
        const auto s = to16(white_noise(2, 4610 + 4610 + 120, 8, 5000));
        auto mixed = s;
        for (size_t i = 0; i < 2 * 2000; i++) mixed[i] = 0;
        const auto e = encode_stream(2, 4610, method, mixed);
        EXPECT_EQ(check_round_trip(e, 2, mixed), (std::vector<uint32_t>{4610, 4610, 120}));
    }
}

TEST(VariableBlock, BlocksOf128AreTheShortestSearched) {
    // Silence, then noise: the search cuts the block where the noise starts.
    auto s = to16(white_noise(1, 128, 3, 20000));
    std::fill(s.begin(), s.begin() + 64, 0);
    for (const int method : {1, 2}) {
        SCOPED_TRACE(method);
        const auto sizes = check_round_trip(encode_stream(1, 128, method, s), 1, s);
        ASSERT_GE(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], 64u);
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0u), 128u);
    }
}

// Eight verbatim frames of full-scale noise, segments of an odd length so
// the per-frame rounding adds up, into a buffer of exactly max_frame_size.
TEST(VariableBlock, FramesOfOneBlockStayInsideTheBuffer) {
    for (const int n : {136, 4608}) {
        SCOPED_TRACE(n);
        auto s = to16(white_noise(2, n * 3, 13, 32767));
        // Quiet and loud segments alternate, so method 1 starts a frame at
        // every segment.
        for (int j = 0; j < 24; j += 2)
            for (int i = j * (n / 8); i < (j + 1) * (n / 8); i++) {
                s[2 * i] = static_cast<int16_t>(s[2 * i] / 256);
                s[2 * i + 1] = static_cast<int16_t>(s[2 * i + 1] / 256);
            }
        for (const int method : {1, 2}) {
            const auto e = encode_stream(2, n, method, s);
            const auto sizes = check_round_trip(e, 2, s);
            if (method == 1) {
                EXPECT_EQ(sizes.size(), 24u);
            }
        }
    }
}

// Each frame of a searched block is held to the room left in the caller's
// buffer: when the buffer is too short for all of them the block fails, and
// nothing is stored past the buffer's end.
TEST(VariableBlock, NeverRunsPastAShortBuffer) {
    Encoder enc(2, 44100, 4608, 1);
    ASSERT_GT(enc.header_length, 0);
    // Quiet and loud eighths alternate, so every eighth is a frame of its
    // own and the loud ones come out verbatim.
    auto s = to16(white_noise(2, 4608, 17, 32767));
    for (int j = 0; j < 8; j += 2)
        for (int i = j * 576; i < (j + 1) * 576; i++) {
            s[2 * i] = static_cast<int16_t>(s[2 * i] / 256);
            s[2 * i + 1] = static_cast<int16_t>(s[2 * i + 1] / 256);
        }
    std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size), 0xA5);
    const int32_t room = 3000;  // the first, quiet frame fits; the second does not
    enc.ctx.max_frame_size = room;
    enc.ctx.params.block_size = 4608;
    EXPECT_EQ(encode_block(&enc.ctx, out.data(), s.data()), -1);
    // The first frame was written; the failed block as a whole moves nothing.
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xF9);
    EXPECT_EQ(enc.st()->frame_number, 0u);
    for (size_t i = room; i < out.size(); i++) ASSERT_EQ(out[i], 0xA5) << i;
}

// Method 2 writes the parts it chooses from the records it kept when it
// measured them: the frames must be those of the plain way, every part
// measured and then each chosen one analysed and written again, also where
// a later frame's number codes longer than the block's first one, where
// loud parts come out verbatim and where the room runs short.
TEST(VariableBlock, Method2WritesWhatAFreshAnalysisOfItsPartsWrites) {
    struct Case {
        const char* name;
        int channels;
        int32_t n;
        uint32_t first_sample;
        int32_t capacity;  // 0: max_frame_size
    };
    const Case cases[] = {
        {"stereo", 2, 4608, 0, 0},
        {"numbers growing past 2^16", 2, 4608, 65536 - 1000, 0},
        {"numbers growing past 2^21", 1, 8192, (1u << 21) - 3000, 0},
        {"six channels", 6, 1024, 4096, 0},
        {"short room", 2, 4608, 0, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Silence, a quiet tone, full-scale noise and a louder tone, so that
        // parts differ in kind and some come out verbatim.
        auto s = to16(white_noise(c.channels, c.n, 31, 32767));
        for (int32_t i = 0; i < c.n; i++) {
            for (int ch = 0; ch < c.channels; ch++) {
                int16_t& v = s[static_cast<size_t>(i) * c.channels + ch];
                const int quarter = 4 * i / c.n;
                if (quarter == 0) v = 0;
                if (quarter == 1) v = static_cast<int16_t>(2000 * std::sin(i * 0.01 + ch));
                if (quarter == 3) v = static_cast<int16_t>(v / 64 + 20000 * std::sin(i * 0.003));
            }
        }
        Encoder searched(c.channels, 44100, c.n, 2, 8);
        Encoder plain(c.channels, 44100, c.n, 2, 8);
        ASSERT_GT(searched.header_length, 0);
        const int32_t capacity = c.capacity > 0 ? c.capacity : searched.ctx.max_frame_size;
        std::vector<uint8_t> got(static_cast<size_t>(searched.ctx.max_frame_size), 0);
        const int length = encode_variable_block_at(searched.st(), got.data(), s.data(), c.n,
                                                    c.first_sample, capacity);

        EncoderState* st = plain.st();
        int32_t size[4][8] = {};
        for (int level = 0; level < 4; level++) {
            const int32_t len = c.n >> level;
            for (int k = 0; k < (1 << level); k++)
                size[level][k] = encode_frame_at(
                    st, nullptr, s.data() + static_cast<size_t>(k) * len * c.channels, len,
                    c.first_sample);
        }
        bool starts[8];
        starts_from_sizes(size, starts);
        std::vector<uint8_t> want(got.size(), 0);
        int32_t total = 0;
        int32_t done = 0;
        int expected = 0;
        for (int j = 0; j < 8 && expected >= 0; j++) {
            if (!starts[j]) continue;
            int end = j + 1;
            while (end < 8 && !starts[end]) end++;
            const int32_t len = (end - j) * (c.n / 8);
            if (capacity - total <= 0) {
                expected = -1;
                break;
            }
            st->out_room = capacity - total;
            const int r = encode_frame_at(st, want.data() + total,
                                          s.data() + static_cast<size_t>(done) * c.channels, len,
                                          c.first_sample + static_cast<uint32_t>(done));
            st->out_room = 0;
            if (r < 0) {
                expected = -1;
                break;
            }
            total += r;
            done += len;
            expected = total;
        }
        ASSERT_EQ(length, expected);
        if (length > 0) {
            want.resize(static_cast<size_t>(length));
            got.resize(static_cast<size_t>(length));
            EXPECT_TRUE(got == want);
        }
    }
}

TEST(VariableBlock, RejectsBlocksTheSearchCannotTake) {
    Encoder enc(1, 44100, 4608, 1);
    ASSERT_GT(enc.header_length, 0);
    const std::vector<int16_t> s(70000, 0);
    std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size));
    for (const int n : {120, 4610, 65536}) {
        enc.ctx.params.block_size = n;
        EXPECT_EQ(encode_variable_block(&enc.ctx, out.data(), s.data()), -1) << n;
    }
    EXPECT_EQ(encode_block(nullptr, out.data(), s.data()), -1);
}

// STREAMINFO promises no block above the stream's block size: encode_block
// refuses a longer one before it writes anything or feeds the MD5, with a
// fixed and with a variable block size, and still takes the stream's own.
TEST(BlockEntry, RefusesABlockLongerThanTheStreams) {
    for (const int variable : {0, 1, 2}) {
        SCOPED_TRACE("variable block size " + std::to_string(variable));
        Encoder enc(2, 44100, 1024, variable);
        ASSERT_GT(enc.header_length, 0);
        const std::vector<int16_t> samples = to16(white_noise(2, 2048, 7, 3000));
        std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size) * 2, 0xEE);
        for (const int32_t n : {1025, 1032, 2048}) {
            enc.ctx.params.block_size = n;
            EXPECT_EQ(encode_block(&enc.ctx, out.data(), samples.data()), -1) << n;
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_EQ(enc.st()->frame_number, 0u);
        }
        enc.ctx.params.block_size = 1024;
        EXPECT_GT(encode_block(&enc.ctx, out.data(), samples.data()), 0);
        enc.ctx.params.block_size = 1000;
        EXPECT_GT(encode_block(&enc.ctx, out.data(), samples.data()), 0);
        encoder_close(&enc.ctx);
        // Only the two blocks taken are in the MD5.
        EncoderContext again{};
        again.channels = 2;
        again.sample_rate = 44100;
        again.bits_per_sample = 16;
        again.params = enc.ctx.params;
        again.params.block_size = 1024;
        ASSERT_GT(encoder_init(&again), 0);
        encoder_add_audio(&again, samples.data(), 1024);
        encoder_add_audio(&again, samples.data(), 1000);
        encoder_close(&again);
        EXPECT_EQ(std::memcmp(again.md5_digest, enc.ctx.md5_digest, 16), 0);
    }
}

}  // namespace
}  // namespace tavol
