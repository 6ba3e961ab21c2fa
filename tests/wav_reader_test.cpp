/*
 * Checks header parsing, sample reading and the format line of the WAV reader against files built
 * in memory. Most tests belong to WavOpenTest and run once over a seekable file and once over a
 * pipe, so that both ways of skipping chunks meet the same expectations. A test calls open()
 * first, checks the fields it left in `reader_`, and then usually drains the data with read_all()
 * and compares 16-bit samples. Malformed headers must make opening fail with -1, while data that
 * merely ends early still opens and yields what is there.
 */
#include "tavol/wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::make_riff;
using test::make_wav;
using test::StreamKind;
using test::WavChunk;
using test::WavLayout;
using test::WavShape;

// The buffer and its length are final only after fclose, so the string is built after it;
// open_memstream leaves freeing to the caller. A null reader is passed on, and a stream without
// output gives an empty string.
std::string format_line(const WavReader* r) {
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    wav_print_format(out, r);
    std::fclose(out);
    std::string line(text, length);
    std::free(text);
    return line;
}

// Keeps the default pad byte. The id goes through a C string, so an id of zero bytes has to be
// built as a WavChunk with std::string(4, '\0') instead.
WavChunk chunk(const char* id, std::vector<uint8_t> body) {
    return WavChunk{id, std::move(body)};
}

// The bytes of a literal, embedded zeros included.
template <size_t N>
std::vector<uint8_t> bytes_of(const char (&s)[N]) {
    // N counts the literal's closing zero, which is left out.
    return {s, s + N - 1};
}

// The parameter selects the kind of stream, and the fixture keeps the reader and the stream
// together for the length of a test.
class WavOpenTest : public ::testing::TestWithParam<StreamKind> {
  protected:
    // Returns the result of wav_open, or -2 when the fixture itself failed, which no test expects.
    // `reader_` is not cleared between calls, so in tests that open several files each wav_open
    // must set afresh whatever is checked afterwards.
    int open(const std::vector<uint8_t>& bytes) {
        stream_ = test::open_stream(bytes, GetParam());
        if (!stream_) {
            ADD_FAILURE() << "cannot open the fixture";
            return -2;
        }
        return wav_open(&reader_, stream_->file);
    }

    // Every sample up to the end, read `step` frames at a time.
    std::vector<int16_t> read_all(int32_t step) {
        std::vector<int16_t> all;
        // Needs the channel count, so a successful open() has to come first.
        std::vector<int16_t> block(static_cast<size_t>(step * reader_.channels));
        // Opening leaves the output format unset, and the reader has to be told what to convert to
        // before the first read.
        reader_.output_format = SAMPLE_S16;
        // The limit ends the test if the reader never reports the end of the data.
        for (int calls = 0; calls < 100000; calls++) {
            // The result counts frames, so each call adds `got` times the channel count in
            // samples. The end must be reported as 0; a negative result is a failure.
            const int got = wav_read_samples(&reader_, block.data(), step);
            if (got <= 0) {
                EXPECT_EQ(got, 0);
                break;
            }
            all.insert(all.end(), block.begin(), block.begin() + got * reader_.channels);
        }
        return all;
    }

    bool is_pipe() const { return GetParam() == StreamKind::Pipe; }

    WavReader reader_{};
    // Owns the FILE that reads through `reader_` still use, so it must live until the last read.
    std::unique_ptr<test::ByteStream> stream_;
};

// Narrows without clipping, so the values must already fit 16 bits.
std::vector<int16_t> as_s16(const std::vector<int32_t>& v) {
    return {v.begin(), v.end()};
}

// The data starts at 12 + 8 + 16 + 8 = 44: the RIFF header, the fmt chunk, then the data chunk's
// id and size. With 4-byte frames, 3000 frames make 12000 bytes.
TEST_P(WavOpenTest, PlainStereo16BitFile) {
    const auto samples = test::sine_wave(2, 3000, 440.0, 44100, 20000.0);
    ASSERT_EQ(open(make_wav(WavShape{}, samples)), 0);
    EXPECT_EQ(reader_.seekable, is_pipe() ? 0 : 1);
    EXPECT_EQ(reader_.format_tag, 1);
    EXPECT_EQ(reader_.channels, 2);
    EXPECT_EQ(reader_.sample_rate, 44100);
    EXPECT_EQ(reader_.block_align, 4);
    EXPECT_EQ(reader_.bits_per_sample, 16);
    EXPECT_EQ(reader_.sample_format, SAMPLE_S16);
    EXPECT_EQ(reader_.output_format, SAMPLE_NONE);
    EXPECT_EQ(reader_.data_start, 44u);
    EXPECT_EQ(reader_.position, 44u);
    EXPECT_EQ(reader_.data_size, 12000u);
    EXPECT_EQ(reader_.frame_count, 3000u);
    // A pipe has no position to ask for.
    if (!is_pipe()) {
        EXPECT_EQ(std::ftell(stream_->file), 44);
    }
    EXPECT_EQ(format_line(&reader_), "Signed 16-bit 44100 Hz stereo\n");
    EXPECT_EQ(read_all(4608), as_s16(samples));
}

TEST_P(WavOpenTest, SkipsListChunksBeforeAndBetweenFormatAndData) {
    WavShape shape;
    shape.channels = 1;
    // An odd-sized body carries its pad byte; a large one overfills a pipe.
    shape.before_fmt = {chunk("LIST", bytes_of("INFOISFT\x05\0\0\0tavol"))};
    shape.before_data = {chunk("LIST", std::vector<uint8_t>(300001, 0x55)),
                         chunk("fact", {1, 2, 3, 4})};
    const auto samples = test::white_noise(1, 5000, 7, 32767);
    ASSERT_EQ(open(make_wav(shape, samples)), 0);
    // The terms are the RIFF header, LIST with 17 bytes and a pad, the 24-byte fmt chunk, LIST
    // with 300001 bytes and a pad, the 12-byte fact chunk and the data header. Missing either pad
    // byte would put every later chunk header one byte off.
    EXPECT_EQ(reader_.data_start, 12u + 8 + 18 + 24 + 8 + 300002 + 12 + 8);
    EXPECT_EQ(read_all(1000), as_s16(samples));
}

// A 17-byte fmt chunk takes 18 bytes in the file. A reader that forgot the pad would look for the
// next chunk id one byte too early.
TEST_P(WavOpenTest, OddSizedFormatChunkIsFollowedByItsPadByte) {
    auto fmt = test::fmt_body(1, 1, 8000, 2, 16);
    fmt.push_back(0xAB);  // 17 bytes
    ASSERT_EQ(open(make_riff({chunk("fmt ", fmt), chunk("data", {0x34, 0x12, 0xFF, 0xFF})})), 0);
    EXPECT_EQ(reader_.data_start, 12u + 8 + 18 + 8);
    EXPECT_EQ(read_all(16), (std::vector<int16_t>{0x1234, -1}));
}

// The first chunk describes six channels of 64-bit float, so anything kept from it would show.
// Unsigned 8-bit values map as (v - 128) * 256: 0 gives -32768 and 255 gives 32512.
TEST_P(WavOpenTest, LaterFormatChunkReplacesEarlierOne) {
    ASSERT_EQ(open(make_riff({chunk("fmt ", test::fmt_body(3, 6, 96000, 48, 64)),
                              chunk("fmt ", test::fmt_body(1, 1, 22050, 1, 8)),
                              chunk("data", {0, 255})})),
              0);
    EXPECT_EQ(format_line(&reader_), "Unsigned 8-bit 22050 Hz mono\n");
    EXPECT_EQ(reader_.sample_format, SAMPLE_U8);
    EXPECT_EQ(read_all(4), (std::vector<int16_t>{-32768, 32512}));
}

// The true alignment is 2 channels * 3 bytes = 6, so the 12 data bytes are 2 frames; the claimed 8
// would give only one. The conversion keeps the upper 16 of 24 bits: 0x000100 becomes 1.
TEST_P(WavOpenTest, ExtensiblePcmReadsAsTagOneWithRecomputedAlignment) {
    WavShape shape;
    shape.layout = WavLayout::S24;
    shape.sample_rate = 48000;
    shape.extensible = true;
    shape.block_align = 8;  // claims 4 bytes per channel
    const std::vector<int32_t> samples = {0x7FFFFF, -0x800000, 0x000100, -0x000100};
    ASSERT_EQ(open(make_wav(shape, samples)), 0);
    EXPECT_EQ(reader_.format_tag, 1);
    EXPECT_EQ(reader_.block_align, 6);
    EXPECT_EQ(reader_.sample_format, SAMPLE_S24);
    EXPECT_EQ(reader_.frame_count, 2u);
    EXPECT_EQ(reader_.data_start, 12u + 8 + 40 + 8);
    EXPECT_EQ(format_line(&reader_), "Signed 24-bit 48000 Hz stereo\n");
    EXPECT_EQ(read_all(4608), (std::vector<int16_t>{32767, -32768, 1, -1}));
}

// Floating-point headers get their alignment from the width too, plain and
// extensible: a wrong claim would split the frames at the wrong byte.
TEST_P(WavOpenTest, FloatHeaderWithAWrongAlignmentIsReadByItsWidth) {
    const std::vector<double> values = {0.5, -0.25, 1.0, -1.0, 0.0, 0.125};
    // Each value is scaled by 32768, and 1.0 would give 32768, which does not fit and is held at
    // 32767.
    const std::vector<int16_t> expected = {16384, -8192, 32767, -32768, 0, 4096};
    struct Case {
        WavLayout layout;
        bool extensible;
        int claimed_align;
        int true_align;
    };
    // The claims lie on both sides of the true alignment. For stereo Float32 the 24 data bytes are
    // 3 frames of 8 bytes, where a claim of 16 would make them one.
    for (const Case c :
         {Case{WavLayout::Float32, false, 16, 8}, Case{WavLayout::Float32, true, 6, 8},
          Case{WavLayout::Float64, false, 8, 16}, Case{WavLayout::Float64, true, 32, 16}}) {
        SCOPED_TRACE(c.claimed_align);
        WavShape shape;
        shape.layout = c.layout;
        shape.extensible = c.extensible;
        shape.block_align = c.claimed_align;
        ASSERT_EQ(open(test::make_wav_float(shape, values)), 0);
        EXPECT_EQ(reader_.format_tag, 3);
        EXPECT_EQ(reader_.block_align, c.true_align);
        EXPECT_EQ(reader_.frame_count, 3u);
        EXPECT_EQ(read_all(4608), expected);
    }
}

TEST_P(WavOpenTest, TwentyFourBitHeaderClaimingFourBytesPerChannelIsReadInThree) {
    WavShape shape;
    shape.layout = WavLayout::S24;
    shape.block_align = 8;
    const auto samples = test::white_noise(2, 1500, 11, 8388607);
    ASSERT_EQ(open(make_wav(shape, samples)), 0);
    EXPECT_EQ(reader_.block_align, 6);
    EXPECT_EQ(reader_.frame_count, 1500u);
    std::vector<int16_t> expected;
    // The low 8 bits are dropped without rounding, and the arithmetic shift rounds down for
    // negatives: -1 stays -1.
    for (const int32_t v : samples) expected.push_back(static_cast<int16_t>(v >> 8));
    EXPECT_EQ(read_all(1000), expected);
}

// 1.5 lies out of range and must clip to 32767 instead of wrapping. Reading two frames at a time
// also makes the last read a short one.
TEST_P(WavOpenTest, ExtensibleFloatReadsAsTagThree) {
    WavShape shape;
    shape.layout = WavLayout::Float32;
    shape.channels = 1;
    shape.extensible = true;
    ASSERT_EQ(open(test::make_wav_float(shape, {0.5, -0.25, 1.5})), 0);
    EXPECT_EQ(reader_.format_tag, 3);
    EXPECT_EQ(reader_.sample_format, SAMPLE_FLOAT32);
    EXPECT_EQ(format_line(&reader_), "Floating-point 32-bit 44100 Hz mono\n");
    EXPECT_EQ(read_all(2), (std::vector<int16_t>{16384, -8192, 32767}));
}

// The mask counts only with a complete sub-format tag. An extension of 6 bytes holds the 2 bytes
// of valid bits and the whole mask, yet 0 is expected. A mask with its top bit set must come
// through unsigned, and a plain header carries none.
TEST_P(WavOpenTest, ExtensibleHeaderGivesItsChannelMask) {
    struct Case {
        bool extensible;
        int extension_size;
        uint32_t mask;
        uint32_t expected;
    };
    for (const Case c : {Case{true, 22, 0x603, 0x603}, Case{true, 22, 0x80000003u, 0x80000003u},
                         Case{false, 22, 0x603, 0}, Case{true, 6, 0x603, 0}}) {
        SCOPED_TRACE(c.mask);
        WavShape shape;
        shape.channels = 4;
        shape.extensible = c.extensible;
        shape.extension_size = c.extension_size;
        shape.channel_mask = c.mask;
        ASSERT_EQ(open(make_wav(shape, {1, 2, 3, 4})), 0);
        EXPECT_EQ(reader_.channel_mask, c.expected);
    }
}

TEST_P(WavOpenTest, ShortExtensionKeepsTheExtensibleTag) {
    // The sub-format tag needs ten bytes after the basic sixteen.
    struct Case {
        int extension_size;
        int32_t tag;
    };
    // Sizes 7 and 8 stand on either side of the limit: the tag takes bytes 24 and 25 of the fmt
    // body, and the body has 18 + size bytes.
    for (const Case c : {Case{0, 0xFFFE}, Case{6, 0xFFFE}, Case{7, 0xFFFE}, Case{8, 1}}) {
        SCOPED_TRACE(c.extension_size);
        WavShape shape;
        shape.extensible = true;
        shape.extension_size = c.extension_size;
        ASSERT_EQ(open(make_wav(shape, {1, 2, 3, 4})), 0);
        EXPECT_EQ(reader_.format_tag, c.tag);
        // Rounds the fmt body up to an even length: an extension of 7 gives 25 bytes, 26 with the
        // pad, so the data starts at 12 + 8 + 26 + 8 = 54.
        EXPECT_EQ(reader_.data_start, 12u + 8 + ((18 + c.extension_size + 1) & ~1) + 8);
        if (c.tag == 0xFFFE) {
            EXPECT_EQ(reader_.sample_format, SAMPLE_NONE);
            EXPECT_EQ(format_line(&reader_), "[unsupported type] 16-bit 44100 Hz stereo\n");
            reader_.output_format = SAMPLE_S16;
            int16_t block[8];
            // A file without a usable format still opens, so the refusal has to come from reading.
            EXPECT_EQ(wav_read_samples(&reader_, block, 2), -1);
        } else {
            EXPECT_EQ(read_all(3), (std::vector<int16_t>{1, 2, 3, 4}));
        }
    }
}

// Only the declared width is 12; the samples are still laid out in 16 bits, which gives the
// alignment of 4. Opening succeeds so that the format can be printed, and reading must fail
// without writing to standard error.
TEST_P(WavOpenTest, TwelveBitFileOpensButHasNoConversion) {
    WavShape shape;
    shape.bits_per_sample = 12;
    ASSERT_EQ(open(make_wav(shape, {16, 32, 48, 64})), 0);
    EXPECT_EQ(reader_.sample_format, SAMPLE_NONE);
    EXPECT_EQ(reader_.block_align, 4);
    EXPECT_EQ(format_line(&reader_), "Signed 12-bit 44100 Hz stereo\n");
    reader_.output_format = SAMPLE_S16;
    int16_t block[8];
    testing::internal::CaptureStderr();
    EXPECT_EQ(wav_read_samples(&reader_, block, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The header promises 4400 / 4 = 1100 frames and the stream holds 1000. The frame count follows
// the header, while reading ends at the last real frame with 0 and not with an error.
TEST_P(WavOpenTest, DataChunkLongerThanTheStreamDeliversWhatIsThere) {
    WavShape shape;
    shape.data_size = 4 * 1000 + 400;
    const auto samples = test::white_noise(2, 1000, 3, 32767);
    ASSERT_EQ(open(make_wav(shape, samples)), 0);
    EXPECT_EQ(reader_.frame_count, 1100u);
    EXPECT_EQ(read_all(333), as_s16(samples));
}

TEST_P(WavOpenTest, LargestDeclaredDataIsReadToTheEndOfTheStream) {
    WavShape shape;
    shape.data_size = 4294967295;
    const auto samples = test::white_noise(2, 2000, 5, 32767);
    ASSERT_EQ(open(make_wav(shape, samples)), 0);
    EXPECT_EQ(reader_.data_size, 4294967295u);
    // A placeholder, not a length: nothing is declared.
    EXPECT_EQ(reader_.unknown_length, 1);
    EXPECT_EQ(reader_.frame_count, 0u);
    EXPECT_EQ(read_all(4608), as_s16(samples));
    int16_t block[8];
    // A read after the end must report the end again.
    EXPECT_EQ(wav_read_samples(&reader_, block, 2), 0);
}

struct Rejection {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Most cases spoil one thing in an otherwise valid stereo file, so that a rejection can be traced
// to that one cause. `wav` is the valid model for the cases that edit or cut bytes and is not
// itself in the list.
std::vector<Rejection> rejections() {
    const auto fmt16 = test::fmt_body(1, 2, 44100, 4, 16);
    const std::vector<uint8_t> audio = {1, 0, 2, 0};
    std::vector<Rejection> r;
    auto wav = make_riff({chunk("fmt ", fmt16), chunk("data", audio)});
    auto not_riff = wav;
    not_riff[0] = 'r';
    r.push_back({"not RIFF", not_riff});
    auto rifx = wav;
    std::copy_n("RIFX", 4, rifx.begin());
    r.push_back({"RIFX", rifx});
    auto not_wave = wav;
    std::copy_n("AVI ", 4, not_wave.begin() + 8);
    r.push_back({"not WAVE", not_wave});
    r.push_back({"empty", {}});
    r.push_back({"RIFF only", {'R', 'I', 'F', 'F'}});
    r.push_back({"zero id before fmt", make_riff({WavChunk{std::string(4, '\0'), {1, 2}},
                                                  chunk("fmt ", fmt16), chunk("data", audio)})});
    r.push_back({"zero id after fmt",
                 make_riff({chunk("fmt ", fmt16), WavChunk{std::string(4, '\0'), {1, 2}},
                            chunk("data", audio)})});
    r.push_back({"zero-size chunk before fmt",
                 make_riff({chunk("LIST", {}), chunk("fmt ", fmt16), chunk("data", audio)})});
    r.push_back({"zero-size chunk after fmt",
                 make_riff({chunk("fmt ", fmt16), chunk("JUNK", {}), chunk("data", audio)})});
    r.push_back({"zero-size data", make_riff({chunk("fmt ", fmt16), chunk("data", {})})});
    r.push_back({"zero-size fmt", make_riff({chunk("fmt ", {}), chunk("data", audio)})});
    r.push_back({"fmt of 14 bytes", make_riff({chunk("fmt ", {fmt16.begin(), fmt16.begin() + 14}),
                                               chunk("data", audio)})});
    r.push_back({"fmt of 15 bytes", make_riff({chunk("fmt ", {fmt16.begin(), fmt16.begin() + 15}),
                                               chunk("data", audio)})});
    r.push_back({"zero channels", make_riff({chunk("fmt ", test::fmt_body(1, 0, 44100, 4, 16)),
                                             chunk("data", audio)})});
    r.push_back({"zero sample rate",
                 make_riff({chunk("fmt ", test::fmt_body(1, 2, 0, 4, 16)), chunk("data", audio)})});
    r.push_back(
        {"zero block alignment",
         make_riff({chunk("fmt ", test::fmt_body(1, 2, 44100, 0, 16)), chunk("data", audio)})});
    r.push_back({"zero bits", make_riff({chunk("fmt ", test::fmt_body(1, 2, 44100, 4, 0)),
                                         chunk("data", audio)})});
    r.push_back({"data before fmt", make_riff({chunk("data", audio), chunk("fmt ", fmt16)})});
    r.push_back({"ends after fmt", make_riff({chunk("fmt ", fmt16)})});
    // Stops after 42 bytes, two short of the end of the data chunk's size field.
    r.push_back({"ends inside the data header", {wav.begin(), wav.begin() + 12 + 8 + 16 + 6}});

    // Declared sizes the stream cannot back: nothing is allocated for them.
    std::vector<uint8_t> huge_fmt = {wav.begin(), wav.begin() + 12};
    test::put_id(huge_fmt, "fmt ");
    test::put_le32(huge_fmt, 0x7FFFFFFF);
    huge_fmt.insert(huge_fmt.end(), fmt16.begin(), fmt16.end());
    r.push_back({"fmt remainder beyond the stream", huge_fmt});
    auto top_bit_fmt = huge_fmt;
    // Bytes 16 to 19 hold the fmt size, which becomes 0x80000010. The rest of the valid file
    // follows, so a reader that lost the top bit would see 16 and accept it.
    top_bit_fmt[19] = 0x80;
    top_bit_fmt[18] = top_bit_fmt[17] = 0;
    top_bit_fmt[16] = 16;
    top_bit_fmt.insert(top_bit_fmt.end(), wav.begin() + 12 + 8 + 16, wav.end());
    r.push_back({"fmt size with the top bit set", top_bit_fmt});
    std::vector<uint8_t> huge_list = {wav.begin(), wav.begin() + 12};
    test::put_id(huge_list, "LIST");
    test::put_le32(huge_list, 0xFFFFFFFF);
    huge_list.insert(huge_list.end(), 1000, 0);
    r.push_back({"chunk beyond the stream", huge_list});
    return r;
}

TEST_P(WavOpenTest, RejectsMalformedHeaders) {
    for (const auto& c : rejections()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.bytes), -1);
    }
}

// Each prefix from empty to one byte short of the whole header must fail, which covers a cut in
// every field, chunk body and pad byte.
TEST_P(WavOpenTest, StreamEndingAnywhereInTheHeaderIsRejected) {
    WavShape shape;
    shape.layout = WavLayout::S24;
    shape.extensible = true;
    shape.before_fmt = {chunk("LIST", bytes_of("INFO"))};
    shape.before_data = {chunk("odd ", {1, 2, 3})};
    const auto wav = make_wav(shape, {1, 2});
    // The RIFF header, LIST with 4 bytes, the 40-byte fmt body, the odd chunk with 3 bytes and a
    // pad, and the data header: 92 bytes in all.
    const size_t header = 12 + 12 + 48 + 12 + 8;
    ASSERT_EQ(wav.size(), header + 6);
    for (size_t length = 0; length < header; length++) {
        SCOPED_TRACE(length);
        EXPECT_EQ(open({wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(length)}), -1);
    }
    // With the data header whole the file opens, however little audio follows.
    EXPECT_EQ(open({wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(header)}), 0);
    EXPECT_EQ(read_all(10), std::vector<int16_t>{});
}

// Runs each WavOpenTest case for both kinds of stream, including those written below this point,
// and names them File and Pipe in the test output.
INSTANTIATE_TEST_SUITE_P(Sources, WavOpenTest,
                         ::testing::Values(StreamKind::File, StreamKind::Pipe),
                         [](const auto& info) {
                             return info.param == StreamKind::File ? "File" : "Pipe";
                         });

// Either null argument must give -1. The reader from the failed call is then used again, which
// shows that a failure does not spoil it.
TEST(WavOpen, MissingReaderOrStream) {
    WavReader reader{};
    EXPECT_EQ(wav_open(&reader, nullptr), -1);
    const auto wav = make_wav(WavShape{}, {1, 2});
    auto stream = test::open_stream(wav, StreamKind::File);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(wav_open(nullptr, stream->file), -1);
    EXPECT_EQ(wav_open(&reader, stream->file), 0);
}

TEST_P(WavOpenTest, Rf64AndBw64TakeTheirSizesFromTheDs64Chunk) {
    const auto samples = test::white_noise(2, 3000, 8, 32767);
    std::vector<uint8_t> audio;
    for (const int32_t v : samples) test::put_le16(audio, static_cast<uint32_t>(v));
    const auto fmt = test::fmt_body(1, 2, 48000, 4, 16);
    for (const char* id : {"RF64", "BW64"}) {
        SCOPED_TRACE(id);
        // The data declares 2000 of the 3000 frames there are: the ds64
        // chunk's size is the one that counts.
        ASSERT_EQ(open(test::make_rf64(
                      {chunk("fmt ", fmt), chunk("JUNK", {1, 2, 3}), chunk("data", audio)},
                      2000 * 4, {{"JUNK", 3}}, id)),
                  0);
        EXPECT_EQ(reader_.unknown_length, 0);
        EXPECT_EQ(reader_.data_size, 8000u);
        EXPECT_EQ(reader_.frame_count, 2000u);
        EXPECT_EQ(reader_.sample_rate, 48000);
        const auto all = read_all(999);
        // 2000 stereo frames are 4000 values; what follows them in the file must not be delivered.
        EXPECT_EQ(all, as_s16(std::vector<int32_t>(samples.begin(), samples.begin() + 4000)));
    }
}

TEST_P(WavOpenTest, Rf64DataPastFourGibibytes) {
    const auto fmt = test::fmt_body(1, 1, 8000, 1, 8);
    // The low 32 bits alone are 3, so a size cut to 32 bits would show. With one byte per frame
    // the frame count equals the size. Only two bytes of audio exist, as this test stops at the
    // header.
    const uint64_t size = (uint64_t{5} << 32) + 3;
    ASSERT_EQ(open(test::make_rf64({chunk("fmt ", fmt), chunk("data", {1, 2})}, size)), 0);
    EXPECT_EQ(reader_.data_size, size);
    EXPECT_EQ(reader_.frame_count, size);
    EXPECT_EQ(reader_.unknown_length, 0);
}

// Sizes that are no lengths: the data runs to the end of the stream, and no
// count is declared.
TEST_P(WavOpenTest, PlaceholderSizesMeanUntilTheEnd) {
    const auto samples = test::white_noise(2, 1500, 9, 32767);
    std::vector<uint8_t> audio;
    for (const int32_t v : samples) test::put_le16(audio, static_cast<uint32_t>(v));
    const auto fmt = test::fmt_body(1, 2, 44100, 4, 16);
    // Patches the two size fields of a valid file: the RIFF size at byte 4, and the data size at
    // 12 + 24 + 4 = 40. The true values are 36 + 6000 and 6000.
    const auto with_sizes = [&](uint32_t riff_size, uint32_t data_size) {
        std::vector<uint8_t> wav = make_riff({chunk("fmt ", fmt), chunk("data", audio)});
        for (int i = 0; i < 4; i++) {
            wav[4 + i] = static_cast<uint8_t>(riff_size >> (8 * i));
            wav[40 + i] = static_cast<uint8_t>(data_size >> (8 * i));
        }
        return wav;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> wav;
    };
    const std::vector<Case> cases = {
        {"data 0xFFFFFFFF", with_sizes(36 + 6000, 0xFFFFFFFF)},
        {"RIFF 0xFFFFFFFF, data 0", with_sizes(0xFFFFFFFF, 0)},
        {"RIFF 0, data 0", with_sizes(0, 0)},
        {"RIFF 0xFFFFFFFF, data past 4 GiB", with_sizes(0xFFFFFFFF, 0xFFFFFFF0)},
        {"RF64 without a length", test::make_rf64({chunk("fmt ", fmt), chunk("data", audio)}, 0)},
        {"RF64, ds64 -1", test::make_rf64({chunk("fmt ", fmt), chunk("data", audio)}, UINT64_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(c.wav), 0);
        EXPECT_EQ(reader_.unknown_length, 1);
        EXPECT_EQ(reader_.frame_count, 0u);
        EXPECT_EQ(read_all(1000), as_s16(samples));
    }
    // A true RIFF size leaves a data size of 0 what it always was: invalid.
    EXPECT_EQ(open(with_sizes(36 + 6000, 0)), -1);
    // A size the RIFF file could hold is a length, however large.
    ASSERT_EQ(open(with_sizes(0xFFFFFFFF, 0xFFFFFF00)), 0);
    // The headers before the audio add 36 to the RIFF size. 0xFFFFFF00 + 36 still fits in 32 bits,
    // so this is taken as a length, whereas 0xFFFFFFF0 + 36 in the cases above does not fit.
    EXPECT_EQ(reader_.unknown_length, 0);
    EXPECT_EQ(reader_.frame_count, 0xFFFFFF00u / 4);
}

// An RF64 chunk whose size the ds64 table does not give cannot be skipped.
TEST(WavOpen, Rf64ChunkOfUnlistedSizeIsRejected) {
    const auto fmt = test::fmt_body(1, 2, 44100, 4, 16);
    std::vector<uint8_t> wav = test::make_rf64(
        {chunk("fmt ", fmt), chunk("JUNK", {1, 2}), chunk("data", {0, 0, 0, 0})}, 4);
    // JUNK follows fmt: 12 + ds64 (8 + 28) + fmt (8 + 16).
    const size_t junk = 12 + 36 + 24;
    // Makes sure the offset is right before the size behind it is overwritten.
    ASSERT_EQ(std::string(wav.begin() + junk, wav.begin() + junk + 4), "JUNK");
    // JUNK was left out of the table, so make_rf64 gave it its true size. Now the field refers to
    // a ds64 entry that does not exist.
    std::fill(wav.begin() + junk + 4, wav.begin() + junk + 8, 0xFF);
    auto stream = test::open_stream(wav, StreamKind::File);
    ASSERT_NE(stream, nullptr);
    WavReader reader{};
    EXPECT_EQ(wav_open(&reader, stream->file), -1);
}

TEST(WavOpen, ChunkPastTheEndOfAFileIsSkippedByPositioning) {
    // Only positioning, no reading: a file with a huge skipped chunk is
    // rejected at once when the next header read fails.
    std::vector<uint8_t> wav;
    test::put_id(wav, "RIFF");
    test::put_le32(wav, 0);
    test::put_id(wav, "WAVE");
    test::put_id(wav, "JUNK");
    test::put_le32(wav, 0xFFFFFFFE);
    auto stream = test::open_stream(wav, StreamKind::File);
    ASSERT_NE(stream, nullptr);
    WavReader reader{};
    EXPECT_EQ(wav_open(&reader, stream->file), -1);
    // The position moves past the 20 bytes of headers and the declared body, to 4294967314. That
    // exceeds 32 bits, so it must be kept in a wider type. The size is even, so no pad byte is
    // added.
    EXPECT_EQ(reader.position, 20u + uint64_t{0xFFFFFFFE});
}

TEST(WavPrintFormat, TypeAndChannelLabels) {
    struct Case {
        int32_t tag, bits, rate, channels;
        const char* line;
    };
    // The rows stand at the edges of the labels: 8 bits is unsigned and 9 signed, 3 to 6 channels
    // are given by number, and 7 or more become "multi-channel". Tags other than 1 and 3 print as
    // unsupported but keep the rest of the line.
    const Case cases[] = {
        {1, 8, 8000, 1, "Unsigned 8-bit 8000 Hz mono\n"},
        {1, 4, 8000, 2, "Unsigned 4-bit 8000 Hz stereo\n"},
        {1, 9, 11025, 3, "Signed 9-bit 11025 Hz 3-channel\n"},
        {1, 24, 96000, 4, "Signed 24-bit 96000 Hz 4-channel\n"},
        {3, 32, 48000, 5, "Floating-point 32-bit 48000 Hz 5-channel\n"},
        {3, 64, 192000, 6, "Floating-point 64-bit 192000 Hz 6-channel\n"},
        {1, 16, 44100, 7, "Signed 16-bit 44100 Hz multi-channel\n"},
        {1, 16, 44100, 65535, "Signed 16-bit 44100 Hz multi-channel\n"},
        {0xFFFE, 16, 44100, 2, "[unsupported type] 16-bit 44100 Hz stereo\n"},
        {6, 8, 8000, 1, "[unsupported type] 8-bit 8000 Hz mono\n"},
    };
    for (const Case& c : cases) {
        WavReader r{};
        r.format_tag = c.tag;
        r.bits_per_sample = c.bits;
        r.sample_rate = c.rate;
        r.channels = c.channels;
        EXPECT_EQ(format_line(&r), c.line);
    }
    EXPECT_EQ(format_line(nullptr), "");
    WavReader r{};
    // There is no output to compare; the call only has to return.
    wav_print_format(nullptr, &r);
}

}  // namespace
}  // namespace tavol
