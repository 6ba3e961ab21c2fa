/*
 * Drives the encoder one frame at a time and checks what it leaves behind: the codes chosen in the
 * encoder state, the frame number, the running MD5 and the bytes in the output buffer. A test
 * builds an Encoder, requires a positive header_length so that a failed setup stops there, sets
 * ctx.params.block_size for the coming frame and calls encode_frame or encode_block. With a null
 * output the frame is only measured; with a buffer it is written, and the frame number and MD5
 * move on. Output is judged by decoding the stream or by the CRC-16 over the written frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream/crc.h"
#include "encoder/encoder_state.h"
#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/kernel_levels.h"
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

// Encodes the whole signal in blocks of the configured size and returns the
// stream with the final sample count and MD5 in its header.
std::vector<uint8_t> encode_stream(Encoder* enc, const std::vector<int16_t>& samples) {
    // The helper takes a length per channel, so the interleaved count is divided: 27648 stereo
    // values are 13824 samples a channel.
    const auto out =
        test::encode_whole_stream(&enc->ctx, enc->header_length, samples.data(),
                                  samples.size() / static_cast<size_t>(enc->ctx.channels));
    // An EXPECT, because googletest's ASSERT macros return no value and cannot stand in a function
    // that returns one. The failure is recorded and the caller gets an empty vector.
    EXPECT_TRUE(out.complete);
    return out.complete ? out.stream : std::vector<uint8_t>{};
}

// `extra` is the block size less one where the header has to spell the size out, and -1 where the
// code alone tells it. With fixed blocks 1000 gives code 7 and 999, while 100 fits one byte and
// gives code 6 and 99.
struct CodeCase {
    int variable;
    int n;
    int code;
    int extra;
};

TEST(EncodeFrame, BlockSizeCodes) {
    // The last three rows have standard sizes but a nonzero variable setting and still expect the
    // explicit form: 4608 is code 5 with fixed blocks, and code 7 with 4607 here.
    const CodeCase cases[] = {
        {0, 192, 1, -1},      {0, 576, 2, -1},    {0, 1152, 3, -1},  {0, 2304, 4, -1},
        {0, 4608, 5, -1},     {0, 256, 8, -1},    {0, 512, 9, -1},   {0, 1024, 10, -1},
        {0, 2048, 11, -1},    {0, 4096, 12, -1},  {0, 8192, 13, -1}, {0, 16384, 14, -1},
        {0, 1000, 7, 999},    {0, 100, 6, 99},    {0, 1, 6, 0},      {0, 257, 7, 256},
        {0, 65535, 7, 65534}, {1, 4608, 7, 4607}, {1, 256, 6, 255},  {2, 192, 6, 191},
    };
    // One buffer as long as the largest row serves them all; shorter blocks read its beginning.
    const auto noise = to16(white_noise(1, 65535, 7, 2000));
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " variable " << c.variable);
        Encoder enc(1, 44100, 4608, c.variable);
        ASSERT_GT(enc.header_length, 0);
        enc.ctx.params.block_size = c.n;
        EXPECT_GT(encode_frame(&enc.ctx, nullptr, noise.data()), 0);
        EXPECT_EQ(enc.st()->frame_block_size, c.n);
        EXPECT_EQ(enc.st()->block_size_code, c.code);
        EXPECT_EQ(enc.st()->block_size_extra, c.extra);
        EXPECT_EQ(enc.ctx.params.block_size, c.n);
    }
}

// A block size of zero makes the encoder derive one from the block time and store it back in the
// context. 105 ms at 44100 Hz is about 4630 samples, and the frame is expected to settle on 4608,
// which has code 5.
TEST(EncodeFrame, BlockSizeZeroTakesTheBlockTime) {
    Encoder enc(2, 44100, 4608);
    ASSERT_GT(enc.header_length, 0);
    const auto noise = to16(white_noise(2, 4608, 3, 1000));
    enc.ctx.params.block_size = 0;
    enc.st()->params.block_time_ms = 105;
    std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size));
    EXPECT_GT(encode_frame(&enc.ctx, out.data(), noise.data()), 0);
    EXPECT_EQ(enc.ctx.params.block_size, 4608);
    EXPECT_EQ(enc.st()->block_size_code, 5);
}

TEST(EncodeFrame, MeasuringChangesNeitherMd5NorFrameNumber) {
    for (const int variable : {0, 2}) {
        SCOPED_TRACE(variable);
        Encoder enc(2, 44100, 4608, variable);
        ASSERT_GT(enc.header_length, 0);
        const auto signal = to16(test::sine_wave(2, 4608, 440.0, 44100, 9000.0));
        std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size));
        ASSERT_GT(encode_frame(&enc.ctx, out.data(), signal.data()), 0);
        const uint32_t number = enc.st()->frame_number;
        Md5Context before;
        // The whole context is kept as raw bytes, since memcmp below compares it byte by byte.
        std::memcpy(&before, &enc.st()->md5, sizeof before);

        const int measured = encode_frame(&enc.ctx, nullptr, signal.data());
        EXPECT_EQ(enc.st()->frame_number, number);
        EXPECT_EQ(std::memcmp(&before, &enc.st()->md5, sizeof before), 0);
        // Measuring advanced nothing, so this call starts from the same state and must come to the
        // same length. It is the second frame written: the number becomes 2, or 2 * 4608 = 9216
        // when numbers count samples.
        const int written = encode_frame(&enc.ctx, out.data(), signal.data());
        EXPECT_EQ(measured, written);
        EXPECT_EQ(enc.st()->frame_number, variable ? 2u * 4608 : 2u);
        EXPECT_NE(std::memcmp(&before, &enc.st()->md5, sizeof before), 0);
    }
}

TEST(EncodeFrame, ChannelModeFollowsChannelCountAndLength) {
    struct Case {
        int channels;
        int n;
        int mode;
    };
    // Identical channels: the search, when it runs, prefers left/side.
    const Case cases[] = {{1, 1000, 0}, {3, 1000, 0}, {6, 200, 0}, {2, 32, 1}, {2, 33, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, n " << c.n);
        Encoder enc(c.channels, 44100, 4608);
        ASSERT_GT(enc.header_length, 0);
        const auto mono = white_noise(1, c.n, 11, 3000);
        std::vector<int16_t> samples;
        for (const int32_t v : mono)
            for (int ch = 0; ch < c.channels; ch++) samples.push_back(static_cast<int16_t>(v));
        enc.ctx.params.block_size = c.n;
        EXPECT_GT(encode_frame(&enc.ctx, nullptr, samples.data()), 0);
        EXPECT_EQ(enc.st()->channel_mode, c.mode);
    }
}

TEST(EncodeFrame, DeinterleavesEveryChannel) {
    Encoder enc(6, 48000, 4608);
    ASSERT_GT(enc.header_length, 0);
    std::vector<int16_t> samples(6 * 300);
    // All 1800 values differ, from 4995 down to -1794, so a swapped channel or a shifted sample
    // cannot pass unseen. The first six are 0, 999, 1998, 2997, 3996 and 4995, and channel 0 goes
    // on with -6.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(static_cast<int>(i % 6) * 1000 - static_cast<int>(i));
    enc.ctx.params.block_size = 300;
    ASSERT_GT(encode_frame(&enc.ctx, nullptr, samples.data()), 0);
    for (int c = 0; c < 6; c++)
        for (int i = 0; i < 300; i++)
            ASSERT_EQ(enc.st()->channel_states[c].samples[i],
                      samples[static_cast<size_t>(i) * 6 + c]);
}

// Random full-scale square noise costs more Rice-coded than verbatim: the
// first attempt overflows, and the frame comes out verbatim in every
// channel and decodes.
TEST(EncodeFrame, NoiseFallsBackToVerbatimWithinTheBound) {
    Encoder enc(2, 44100, 4608);
    ASSERT_GT(enc.header_length, 0);
    std::vector<int16_t> noise;
    // Only the sign of the noise is kept. Three blocks are made: the single frame below takes the
    // first, and the stream takes them all.
    for (const int32_t v : white_noise(2, 4608 * 3, 5, 32767))
        noise.push_back(static_cast<int16_t>(v >= 0 ? 32767 : -32768));
    std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size));
    enc.ctx.params.block_size = 4608;
    const int r = encode_frame(&enc.ctx, out.data(), noise.data());
    ASSERT_GT(r, 0);
    EXPECT_LE(r, enc.st()->frame_bound);
    EXPECT_EQ(enc.st()->channel_states[0].subframe_type, 1);
    EXPECT_EQ(enc.st()->channel_states[1].subframe_type, 1);

    Encoder whole(2, 44100, 4608);
    const auto stream = encode_stream(&whole, noise);
    const auto decoded = decode_flac(stream);
    EXPECT_TRUE(decoded.clean()) << decoded.state;
    ASSERT_EQ(decoded.samples.size(), 2u);
    for (size_t i = 0; i < 4608 * 3; i++) {
        ASSERT_EQ(decoded.samples[0][i], noise[2 * i]);
        ASSERT_EQ(decoded.samples[1][i], noise[2 * i + 1]);
    }
}

// The longest header there is: variable block size with a 7-byte sample
// number, an explicit 16-bit block size and an explicit 16-bit sample rate.
// The verbatim frame still fits its bound and is whole (its CRC-16 checks).
TEST(EncodeFrame, VerbatimFrameWithTheLongestHeaderFitsItsBound) {
    for (const int channels : {1, 2, 8}) {
        SCOPED_TRACE(channels);
        Encoder enc(channels, 11025, 65535, 1);
        ASSERT_GT(enc.header_length, 0);
        const auto noise = to16(white_noise(channels, 65535, 9, 32767));
        // Numbers from 0x80000000 up need seven coded bytes. This one still leaves room to advance
        // by a whole block: 0xFFFF0000 + 65535 is 0xFFFFFFFF, so 32 bits do not wrap.
        enc.st()->frame_number = 0xFFFF0000u;
        enc.ctx.params.block_size = 65535;
        const int32_t bound = frame_size_bound(channels, 16, 65535);
        std::vector<uint8_t> out(static_cast<size_t>(bound));
        const int r = encode_frame(&enc.ctx, out.data(), noise.data());
        ASSERT_GT(r, 0);
        EXPECT_LE(r, bound);
        EXPECT_EQ(out[4], 0xFE);  // the 7-byte coded number
        // A CRC-16 run over a frame and its own stored checksum comes to zero, so a missing or
        // altered byte would show here.
        EXPECT_EQ(crc16_table_driven(out.data(), r), 0);
    }
}

TEST(EncodeFrame, RejectsWhatCannotBeEncoded) {
    const auto noise = to16(white_noise(1, 65536, 1, 100));
    // The fill pattern lets `untouched` prove that rejected calls stored nothing. It is checked
    // once, after all of them.
    std::vector<uint8_t> out(1 << 20, 0xA5);
    const auto untouched = [&] {
        for (const uint8_t b : out)
            if (b != 0xA5) return false;
        return true;
    };
    EXPECT_EQ(encode_frame(nullptr, out.data(), noise.data()), -1);
    EncoderContext closed{};
    // The block size is valid, so the lack of an opened encoder is what has to cause the
    // rejection.
    closed.params.block_size = 100;
    EXPECT_EQ(encode_frame(&closed, out.data(), noise.data()), -1);

    Encoder enc(1, 44100, 4608);
    ASSERT_GT(enc.header_length, 0);
    // One more than 65535, the largest block tried elsewhere; the noise is long enough for it.
    enc.ctx.params.block_size = 65536;
    EXPECT_EQ(encode_frame(&enc.ctx, out.data(), noise.data()), -1);
    // Zero hands the choice to the block time, so the negative time is what gets rejected.
    enc.ctx.params.block_size = 0;
    enc.st()->params.block_time_ms = -1;
    EXPECT_EQ(encode_frame(&enc.ctx, out.data(), noise.data()), -1);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(enc.st()->frame_number, 0u);
}

// The MD5 of a frame is advanced while the frame is analysed, in a copy: a
// frame that fails leaves the stream's MD5 as it was, and a frame written
// adds exactly its samples, at every kernel level and an odd length too.
TEST(EncodeFrame, OnlyAWrittenFrameAddsItsSamplesToTheMd5) {
    for (const KernelLevel level : test::levels_run_here()) {
        for (const int preset : {9, 12}) {
            for (const int32_t n : {4608, 1001}) {
                SCOPED_TRACE(testing::Message()
                             << "level " << level << " preset " << preset << " n " << n);
                Encoder enc(2, 44100, 4608, 0, preset);
                ASSERT_GT(enc.header_length, 0);
                enc.st()->kernels = kernels_at(level);
                const auto music = to16(test::sine_wave(2, n, 440.0, 44100, 9000.0));
                const auto noise = to16(white_noise(2, n, 7, 32767));
                std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size));
                // A first frame of odd length leaves bytes pending in the MD5.
                enc.ctx.params.block_size = 3;
                ASSERT_GT(encode_block(&enc.ctx, out.data(), music.data()), 0);
                // A reference copy, advanced by hand below, against which the encoder's own
                // context is compared.
                Md5Context want = enc.st()->md5;

                const int32_t room = enc.ctx.max_frame_size;
                // The noise needs about 4 bytes per stereo sample, so even 1001 samples take some
                // 4000 bytes and cannot fit in 1000.
                enc.ctx.max_frame_size = 1000;
                enc.ctx.params.block_size = n;
                EXPECT_EQ(encode_block(&enc.ctx, out.data(), noise.data()), -1);
                EXPECT_EQ(std::memcmp(&want, &enc.st()->md5, sizeof want), 0);

                enc.ctx.max_frame_size = room;
                enc.ctx.params.block_size = n;
                ASSERT_GT(encode_block(&enc.ctx, out.data(), music.data()), 0);
                // The music alone is added to the reference, so a trace of the failed noise frame
                // would make the contexts differ.
                md5_add_samples(&want, music.data(), 2, n);
                EXPECT_EQ(std::memcmp(&want, &enc.st()->md5, sizeof want), 0);
            }
        }
    }
}

// A caller's buffer too short even for the verbatim frame fails the frame
// instead of handing back a cut one, and nothing is stored past the buffer.
TEST(EncodeFrame, NeverCutsAFrameAtAShortBuffer) {
    Encoder enc(2, 44100, 4608);
    ASSERT_GT(enc.header_length, 0);
    const auto noise = to16(white_noise(2, 4608, 2, 32767));
    // The vector is larger than the 1000 bytes the encoder is told of, so a store past that limit
    // lands in memory that can be inspected. Bytes below the limit may change and are not checked.
    std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size), 0xA5);
    const int32_t room = 1000;
    enc.ctx.max_frame_size = room;
    enc.ctx.params.block_size = 4608;
    EXPECT_EQ(encode_block(&enc.ctx, out.data(), noise.data()), -1);
    for (size_t i = room; i < out.size(); i++) ASSERT_EQ(out[i], 0xA5) << i;
    EXPECT_EQ(enc.st()->frame_number, 0u);
}

}  // namespace
}  // namespace tavol
