/*
 * Exercises the WAV reader and the conversion to 16-bit samples behind it. Test files are built in
 * memory and opened as a seekable-style file or a pipe, then read through wav_read_samples until
 * it returns 0 or -1. A reader has to be opened with wav_open and given SAMPLE_S16 as its output
 * format before the first read. Reads count whole frames, so the tests check the values delivered
 * and also how far the reader's position moves, including after failed calls.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/wav_writer.h"
#include "tavol/wav_reader.h"
#include "wav/wav_io.h"

namespace tavol {
namespace {

using test::make_riff;
using test::StreamKind;
using test::WavChunk;
using test::WavLayout;
using test::WavShape;

// Each value is rounded to single precision first, so the bytes hold the nearest float and not the
// exact double.
std::vector<uint8_t> f32(std::initializer_list<double> values) {
    std::vector<uint8_t> out;
    for (const double d : values)
        test::put_le32(out, std::bit_cast<uint32_t>(static_cast<float>(d)));
    return out;
}

// The low word goes out before the high word, which makes the eight bytes a little-endian double.
std::vector<uint8_t> f64(std::initializer_list<double> values) {
    std::vector<uint8_t> out;
    for (const double d : values) {
        const uint64_t u = std::bit_cast<uint64_t>(d);
        test::put_le32(out, static_cast<uint32_t>(u));
        test::put_le32(out, static_cast<uint32_t>(u >> 32));
    }
    return out;
}

// An open mono or multi-channel file whose data chunk holds `audio` as is.
struct OpenWav {
    // The reader is opened on this object's file, so the stream has to stay alive for as long as
    // the reader is used.
    std::unique_ptr<test::ByteStream> stream;
    WavReader reader{};
    // Stays -2 if the stream could not be opened, so a test that asserts 0 fails before it touches
    // the reader.
    int open_result = -2;

    // A negative declared_align means the frame size is derived by rounding the width up to whole
    // bytes: 20 bits mono gives (20 + 7) / 8 * 1 = 3, and 12 bits stereo gives 2 * 2 = 4. Formats
    // whose frame size does not follow from the width pass their own.
    OpenWav(int tag, int channels, int bits, const std::vector<uint8_t>& audio,
            StreamKind kind = StreamKind::File, int declared_align = -1) {
        const int align = declared_align >= 0 ? declared_align : (bits + 7) / 8 * channels;
        auto bytes = make_riff({WavChunk{"fmt ", test::fmt_body(tag, channels, 44100, align, bits)},
                                WavChunk{"data", audio, false}});
        stream = test::open_stream(bytes, kind);
        if (stream) open_result = wav_open(&reader, stream->file);
        reader.output_format = SAMPLE_S16;
    }
};

// The bytes are the raw data chunk of a mono file, with one expected value for each stored sample.
struct ConversionCase {
    const char* name;
    int tag;
    int bits;
    std::vector<uint8_t> audio;
    std::vector<int16_t> expected;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Integers wider than 16 bits are shifted down, which rounds toward minus infinity, while floats
// are scaled by 32768, clipped and cut toward zero: -1.5 / 32768 gives -1, and NaN gives -32768.
// In the 20-bit case the last sample, FF FF F7, is 0xF7FFFF; shifted right by 4 it is 0xF7FFF,
// whose low 16 bits are 0x7FFF, or 32767.
std::vector<ConversionCase> conversion_cases() {
    return {
        {"u8", 1, 8, {0x00, 0x80, 0xFF, 0x7F, 0x81}, {-32768, 0, 32512, -256, 256}},
        {"s16", 1, 16, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x01, 0x00}, {-32768, 32767, -1, 1}},
        {"s20",
         1,
         20,
         {0xFF, 0xFF, 0x07, 0x00, 0x00, 0x08, 0xF0, 0xFF, 0x0F, 0x0F, 0x00,
          0x00, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7},
         // Low bits are dropped toward minus infinity; bits above the 20th
         // leave their trace in the low 16 bits of the shifted value.
         {32767, -32768, -1, 0, 1, -1, 32767}},
        {"s24",
         1,
         24,
         {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00,
          0x00, 0xFF, 0xFF},
         {32767, -32768, -1, 0, 1, -1}},
        {"s32",
         1,
         32,
         {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF,
          0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00},
         {32767, -32768, 0, -1, 1}},
        {"float32",
         3,
         32,
         f32({1.0, 2.0, -1.0, -5.0, 0.99999, -0.5, -0.99999, kNaN, 0.0, -0.0, kInf, -kInf,
              1.0 / 32768, -1.5 / 32768}),
         {32767, 32767, -32768, -32768, 32767, -16384, -32767, -32768, 0, 0, 32767, -32768, 1, -1}},
        {"float64",
         3,
         64,
         f64({1.0, 2.0, -1.0, -5.0, 0.99999, -0.5, -0.99999, kNaN, 0.0, -0.0, kInf, -kInf,
              32767.5 / 32768, -32767.5 / 32768}),
         {32767, 32767, -32768, -32768, 32767, -16384, -32767, -32768, 0, 0, 32767, -32768, 32767,
          -32767}},
        // Floating-point tags with integer widths keep the stored integers.
        {"tag 3, 8 bits", 3, 8, {0x00, 0xFF}, {-32768, 32512}},
        {"tag 3, 16 bits", 3, 16, {0x34, 0x12}, {0x1234}},
        {"tag 3, 24 bits", 3, 24, {0x00, 0x00, 0x80}, {-32768}},
        {"tag 3, 20 bits", 3, 20, {0xFF, 0xFF, 0x07}, {32767}},
    };
}

TEST(WavReadSamples, ConvertsBoundaryValuesOfEveryLayout) {
    for (const auto& c : conversion_cases()) {
        SCOPED_TRACE(c.name);
        OpenWav wav(c.tag, 1, c.bits, c.audio);
        ASSERT_EQ(wav.open_result, 0);
        // Four more slots than there are samples, so the request runs past the end of the data and
        // the return value must be the shorter, real count. The fill keeps unwritten slots from
        // passing as zeros.
        std::vector<int16_t> out(c.expected.size() + 4, 0x5A5A);
        ASSERT_EQ(wav_read_samples(&wav.reader, out.data(), static_cast<int32_t>(out.size())),
                  static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
        // The end of the data is reported as 0, not as an error.
        EXPECT_EQ(wav_read_samples(&wav.reader, out.data(), 1), 0);
    }
}

// Calls the conversion directly, with 20-bit and 24-bit values already sign-extended into int32_t
// instead of packed in three bytes. The shifts are 4 and 8, so 15 and 255 both become 0 while -1
// stays -1.
TEST(ConvertSamples, UnpackedThreeByteValuesAndMissingConversions) {
    const int32_t s20[] = {524287, -524288, -1, 15};
    const int32_t s24[] = {8388607, -8388608, -1, 255};
    int16_t out[4];
    ASSERT_EQ(convert_samples(SAMPLE_S16, out, SAMPLE_S20, s20, 4), 0);
    EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{32767, -32768, -1, 0}));
    ASSERT_EQ(convert_samples(SAMPLE_S16, out, SAMPLE_S24, s24, 4), 0);
    EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{32767, -32768, -1, 0}));

    // A pair of formats without a conversion, a negative count or a null output gives -1.
    EXPECT_EQ(convert_samples(SAMPLE_S16, out, SAMPLE_NONE, s20, 4), -1);
    EXPECT_EQ(convert_samples(SAMPLE_S24, out, SAMPLE_S16, s20, 4), -1);
    EXPECT_EQ(convert_samples(SAMPLE_NONE, out, SAMPLE_U8, s20, 4), -1);
    EXPECT_EQ(convert_samples(SAMPLE_S16, out, SAMPLE_U8, s20, -1), -1);
    EXPECT_EQ(convert_samples(SAMPLE_S16, nullptr, SAMPLE_U8, s20, 4), -1);
    // With a count of zero, a null input is accepted.
    EXPECT_EQ(convert_samples(SAMPLE_S16, out, SAMPLE_U8, nullptr, 0), 0);
}

// What the reader must deliver for a value the fixture writer stored.
int16_t expected_s16(WavLayout layout, int32_t v) {
    // Relies on the right shift keeping the sign: a stored -1 stays -1 at each shifted width.
    // Unsigned 8-bit values are centred first, so 255 becomes 127 * 256 = 32512.
    switch (layout) {
        case WavLayout::U8:
            return static_cast<int16_t>((v - 128) * 256);
        case WavLayout::S20:
            return static_cast<int16_t>(v >> 4);
        case WavLayout::S24:
            return static_cast<int16_t>(v >> 8);
        case WavLayout::S32:
            return static_cast<int16_t>(v >> 16);
        default:
            return static_cast<int16_t>(v);  // floats hold v / 32768 exactly
    }
}

// Both bounds are inclusive and count in the layout's stored integer units; for the float layouts
// the unit is 1 / 32768.
struct LayoutRange {
    WavLayout layout;
    int32_t low, high;
};

class LayoutStreamTest : public ::testing::TestWithParam<std::tuple<LayoutRange, int, StreamKind>> {
};

TEST_P(LayoutStreamTest, ReadsEverySampleAcrossManyCalls) {
    const auto [range, channels, kind] = GetParam();
    // Enough samples to span several conversion steps, with frames that
    // straddle step boundaries for three channels.
    const int frames = 7001;
    std::vector<int32_t> stored(static_cast<size_t>(frames * channels));
    uint32_t x = 12345;
    for (auto& v : stored) {
        // A fixed seed and wraparound modulo 2^32 give the same samples on every run.
        x = x * 1664525u + 1013904223u;
        // Computed in 64 bits because the full S32 range has 2^32 values, which would become 0 in
        // 32 bits and make the remainder below a division by zero.
        const uint64_t span =
            static_cast<uint64_t>(static_cast<int64_t>(range.high) - range.low) + 1;
        v = static_cast<int32_t>(range.low + static_cast<int64_t>(x % span));
    }
    // Random values may miss the extremes, so both are placed by hand.
    stored[0] = range.low;
    stored[1] = range.high;

    WavShape shape;
    shape.layout = range.layout;
    shape.channels = channels;
    auto stream = test::open_stream(test::make_wav(shape, stored), kind);
    ASSERT_NE(stream, nullptr);
    WavReader reader{};
    ASSERT_EQ(wav_open(&reader, stream->file), 0);
    reader.output_format = SAMPLE_S16;

    std::vector<int16_t> got;
    // Uneven requests move the call boundaries around. If each request is filled, four calls
    // deliver 6886 frames, the fifth one more, and the sixth finds only 114 left. The block below
    // is sized for the largest step.
    const int32_t steps[] = {1, 1500, 4608, 777};
    std::vector<int16_t> block(4608 * static_cast<size_t>(channels));
    for (int call = 0;; call++) {
        const int32_t step = steps[call % 4];
        const int n = wav_read_samples(&reader, block.data(), step);
        // Must come before the insertion below, where a negative count would form an invalid
        // range.
        ASSERT_GE(n, 0);
        if (n == 0) break;
        ASSERT_LE(n, step);
        // The return value counts frames, so it is multiplied by the channels to get samples.
        got.insert(got.end(), block.begin(), block.begin() + n * channels);
    }
    ASSERT_EQ(got.size(), stored.size());
    for (size_t i = 0; i < stored.size(); i++)
        ASSERT_EQ(got[i], expected_s16(range.layout, stored[i])) << "sample " << i;
    // The position counts bytes and must stop exactly at the end of the declared data.
    EXPECT_EQ(reader.position - reader.data_start, reader.data_size);
}

// Seven layouts, two channel counts and two stream kinds make 28 tests. The float layouts keep to
// the 16-bit range so that their expected values are exact.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutStreamTest,
    ::testing::Combine(::testing::Values(LayoutRange{WavLayout::U8, 0, 255},
                                         LayoutRange{WavLayout::S16, -32768, 32767},
                                         LayoutRange{WavLayout::S20, -524288, 524287},
                                         LayoutRange{WavLayout::S24, -8388608, 8388607},
                                         LayoutRange{WavLayout::S32, INT32_MIN, INT32_MAX},
                                         LayoutRange{WavLayout::Float32, -32768, 32767},
                                         LayoutRange{WavLayout::Float64, -32768, 32767}),
                       ::testing::Values(1, 3),
                       ::testing::Values(StreamKind::File, StreamKind::Pipe)));

TEST(WavReadSamples, RequestIsLimitedToTheDeclaredData) {
    WavShape shape;
    shape.channels = 1;
    const auto samples = test::white_noise(1, 1000, 9, 30000);
    auto bytes = test::make_wav(shape, samples);
    bytes.insert(bytes.end(), 5000, 0x11);  // trailing bytes are not audio
    auto stream = test::open_stream(bytes, StreamKind::File);
    ASSERT_NE(stream, nullptr);
    WavReader reader{};
    ASSERT_EQ(wav_open(&reader, stream->file), 0);
    reader.output_format = SAMPLE_S16;
    std::vector<int16_t> block(4608);
    // The request exceeds the 1000 declared frames and more bytes do follow, so only the chunk's
    // size can stop the read here.
    ASSERT_EQ(wav_read_samples(&reader, block.data(), 4608), 1000);
    EXPECT_EQ(std::vector<int16_t>(block.begin(), block.begin() + 1000),
              std::vector<int16_t>(samples.begin(), samples.end()));
    // Reading again at the end keeps returning 0.
    EXPECT_EQ(wav_read_samples(&reader, block.data(), 4608), 0);
    EXPECT_EQ(wav_read_samples(&reader, block.data(), 4608), 0);
    EXPECT_EQ(wav_read_samples(&reader, block.data(), 0), 0);
}

TEST(WavReadSamples, PartialFrameAtTheEndOfTheStreamIsDropped) {
    struct Case {
        int bits;
        std::vector<uint8_t> audio;
        std::vector<int16_t> expected;
    };
    // Both inputs hold two whole stereo frames and a remainder: 11 bytes are 2 * 4 + 3, and 16
    // bytes are 2 * 6 + 4. The remainder even contains a complete left sample, which must not be
    // delivered.
    const Case cases[] = {
        {16, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}, {1, 2, 3, 4}},
        {24, {0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        for (const StreamKind kind : {StreamKind::File, StreamKind::Pipe}) {
            // The data chunk declares more than the stream holds.
            std::vector<uint8_t> bytes =
                make_riff({WavChunk{"fmt ", test::fmt_body(1, 2, 44100, c.bits / 8 * 2, c.bits)}});
            // The data header is appended by hand so that its size, 1000, can disagree with the
            // bytes that follow.
            test::put_id(bytes, "data");
            test::put_le32(bytes, 1000);
            bytes.insert(bytes.end(), c.audio.begin(), c.audio.end());
            auto stream = test::open_stream(bytes, kind);
            ASSERT_NE(stream, nullptr);
            WavReader reader{};
            ASSERT_EQ(wav_open(&reader, stream->file), 0);
            reader.output_format = SAMPLE_S16;
            std::vector<int16_t> block(200);
            ASSERT_EQ(wav_read_samples(&reader, block.data(), 100), 2);
            EXPECT_EQ(std::vector<int16_t>(block.begin(), block.begin() + 4), c.expected);
            // Only whole frames count towards the position: 8 and 12 bytes here, not 11 and 16.
            EXPECT_EQ(reader.position - reader.data_start,
                      static_cast<uint32_t>(2 * reader.block_align));
            EXPECT_EQ(wav_read_samples(&reader, block.data(), 100), 0);
        }
    }
}

// These widths all round up to three bytes, so opening succeeds and the failure only shows at the
// first read, with a message on stderr.
TEST(WavReadSamples, ThreeByteWidthOtherThan20Or24IsReported) {
    for (const int bits : {17, 18, 23}) {
        OpenWav wav(1, 2, bits, std::vector<uint8_t>(60, 0x10));
        ASSERT_EQ(wav.open_result, 0);
        EXPECT_EQ(wav.reader.sample_format, SAMPLE_NONE);
        int16_t block[20];
        testing::internal::CaptureStderr();
        EXPECT_EQ(wav_read_samples(&wav.reader, block, 4), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "unsupported bit width: " + std::to_string(bits) + "\n");
        // The frames of the failed call are consumed.
        EXPECT_EQ(wav.reader.position - wav.reader.data_start, 24u);
    }
}

// Unlike the odd three-byte widths, these layouts fail without a message, yet the requested frames
// are still consumed.
TEST(WavReadSamples, LayoutsWithoutConversionFailSilently) {
    struct Case {
        const char* name;
        int tag, bits, channels, declared_align;
    };
    // The tag matters as well as the width: 8 bits convert under tag 1 but not under tag 6. The
    // largest frame is 512 bytes, so two frames fit in the 2048 bytes of audio supplied below.
    const Case cases[] = {
        {"12-bit PCM", 1, 12, 2, -1},       {"64-bit integer PCM", 1, 64, 1, -1},
        {"28-bit PCM", 1, 28, 2, -1},       {"A-law", 6, 8, 1, 1},
        {"IMA ADPCM", 0x11, 4, 2, 512},     {"short extensible header", 0xFFFE, 24, 2, 6},
        {"float of 48 bits", 3, 48, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const StreamKind kind : {StreamKind::File, StreamKind::Pipe}) {
            OpenWav wav(c.tag, c.channels, c.bits, std::vector<uint8_t>(2048, 0x40), kind,
                        c.declared_align);
            ASSERT_EQ(wav.open_result, 0);
            int16_t block[64];
            testing::internal::CaptureStderr();
            EXPECT_EQ(wav_read_samples(&wav.reader, block, 2), -1);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(wav.reader.position - wav.reader.data_start,
                      static_cast<uint32_t>(2 * wav.reader.block_align));
        }
    }
}

TEST(WavReadSamples, RejectsBadArguments) {
    OpenWav wav(1, 2, 16, {1, 0, 2, 0});
    ASSERT_EQ(wav.open_result, 0);
    int16_t block[8];
    EXPECT_EQ(wav_read_samples(nullptr, block, 1), -1);
    EXPECT_EQ(wav_read_samples(&wav.reader, nullptr, 1), -1);
    EXPECT_EQ(wav_read_samples(&wav.reader, block, -1), -1);

    // Each copy has one field spoiled, leaving the original reader intact for the last check.
    WavReader copy = wav.reader;
    copy.stream = nullptr;
    EXPECT_EQ(wav_read_samples(&copy, block, 1), -1);
    copy = wav.reader;
    copy.block_align = 0;
    EXPECT_EQ(wav_read_samples(&copy, block, 1), -1);
    // The buffer holds 16-bit values only: no other output is delivered.
    copy = wav.reader;
    copy.output_format = SAMPLE_NONE;
    EXPECT_EQ(wav_read_samples(&copy, block, 1), -1);

    // The copies that kept their stream share it with this reader, so getting the file's single
    // frame here shows that the rejected calls read nothing from it.
    ASSERT_EQ(wav_read_samples(&wav.reader, block, 4), 1);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[1], 2);
}

}  // namespace
}  // namespace tavol
