// The reader's 32-bit path: every integer layout at its own width, the valid
// bits of WAVE_FORMAT_EXTENSIBLE, and floating point at 24 bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bitstream/cpu.h"
#include "support/wav_writer.h"
#include "tavol/wav_reader.h"
#include "wav/wav_io.h"

namespace tavol {
namespace {

using test::StreamKind;
using test::WavChunk;

// The little-endian bytes of `values`, each `bytes` wide.
std::vector<uint8_t> packed(const std::vector<int64_t>& values, int bytes) {
    std::vector<uint8_t> out;
    // The shift repeats the sign bit, so a negative value comes out in two's complement at any
    // width: -16 in 2 bytes is F0 FF. Bytes above the container are dropped.
    for (const int64_t v : values)
        for (int b = 0; b < bytes; b++) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return out;
}

// An extensible "fmt " body (cbSize 22) of one channel.
std::vector<uint8_t> extensible_fmt(int sub_tag, int container_bits, int valid_bits) {
    // Rounds up to whole bytes, so a 24-bit container takes 3. With one channel this is also the
    // block align, and times 48000 the byte rate.
    const int align = (container_bits + 7) / 8;
    std::vector<uint8_t> f;
    // The outer tag only marks the body as extensible; the real format code is sub_tag, further
    // down.
    test::put_le16(f, 0xFFFE);
    test::put_le16(f, 1);
    test::put_le32(f, 48000);
    test::put_le32(f, 48000u * align);
    test::put_le16(f, static_cast<uint32_t>(align));
    test::put_le16(f, static_cast<uint32_t>(container_bits));
    test::put_le16(f, 22);
    test::put_le16(f, static_cast<uint32_t>(valid_bits));
    test::put_le32(f, 0);
    test::put_le16(f, static_cast<uint32_t>(sub_tag));
    // Follows the two bytes of sub_tag to fill the 16-byte sub-format GUID. The body is then 40
    // bytes: 18 up to and including cbSize, and the 22 that cbSize announces.
    const uint8_t rest[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.insert(f.end(), rest, rest + 14);
    return f;
}

// One layout: the two chunk bodies to wrap in a RIFF file, the width the opened stream must
// report, and the samples it must deliver, scaled to that width rather than to the container's.
struct WideCase {
    const char* name;
    std::vector<uint8_t> fmt;
    std::vector<uint8_t> audio;
    int width;
    std::vector<int32_t> expected;
};

// Narrows to float first, then stores the bit pattern, so NaN and the infinities reach the reader
// as they are.
std::vector<uint8_t> f32(std::initializer_list<double> values) {
    std::vector<uint8_t> out;
    for (const double d : values)
        test::put_le32(out, std::bit_cast<uint32_t>(static_cast<float>(d)));
    return out;
}

// Integer samples sit at the top of their container, so the expected value is the stored one
// shifted down by container bits less width: -32 in 24 bits with 20 valid gives -32 >> 4 = -2.
// Unsigned bytes lose their offset of 128 first: 0xC0 read at 4 bits is (192 - 128) >> 4 = 4.
// Floats scale by 2^23, so 0.5 becomes 4194304; 1.0 would be 8388608 and is held at 8388607, and
// NaN is expected as the lowest value.
std::vector<WideCase> wide_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"u8", test::fmt_body(1, 1, 48000, 1, 8), {0x00, 0x80, 0xFF, 0x7F}, 8, {-128, 0, 127, -1}},
        {"s16 valid 12",
         extensible_fmt(1, 16, 12),
         packed({-2048 * 16, 2047 * 16, -16, 16}, 2),
         12,
         {-2048, 2047, -1, 1}},
        {"s20 in 3 bytes",
         test::fmt_body(1, 1, 48000, 3, 20),
         packed({-(1 << 19) * 16, ((1 << 19) - 1) * 16, -16}, 3),
         20,
         {-(1 << 19), (1 << 19) - 1, -1}},
        {"s24",
         test::fmt_body(1, 1, 48000, 3, 24),
         packed({-(1 << 23), (1 << 23) - 1, -1, 1}, 3),
         24,
         {-(1 << 23), (1 << 23) - 1, -1, 1}},
        {"s24 valid 20", extensible_fmt(1, 24, 20), packed({-32, 48}, 3), 20, {-2, 3}},
        {"s32 valid 24", extensible_fmt(1, 32, 24), packed({-256, 512}, 4), 24, {-1, 2}},
        {"s32",
         test::fmt_body(1, 1, 48000, 4, 32),
         packed({INT32_MIN, INT32_MAX, -1}, 4),
         32,
         {INT32_MIN, INT32_MAX, -1}},
        {"u8 valid 2 reads at 4 bits", extensible_fmt(1, 8, 2), {0x00, 0xC0, 0x40}, 4, {-8, 4, -4}},
        {"float32 at 24 bits",
         test::fmt_body(3, 1, 48000, 4, 32),
         f32({1.0, -1.0, 0.5, -0.5, nan, inf, -inf, 1.0 / 8388608, 0.0}),
         24,
         {8388607, -8388608, 4194304, -4194304, -8388608, 8388607, -8388608, 1, 0}},
    };
}

TEST(WavReadWide, DeliversEveryLayoutAtItsOwnWidth) {
    for (const auto& c : wide_cases()) {
        SCOPED_TRACE(c.name);
        const auto bytes =
            test::make_riff({WavChunk{"fmt ", c.fmt}, WavChunk{"data", c.audio, false}});
        auto stream = test::open_stream(bytes, StreamKind::File);
        WavReader reader{};
        ASSERT_EQ(wav_open(&reader, stream->file), 0);
        EXPECT_EQ(wav_stream_width(&reader), c.width);
        // Four slots more than the data holds, so the full read below runs into the end and must
        // return the short count, not an error.
        std::vector<int32_t> out(c.expected.size() + 4, 0x5A5A5A5A);
        // The 32-bit path wants its own output format.
        reader.output_format = SAMPLE_S16;
        // The refused call must not use up any input: the next read still has to deliver from the
        // first sample on.
        EXPECT_EQ(wav_read_samples_s32(&reader, out.data(), 1), -1);
        reader.output_format = SAMPLE_S32;
        ASSERT_EQ(wav_read_samples_s32(&reader, out.data(), static_cast<int32_t>(out.size())),
                  static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
        // At the end of the data a read returns 0, which keeps it apart from the -1 of a failure.
        EXPECT_EQ(wav_read_samples_s32(&reader, out.data(), 1), 0);
    }
}

// WAVE keeps the valid bits at the top of the container; a set bit below
// them belongs to no width the header allows, and the read says so.
// The AVX2 unpacking of 3-byte samples against the values byte by byte:
// every count around its steps of eight, every shift of a valid width in
// 24 bits, and the bits seen of the unshifted values.
TEST(WavReadWide, VectorUnpackingOf3ByteSamplesMatchesTheBytes) {
    if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        // From 0 to 69 samples: no full step at all up to eight of them, with tails of 0 to 7.
        const size_t count = rng() % 70;
        const auto shift = static_cast<int32_t>(rng() % 24);
        // Eight bytes to spare after the samples, as the reader's step has.
        std::vector<uint8_t> raw(3 * count + 8);
        for (auto& b : raw) b = static_cast<uint8_t>(rng());
        std::vector<int32_t> out(count, 0x5A5A5A5A);
        uint32_t bits = 0;
        const size_t done = unpack_s24_avx2(out.data(), raw.data(), count, shift, &bits);
        // Only whole steps are unpacked: of 69 samples 64 are done, and the other 5 are left to
        // the caller.
        ASSERT_EQ(done, count / 8 * 8);
        uint32_t want_bits = 0;
        for (size_t i = 0; i < count; i++) {
            const uint32_t u = raw[3 * i] | raw[3 * i + 1] << 8 | raw[3 * i + 2] << 16;
            // Moves the sample's top bit to bit 31 and back, which extends the sign: 0x800000
            // becomes -8388608.
            const int32_t v = static_cast<int32_t>(u << 8) >> 8;
            if (i < done) {
                // Gathered before the shift, since the shift discards the very bits a caller would
                // look for: 17 shifted by 4 reads as 1, yet bit 0 stays set here. Samples of the
                // tail must not contribute.
                want_bits |= static_cast<uint32_t>(v);
                ASSERT_EQ(out[i], v >> shift) << "sample " << i << ", round " << round;
            } else {
                ASSERT_EQ(out[i], 0x5A5A5A5A) << "sample " << i << " is the caller's";
            }
        }
        ASSERT_EQ(bits, want_bits);
    }
}

// With 20 valid bits in 24 the low four must be zero. 16 is a proper sample of value 1, while 17
// has bit 0 set, and that one sample fails the whole read.
TEST(WavReadWide, BitsBelowTheValidOnesFailTheRead) {
    const auto bytes = test::make_riff({WavChunk{"fmt ", extensible_fmt(1, 24, 20)},
                                        WavChunk{"data", packed({16, 17}, 3), false}});
    auto stream = test::open_stream(bytes, StreamKind::Pipe);
    WavReader reader{};
    ASSERT_EQ(wav_open(&reader, stream->file), 0);
    reader.output_format = SAMPLE_S32;
    std::vector<int32_t> out(2);
    // Capturing starts after the open, so the exact comparison below covers only what the read
    // prints.
    testing::internal::CaptureStderr();
    EXPECT_EQ(wav_read_samples_s32(&reader, out.data(), 2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "samples wider than their 20 valid bits\n");
}

// These headers open without error; the missing width shows as 0, and the 32-bit read then fails
// even with the right output format set.
TEST(WavReadWide, LayoutsWithoutAWidth) {
    const struct {
        const char* name;
        std::vector<uint8_t> fmt;
    } cases[] = {
        {"64-bit integers", test::fmt_body(1, 1, 48000, 8, 64)},
        {"A-law", test::fmt_body(6, 1, 48000, 1, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen bytes hold two 64-bit samples or sixteen A-law ones, so the failure can't come
        // from an empty data chunk.
        const auto bytes = test::make_riff(
            {WavChunk{"fmt ", c.fmt}, WavChunk{"data", std::vector<uint8_t>(16), false}});
        auto stream = test::open_stream(bytes, StreamKind::File);
        WavReader reader{};
        ASSERT_EQ(wav_open(&reader, stream->file), 0);
        EXPECT_EQ(wav_stream_width(&reader), 0);
        reader.output_format = SAMPLE_S32;
        std::vector<int32_t> out(4);
        EXPECT_EQ(wav_read_samples_s32(&reader, out.data(), 1), -1);
    }
    // A null reader is answered with 0 as well, the same as a layout without a width.
    EXPECT_EQ(wav_stream_width(nullptr), 0);
}

}  // namespace
}  // namespace tavol
