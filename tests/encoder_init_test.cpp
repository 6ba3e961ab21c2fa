#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "encoder/encoder_state.h"
#include "support/flac_oracle.h"
#include "support/messages.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {
namespace {

// A context as the driver fills it, closed again when the test ends.
struct OpenContext {
    EncoderContext ctx;
    OpenContext(int channels, int rate, int level = 5) {
        std::memset(&ctx, 0, sizeof ctx);
        ctx.channels = channels;
        ctx.sample_rate = rate;
        ctx.bits_per_sample = 16;
        ctx.params.compression_level = level;
        apply_preset(&ctx.params);
    }
    ~OpenContext() { encoder_close(&ctx); }
    OpenContext(const OpenContext&) = delete;
    OpenContext& operator=(const OpenContext&) = delete;

    std::vector<uint8_t> init() {
        const int n = encoder_init(&ctx);
        if (n < 0) return {};
        return std::vector<uint8_t>(ctx.header, ctx.header + n);
    }
};

uint32_t be(const std::vector<uint8_t>& h, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | h[at + i];
    return v;
}

// The header's bytes, the vendor string put in from the version this build
// carries: every block stands where the lengths before it put it.
TEST(StreamHeader, DefaultSettingsByteByByte) {
    OpenContext c(2, 44100);
    const std::vector<uint8_t> h = c.init();
    ASSERT_EQ(h.size(), test::header_length());
    std::vector<uint8_t> expected = {
        'f',  'L',  'a',  'C',  0x00, 0x00, 0x00, 0x22,  // STREAMINFO, 34 bytes
        0x12, 0x00, 0x12, 0x00,                          // block sizes 4608, 4608
        0x00, 0x00, 0x00,                                // minimum frame size unknown
        0x00, 0x4A, 0x59,                                // maximum frame size 19033
        0x0A, 0xC4, 0x42, 0xF0,  // 44100 Hz, 2 channels, 16 bits, total high bits
        0x00, 0x00, 0x00, 0x00,  // total samples
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // MD5 unset
    };
    const std::string& vendor = test::kVendor;
    const uint32_t comment_length = static_cast<uint32_t>(4 + vendor.size() + 4);
    // VORBIS_COMMENT, not last: its length, then the vendor's, little-endian.
    expected.insert(expected.end(), {0x04, 0x00, 0x00, static_cast<uint8_t>(comment_length),
                                     static_cast<uint8_t>(vendor.size()), 0x00, 0x00, 0x00});
    expected.insert(expected.end(), vendor.begin(), vendor.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00});  // no comments
    expected.insert(expected.end(), {0x81, 0x00, 0x10, 0x00});  // PADDING, last, 4096 bytes
    expected.resize(test::header_length(), 0);                  // the padding itself
    EXPECT_EQ(h, expected);
    // 16-bit stereo at 4608 samples: 19008 bytes of verbatim data with a
    // side channel, plus 25 for the longest frame header, two subframe
    // headers, the footer and the bit writer's margin.
    EXPECT_EQ(c.ctx.max_frame_size, 19033);
    EXPECT_EQ(c.ctx.params.block_size, 4608);
}

TEST(StreamHeader, WithoutPaddingVorbisCommentIsLast) {
    OpenContext c(2, 44100);
    c.ctx.params.padding_size = 0;
    const std::vector<uint8_t> h = c.init();
    ASSERT_EQ(h.size(), test::header_length(0));
    EXPECT_EQ(h[42], 0x84);
    EXPECT_EQ(be(h, 43, 3), h.size() - 46);
    const std::string& vendor = test::kVendor;
    EXPECT_EQ(std::string(h.begin() + 50, h.begin() + 50 + vendor.size()), vendor);
    EXPECT_EQ(be(h, 50 + vendor.size(), 4), 0u);
}

TEST(StreamHeader, PaddingLengthIsCoded) {
    for (const int32_t padding : {1, 255, 70000, 16777215}) {
        OpenContext c(1, 48000);
        c.ctx.params.padding_size = padding;
        const std::vector<uint8_t> h = c.init();
        ASSERT_EQ(h.size(), test::header_length(padding));
        EXPECT_EQ(h[42], 0x04);
        const size_t at = h.size() - padding - 4;  // the PADDING block's header
        EXPECT_EQ(h[at], 0x81);
        EXPECT_EQ(be(h, at + 1, 3), static_cast<uint32_t>(padding));
    }
}

TEST(StreamHeader, TotalSamplesIn36Bits) {
    OpenContext c(2, 44100);
    c.ctx.total_samples = 70000;
    const std::vector<uint8_t> h = c.init();
    ASSERT_EQ(h.size(), test::header_length());
    EXPECT_EQ(h[21] & 0x0F, 0);
    EXPECT_EQ(h[22], 0x00);
    EXPECT_EQ(h[23], 0x01);
    EXPECT_EQ(h[24], 0x11);
    EXPECT_EQ(h[25], 0x70);

    OpenContext full(2, 44100);
    full.ctx.total_samples = 0xFFFFFFFFu;
    const std::vector<uint8_t> f = full.init();
    EXPECT_EQ(f[21], 0xF0);
    EXPECT_EQ(be(f, 22, 4), 0xFFFFFFFFu);
}

TEST(StreamHeader, VariableBlockSizeMinimumIsTheShortestSearchSegment) {
    struct Case {
        int32_t block_size;
        int32_t min_block_size;
    };
    // The search splits blocks that are multiples of 8 and at least 128
    // into eighths, the stream's shorter last block included, whose eighths
    // can be 16 samples long (a last block of 128); blocks below 128 are
    // always coded whole.
    const Case cases[] = {{0, 16},    {4608, 16},  {128, 16},   {4100, 16},
                          {120, 120}, {65535, 16}, {65528, 16}, {16, 16}};
    for (const Case& k : cases) {
        SCOPED_TRACE("block size " + std::to_string(k.block_size));
        OpenContext c(2, 44100, 99);
        c.ctx.params.block_size = k.block_size;
        const std::vector<uint8_t> h = c.init();
        ASSERT_EQ(h.size(), test::header_length());
        const uint32_t max_block = k.block_size == 0 ? 8192u : k.block_size;
        EXPECT_EQ(be(h, 8, 2), static_cast<uint32_t>(k.min_block_size));
        EXPECT_EQ(be(h, 10, 2), max_block);
        EXPECT_GE(be(h, 8, 2), 16u);
        // The caller's buffer holds up to eight frames of one block.
        EXPECT_EQ(c.ctx.max_frame_size, c.ctx.state->frame_bound + 7 * (23 + 2));
        EXPECT_EQ(be(h, 15, 3), static_cast<uint32_t>(c.ctx.max_frame_size));
    }
}

TEST(StreamHeader, FixedBlockSizeMinimumEqualsMaximum) {
    OpenContext c(2, 44100);
    c.ctx.params.block_size = 4100;
    const std::vector<uint8_t> h = c.init();
    EXPECT_EQ(be(h, 8, 2), 4100u);
    EXPECT_EQ(be(h, 10, 2), 4100u);
    EXPECT_EQ(c.ctx.max_frame_size, c.ctx.state->frame_bound);
}

TEST(EncoderInit, SampleRateCodes) {
    struct Case {
        int32_t rate, code, value;
    };
    const Case cases[] = {
        {8000, 4, 0},       {16000, 5, 0},      {22050, 6, 0},     {24000, 7, 0},
        {32000, 8, 0},      {44100, 9, 0},      {48000, 10, 0},    {96000, 11, 0},
        {88200, 14, 8820},  {192000, 12, 192},  {255000, 12, 255}, {256000, 14, 25600},
        {11025, 13, 11025}, {65534, 13, 65534}, {65535, 0, 0},     {655350, 14, 65535},
        {1, 13, 1},         {2050, 14, 205},    {100001, 0, 0},    {1000, 12, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz");
        OpenContext c(1, k.rate);
        c.ctx.params.block_size = 4096;  // keep every rate a valid block size
        const std::vector<uint8_t> h = c.init();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(c.ctx.state->sample_rate_code, k.code);
        EXPECT_EQ(c.ctx.state->sample_rate_value, k.value);
        EXPECT_EQ(c.ctx.state->sample_rate, k.rate);
        // STREAMINFO always carries the rate itself, in 20 bits.
        EXPECT_EQ(be(h, 18, 3) >> 4, static_cast<uint32_t>(k.rate));
    }
}

TEST(EncoderInit, StateCopiesAndCodes) {
    OpenContext c(6, 48000);
    c.ctx.total_samples = 123456;
    ASSERT_FALSE(c.init().empty());
    const EncoderState* st = c.ctx.state;
    EXPECT_EQ(st->channels, 6);
    EXPECT_EQ(st->channel_code, 5);
    EXPECT_EQ(st->bits_per_sample, 16);
    EXPECT_EQ(st->bits_per_sample_code, 4);
    EXPECT_EQ(st->total_samples, 123456u);
    EXPECT_EQ(st->frame_number, 0u);
    // 105 ms at 48000 Hz: the derived size replaces 0 in both records.
    EXPECT_EQ(c.ctx.params.block_size, 4608);
    EXPECT_EQ(std::memcmp(&st->params, &c.ctx.params, sizeof st->params), 0);
    EXPECT_NE(st->bit_writer, nullptr);
}

TEST(EncoderInit, LpcPrecisionFromBlockSize) {
    struct Case {
        int32_t block_size, precision;
    };
    const Case cases[] = {{16, 7},     {192, 7},    {193, 8},   {384, 8},   {385, 9},
                          {576, 9},    {577, 10},   {1152, 10}, {1153, 11}, {2304, 11},
                          {2305, 12},  {4608, 12},  {4609, 13}, {8192, 13}, {8193, 14},
                          {16384, 14}, {16385, 15}, {65535, 15}};
    for (const Case& k : cases) {
        OpenContext c(2, 44100);
        c.ctx.params.block_size = k.block_size;
        ASSERT_FALSE(c.init().empty()) << k.block_size;
        EXPECT_EQ(c.ctx.state->lpc_precision, k.precision) << "block size " << k.block_size;
    }
}

TEST(EncoderInit, MaxFrameSize) {
    struct Case {
        int32_t channels, block_size, expected;
    };
    // Verbatim data plus 23 bytes and one per channel. Two channels count
    // a side channel one bit wider.
    const Case cases[] = {
        {1, 4608, 9240},    {2, 4608, 19033},    {3, 4608, 27674}, {8, 4608, 73759},
        {1, 16, 56},        {2, 16, 91},         {2, 17, 96},      {1, 65535, 131094},
        {2, 65535, 270357}, {8, 65535, 1048591},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.channels) + " channels, " + std::to_string(k.block_size));
        OpenContext c(k.channels, 96000);
        c.ctx.params.block_size = k.block_size;
        const std::vector<uint8_t> h = c.init();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(c.ctx.max_frame_size, k.expected);
        EXPECT_EQ(c.ctx.state->frame_bound, k.expected);
        EXPECT_EQ(frame_size_bound(k.channels, 16, k.block_size), k.expected);
        EXPECT_EQ(be(h, 15, 3), static_cast<uint32_t>(k.expected));
    }
}

// Writes the longest verbatim frame the encoder can produce into a counting
// writer bounded to `bound` bytes: a 16-byte frame header (7-byte coded
// number, explicit block size and sample rate), then every channel's
// subframe header and samples, then the footer. Returns the frame length,
// or -1 when the writer overflowed.
int32_t write_longest_verbatim_frame(int channels, int n, bool side_channel, int32_t bound) {
    BitWriter w;
    writer_reset(&w, nullptr, bound);
    for (int i = 0; i < 15; i++) writer_put(&w, 8, 0xFE);
    writer_flush(&w);
    writer_put(&w, 8, 0);  // CRC-8
    for (int c = 0; c < channels; c++) {
        writer_put(&w, 8, 0x02);  // VERBATIM
        const int bits = 16 + (side_channel && c == 1 ? 1 : 0);
        for (int i = 0; i < n; i++) writer_put(&w, bits, 1);
    }
    writer_flush(&w);
    writer_put(&w, 16, 0);  // CRC-16
    writer_flush(&w);
    return w.overflowed ? -1 : writer_byte_count(&w);
}

TEST(FrameSizeBound, HoldsTheLongestVerbatimFrame) {
    const int sizes[] = {1,    2,    3,    7,     8,     15,    16,    17,    31,   32,
                         33,   63,   64,   127,   255,   256,   257,   1000,  1151, 4095,
                         4607, 4608, 4609, 16383, 16385, 32767, 65533, 65534, 65535};
    for (int channels = 1; channels <= 8; channels++)
        for (const int n : sizes) {
            const int32_t bound = frame_size_bound(channels, 16, n);
            const int32_t length = write_longest_verbatim_frame(channels, n, channels == 2, bound);
            ASSERT_GT(length, 0) << channels << " channels, " << n << " samples";
            EXPECT_LE(length, bound);
        }
}

TEST(FrameSizeBound, HoldsEveryBlockSizeAndChannelCount) {
    // The same frame in arithmetic, for every size: the writer refuses the
    // CRC-16 unless four bytes are free after the padded subframes.
    for (int channels = 1; channels <= 8; channels++)
        for (int n = 1; n <= 65535; n++) {
            const int64_t data_bits =
                static_cast<int64_t>(n) * (16 * channels + (channels == 2 ? 1 : 0));
            const int64_t before_crc16 = 16 + channels + (data_bits + 7) / 8;
            const int32_t bound = frame_size_bound(channels, 16, n);
            if (before_crc16 + 4 > bound) {
                FAIL() << channels << " channels, " << n << " samples";
                return;
            }
        }
}

TEST(FrameSizeBound, EightFramesOfOneBlockFitTheCallersBuffer) {
    // Each frame's writer is bound by that frame's own bound, at the place
    // where the previous frames ended. A finished frame ends at least two
    // bytes before its bound (the CRC-16 needs four free bytes), whatever
    // its coding. Every split of every searched block must keep each
    // frame's writer inside the caller's buffer.
    for (int channels = 1; channels <= 8; channels++) {
        // What encoder_init adds to one frame's bound for the caller's
        // buffer does not depend on the block size; building a state for
        // every size would be slow, so take it from a few.
        int32_t extra = -1;
        for (const int n : {128, 4608, 65528}) {
            OpenContext c(channels, 96000, 99);
            c.ctx.params.block_size = n;
            ASSERT_FALSE(c.init().empty());
            const int32_t e = c.ctx.max_frame_size - frame_size_bound(channels, 16, n);
            if (extra >= 0) {
                ASSERT_EQ(e, extra) << n;
            }
            extra = e;
        }
        for (int n = 128; n <= 65535; n += 8) {
            const int64_t buffer = frame_size_bound(channels, 16, n) + extra;
            const int e = n / 8;
            for (int flags = 0; flags < 128; flags++) {
                int64_t written = 0;
                int run = 1;
                for (int j = 1; j <= 8; j++) {
                    if (j < 8 && !(flags & (1 << (j - 1)))) {
                        run++;
                        continue;
                    }
                    const int32_t bound = frame_size_bound(channels, 16, run * e);
                    if (written + bound > buffer) {
                        FAIL() << channels << " channels, block " << n << ", split " << flags;
                        return;
                    }
                    written += bound - 2;
                    run = 1;
                }
            }
        }
    }
}

TEST(EncoderInit, RefusesWidthsOutsideFourTo32) {
    for (const int bits : {0, 3, 33, 64}) {
        OpenContext c(2, 44100);
        c.ctx.bits_per_sample = bits;
        EXPECT_EQ(encoder_init(&c.ctx), -1) << bits << " bits";
        // The partial state is still attached for encoder_close to free.
        EXPECT_NE(c.ctx.state, nullptr);
        encoder_close(&c.ctx);
        EXPECT_EQ(c.ctx.state, nullptr);
        EXPECT_EQ(c.ctx.header, nullptr);
    }
}

TEST(EncoderInit, RefusesInvalidSettingsAndNull) {
    EXPECT_EQ(encoder_init(nullptr), -1);
    OpenContext c(9, 44100);
    EXPECT_EQ(encoder_init(&c.ctx), -1);
    encoder_close(&c.ctx);
    EXPECT_EQ(c.ctx.state, nullptr);
}

TEST(EncoderInit, AcceptsSettingsOutsideTheSubset) {
    OpenContext c(2, 44101);
    c.ctx.params.block_size = 4000;
    ASSERT_EQ(validate_settings(&c.ctx), 1);
    EXPECT_EQ(c.init().size(), test::header_length());
}

TEST(EncoderClose, TwiceAndOnClosedContextsIsHarmless) {
    encoder_close(nullptr);

    EncoderContext closed;
    std::memset(&closed, 0, sizeof closed);
    std::memset(closed.md5_digest, 0xAB, sizeof closed.md5_digest);
    encoder_close(&closed);
    for (const uint8_t b : closed.md5_digest) EXPECT_EQ(b, 0xAB);

    OpenContext c(2, 44100);
    ASSERT_FALSE(c.init().empty());
    encoder_close(&c.ctx);
    EXPECT_EQ(c.ctx.state, nullptr);
    EXPECT_EQ(c.ctx.header, nullptr);
    // No audio: the digest of the empty message.
    const uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                   0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(std::memcmp(c.ctx.md5_digest, empty_md5, 16), 0);
    encoder_close(&c.ctx);
    EXPECT_EQ(std::memcmp(c.ctx.md5_digest, empty_md5, 16), 0);
}

TEST(EncoderInit, ReinitAfterCloseWorks) {
    OpenContext c(2, 44100);
    ASSERT_EQ(c.init().size(), test::header_length());
    encoder_close(&c.ctx);
    c.ctx.params.padding_size = 0;
    EXPECT_EQ(c.init().size(), test::header_length(0));
}

TEST(StreamHeader, LibflacReadsTheHeaderAlone) {
    struct Case {
        int channels, rate, level, block_size, padding;
    };
    const Case cases[] = {
        {2, 44100, 5, 0, 4096}, {1, 8000, 0, 0, 0},       {8, 96000, 8, 0, 100},
        {2, 44100, 99, 0, 0},   {3, 655350, 5, 65535, 1}, {2, 11025, 5, 16, 4096},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.channels) + " channels, " + std::to_string(k.rate) +
                     " Hz, level " + std::to_string(k.level));
        OpenContext c(k.channels, k.rate, k.level);
        c.ctx.params.block_size = k.block_size;
        c.ctx.params.padding_size = k.padding;
        const std::vector<uint8_t> h = c.init();
        ASSERT_FALSE(h.empty());
        const test::DecodedStream d = test::decode_flac(h);
        EXPECT_TRUE(d.clean()) << d.state;
        for (const std::string& e : d.errors) ADD_FAILURE() << e;
        ASSERT_TRUE(d.have_streaminfo);
        const uint32_t block = static_cast<uint32_t>(c.ctx.params.block_size);
        EXPECT_EQ(d.max_blocksize, block);
        EXPECT_EQ(d.min_blocksize, k.level == 99 ? 16u : block);
        EXPECT_EQ(d.min_framesize, 0u);
        EXPECT_EQ(d.max_framesize, static_cast<uint32_t>(c.ctx.max_frame_size));
        EXPECT_EQ(d.sample_rate, static_cast<uint32_t>(k.rate));
        EXPECT_EQ(d.channels, static_cast<uint32_t>(k.channels));
        EXPECT_EQ(d.bits_per_sample, 16u);
        EXPECT_EQ(d.total_samples, 0u);
        EXPECT_TRUE(d.block_sizes.empty());
    }
}

}  // namespace
}  // namespace tavol
