// The decoder held against libFLAC on streams that Xiph's flac wrote (every
// level, odd block sizes, every width and channel count, odd rates, every
// kind of metadata) and on Tavol's variable-block-size streams; then a
// table of damaged streams, each of which must stop with the right error in
// the right place, on one thread and on several alike.
#include "tavol/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/frame_decoder.h"
#include "support/flac_oracle.h"
#include "support/our_decoder.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::decode_flac;
using test::decode_ours;
using test::OurDecode;

// Ours and libFLAC's agree on every sample of a clean stream, on one thread
// and on four.
void expect_same_as_libflac(const std::vector<uint8_t>& flac) {
    ASSERT_FALSE(flac.empty());
    const test::DecodedStream reference = decode_flac(flac);
    ASSERT_TRUE(reference.clean()) << reference.state;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const OurDecode ours = decode_ours(flac, threads);
        ASSERT_EQ(ours.status, DECODE_OK) << decode_error_text(ours.error);
        EXPECT_EQ(ours.header.info.bits_per_sample, reference.bits_per_sample);
        EXPECT_EQ(ours.header.info.channels, reference.channels);
        EXPECT_EQ(ours.header.info.sample_rate, reference.sample_rate);
        EXPECT_EQ(ours.block_sizes, reference.block_sizes);
        ASSERT_EQ(ours.samples.size(), reference.samples.size());
        for (size_t c = 0; c < ours.samples.size(); c++)
            EXPECT_TRUE(ours.samples[c] == reference.samples[c]) << "channel " << c;
    }
}

struct XiphCase {
    int channels;
    int bits;
    int rate;
    int frames;
    std::string args;
};

class FromXiph : public ::testing::TestWithParam<XiphCase> {};

TEST_P(FromXiph, DecodesAsLibFlacDoes) {
    const XiphCase& c = GetParam();
    SCOPED_TRACE(c.args + " " + std::to_string(c.bits) + " bits " + std::to_string(c.channels) +
                 " channels " + std::to_string(c.rate) + " Hz");
    const std::vector<int32_t> audio = test::test_audio(c.channels, c.frames, c.bits, 7);
    const std::vector<uint8_t> wav = test::wav_of_width(audio, c.channels, c.bits, c.rate);
    expect_same_as_libflac(test::xiph_encode(wav, c.args));
}

// An option and its number (appended, as GCC 12 warns wrongly about
// operator+ on a temporary string).
std::string with_number(const char* option, int number) {
    std::string text = option;
    text += std::to_string(number);
    return text;
}

std::vector<XiphCase> xiph_cases() {
    std::vector<XiphCase> cases;
    for (int level = 0; level <= 8; level++)
        cases.push_back({2, 16, 44100, 20000, with_number("-", level)});
    cases.push_back({2, 16, 44100, 12000, "-8 -e -p"});
    cases.push_back({1, 16, 44100, 140000, "--lax -b 65535"});
    for (const int size : {16, 192, 255, 256, 576, 1000, 4096, 16384, 32768})
        cases.push_back({2, 16, 44100, 9000, with_number("--lax -b ", size)});
    for (int bits = 4; bits <= 32; bits++) cases.push_back({2, bits, 44100, 5000, "--lax -5"});
    for (const int bits : {8, 24, 32}) cases.push_back({1, bits, 48000, 5000, "--lax -8"});
    for (int channels = 1; channels <= 8; channels++) {
        cases.push_back({channels, 16, 44100, 5000, "--channel-map=none -5"});
        cases.push_back({channels, 24, 96000, 5000, "--channel-map=none -8"});
    }
    for (const int rate : {8000, 11025, 22050, 32000, 88200, 96000, 192000})
        cases.push_back({2, 16, rate, 6000, "-5"});
    // Rates that only the 16-bit header fields or STREAMINFO can carry.
    for (const int rate : {44101, 50000, 655350, 700000})
        cases.push_back({2, 16, rate, 6000, "--lax -5"});
    cases.push_back({2, 24, 96000, 8000, "--lax -l 32 -b 8192"});
    cases.push_back({2, 16, 44100, 8000, "--lax -l 12 -q 15 -r 15"});
    cases.push_back({2, 32, 44100, 8000, "--lax -8 -e"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, FromXiph, ::testing::ValuesIn(xiph_cases()));

// A stream of a few short frames for the damage table and the metadata.
std::vector<uint8_t> small_stream(const std::string& args = "-5 -b 576 --no-seektable") {
    const std::vector<int32_t> audio = test::test_audio(2, 3000, 16, 3);
    return test::xiph_encode(test::wav_of_width(audio, 2, 16, 44100), args);
}

TEST(Decoder, EveryKindOfMetadataIsReadOrSkipped) {
    const std::string picture = test::temp_path(".png");
    ASSERT_TRUE(test::write_file(picture, {0x89, 'P', 'N', 'G', 1, 2, 3, 4}));
    std::vector<uint8_t> flac =
        test::edit_with(small_stream(),
                        "metaflac --set-tag=ARTIST=Somebody --set-tag=TITLE=Something "
                        "--set-tag=WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0003 "
                        "--add-seekpoint=4x --add-padding=300 "
                        "'--import-picture-from=3|image/png|cover|1x1x24|" +
                            picture + "' FILE");
    std::remove(picture.c_str());
    ASSERT_FALSE(flac.empty());
    // An APPLICATION block and one of a type no one has defined, put in by
    // hand right after STREAMINFO, which is not the last block.
    const std::vector<uint8_t> application = {2, 0, 0, 8, 't', 'e', 's', 't', 1, 2, 3, 4};
    const std::vector<uint8_t> unknown = {100, 0, 0, 3, 9, 9, 9};
    flac.insert(flac.begin() + 42, unknown.begin(), unknown.end());
    flac.insert(flac.begin() + 42, application.begin(), application.end());
    expect_same_as_libflac(flac);

    const OurDecode ours = decode_ours(flac);
    std::vector<uint8_t> types;
    for (const FlacMetadataBlock& b : ours.header.blocks) types.push_back(b.type);
    // Kept in order: the seek table, the tags and the picture.
    EXPECT_EQ(types, (std::vector<uint8_t>{FLAC_BLOCK_SEEKTABLE, FLAC_BLOCK_VORBIS_COMMENT,
                                           FLAC_BLOCK_PICTURE}));
    std::string value;
    EXPECT_TRUE(flac_find_tag(ours.header, "artist", &value));
    EXPECT_EQ(value, "Somebody");
    EXPECT_TRUE(flac_find_tag(ours.header, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK", &value));
    EXPECT_EQ(value, "0x0003");
    EXPECT_FALSE(flac_find_tag(ours.header, "ALBUM", &value));
}

TEST(Decoder, SkipsAnId3v2TagBeforeTheMarker) {
    std::vector<uint8_t> flac = small_stream();
    const std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5};
    flac.insert(flac.begin(), id3.begin(), id3.end());
    const OurDecode ours = decode_ours(flac);
    EXPECT_EQ(ours.status, DECODE_OK) << decode_error_text(ours.error);
}

TEST(Decoder, ReadsTavolsVariableBlockSizes) {
    const std::vector<int32_t> audio = test::test_audio(2, 30000, 16, 11);
    const std::string in = test::temp_path(".wav");
    const std::string out = test::temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, test::wav_of_width(audio, 2, 16, 44100)));
    for (const char* method : {"1", "2"}) {
        SCOPED_TRACE(method);
        const test::TavolRun run = test::run_tavol({"-q", "-v", method, in, "-o", out});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<uint8_t> flac = test::read_file(out);
        expect_same_as_libflac(flac);
        // The blocks really vary.
        const OurDecode ours = decode_ours(flac);
        ASSERT_FALSE(ours.block_sizes.empty());
        bool varied = false;
        for (const uint32_t n : ours.block_sizes) varied |= n != ours.block_sizes[0];
        EXPECT_TRUE(varied);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// A frame that holds, inside its own samples, the very header of the frame
// after it: the workers locate a frame that is not one, and the stream must
// still decode exactly.
TEST(Decoder, SyncCodeInsideAFrameDoesNotMisleadTheWorkers) {
    const int block = 1024;
    std::vector<int32_t> audio = test::test_audio(2, 6 * block, 16, 5);
    const std::string in = test::temp_path(".wav");
    const std::string out = test::temp_path(".flac");
    const auto encode = [&]() {
        EXPECT_TRUE(test::write_file(in, test::wav_of_width(audio, 2, 16, 44100)));
        const test::TavolRun run =
            test::run_tavol({"-q", "-t", "0", "-s", "0", "-b", "1024", in, "-o", out});
        EXPECT_EQ(run.status, 0) << run.err;
        return test::read_file(out);
    };
    const std::vector<uint8_t> first = encode();
    const OurDecode plain = decode_ours(first);
    ASSERT_EQ(plain.status, DECODE_OK);
    // The header of frame 2, as a verbatim frame's length tells where it is.
    size_t at = static_cast<size_t>(plain.header.audio_offset);
    FlacFrameDecoderPtr frames = flac_frame_decoder_new(plain.header.info);
    std::vector<int32_t> scratch(2 * block);
    for (int i = 0; i < 2; i++) {
        FlacFrameInfo info;
        size_t length = 0;
        ASSERT_EQ(flac_decode_frame(frames.get(), first.data() + at, first.size() - at,
                                    scratch.data(), &info, &length),
                  DECODE_OK);
        at += length;
    }
    FlacFrameInfo info;
    ASSERT_EQ(parse_frame_header(first.data() + at, first.size() - at, plain.header.info, &info),
              DECODE_OK);
    std::vector<uint8_t> header(
        first.begin() + static_cast<std::ptrdiff_t>(at),
        first.begin() + static_cast<std::ptrdiff_t>(at) + info.header_bytes);
    if (header.size() % 2) header.push_back(0);
    // Into the left channel of frame 1, whose 16-bit verbatim samples lie on
    // byte boundaries: the header bytes, big-endian pairs.
    for (size_t k = 0; k < header.size() / 2; k++) {
        const int16_t v = static_cast<int16_t>((header[2 * k] << 8) | header[2 * k + 1]);
        audio[2 * (block + 100 + k)] = v;
    }
    const std::vector<uint8_t> tricky = encode();
    std::remove(in.c_str());
    std::remove(out.c_str());
    ASSERT_NE(std::search(tricky.begin() + 100, tricky.end(), header.begin(),
                          header.begin() + info.header_bytes),
              tricky.end());
    expect_same_as_libflac(tricky);
}

// Many batches back to back on many workers: every one handed out, decoded
// and taken back in order, however the threads interleave.
TEST(Decoder, ManyBatchesOnManyThreads) {
    const std::vector<int32_t> audio = test::test_audio(2, 400000, 16, 13);
    const std::vector<uint8_t> flac =
        test::xiph_encode(test::wav_of_width(audio, 2, 16, 44100), "-3 -b 192 --lax");
    ASSERT_FALSE(flac.empty());
    const OurDecode one = decode_ours(flac, 1);
    ASSERT_EQ(one.status, DECODE_OK);
    for (const int threads : {2, 3, 8, 16}) {
        for (int round = 0; round < 3; round++) {
            const OurDecode many = decode_ours(flac, threads);
            ASSERT_EQ(many.status, DECODE_OK) << threads;
            ASSERT_TRUE(many.samples == one.samples) << threads;
        }
    }
}

// ---- Damaged streams ----

// The offsets of a clean stream's frames, walked with flac_decode_frame.
std::vector<size_t> frame_offsets(const std::vector<uint8_t>& flac) {
    const OurDecode clean = decode_ours(flac);
    std::vector<size_t> offsets;
    FlacFrameDecoderPtr d = flac_frame_decoder_new(clean.header.info);
    std::vector<int32_t> out(size_t(clean.header.info.max_block_size) * clean.header.info.channels);
    size_t at = static_cast<size_t>(clean.header.audio_offset);
    while (at < flac.size()) {
        offsets.push_back(at);
        FlacFrameInfo info;
        size_t length = 0;
        if (flac_decode_frame(d.get(), flac.data() + at, flac.size() - at, out.data(), &info,
                              &length) != DECODE_OK)
            break;
        at += length;
    }
    return offsets;
}

void set_be(std::vector<uint8_t>& v, size_t at, int bytes, uint64_t value) {
    for (int i = bytes - 1; i >= 0; i--, value >>= 8) v[at + size_t(i)] = uint8_t(value);
}

// Every result of a damaged stream: a failure, the same one on one thread
// and on three.
OurDecode expect_failure(const std::vector<uint8_t>& bytes) {
    const OurDecode one = decode_ours(bytes, 1);
    const OurDecode three = decode_ours(bytes, 3);
    EXPECT_NE(one.status, DECODE_OK);
    EXPECT_EQ(three.status, one.status);
    EXPECT_EQ(three.error.in_frame, one.error.in_frame);
    EXPECT_EQ(three.error.frame, one.error.frame);
    EXPECT_EQ(three.error.offset, one.error.offset);
    return one;
}

struct Damage {
    const char* what;
    void (*apply)(std::vector<uint8_t>& flac, const std::vector<size_t>& frames);
    int32_t status;
    int frame;  // the frame the error names, -1 when it lies outside the frames
};

// STREAMINFO's body starts at byte 8: block sizes, frame sizes, then the
// rate, channels, width and sample count packed in bytes 18 to 25, the MD5
// from byte 26.
const Damage kDamages[] = {
    {"no marker", [](auto& f, auto&) { f[3] = 'X'; }, DECODE_NOT_FLAC, -1},
    {"STREAMINFO of 33 bytes", [](auto& f, auto&) { f[7] = 33; }, DECODE_BAD_STREAMINFO, -1},
    {"STREAMINFO not first", [](auto& f, auto&) { f[4] = 4; }, DECODE_BAD_STREAMINFO, -1},
    {"block sizes the wrong way round", [](auto& f, auto&) { set_be(f, 8, 2, 4000); },
     DECODE_BAD_STREAMINFO, -1},
    {"a width of 2 bits", [](auto& f, auto&) { f[20] &= 0xFE, f[21] = (f[21] & 0x0F) | 0x10; },
     DECODE_BAD_STREAMINFO, -1},
    {"a sample rate of 0", [](auto& f, auto&) { f[18] = 0, f[19] = 0, f[20] &= 0x0F; },
     DECODE_BAD_STREAMINFO, -1},
    {"a narrower width than the frames say",
     [](auto& f, auto&) { f[21] = (f[21] & 0x0F) | 0x70; },  // 8 bits
     DECODE_FRAME_MISMATCH, 0},
    {"more channels than the frames have", [](auto& f, auto&) { f[20] = (f[20] & 0xF1) | 0x04; },
     DECODE_FRAME_MISMATCH, 0},
    {"another sample rate", [](auto& f, auto&) { f[19] ^= 0x10; }, DECODE_FRAME_MISMATCH, 0},
    {"a maximum block size below the frames'",
     [](auto& f, auto&) { set_be(f, 8, 2, 100), set_be(f, 10, 2, 100); }, DECODE_FRAME_MISMATCH, 0},
    {"a maximum frame size below the frames'",
     [](auto& f, auto&) { set_be(f, 12, 3, 0), set_be(f, 15, 3, 20); }, DECODE_FRAME_MISMATCH, 0},
    {"one sample more than the stream has", [](auto& f, auto&) { f[25] += 1; }, DECODE_SAMPLE_COUNT,
     -1},
    {"one sample less than the stream has", [](auto& f, auto&) { f[25] -= 1; }, DECODE_SAMPLE_COUNT,
     5},
    {"another MD5 signature", [](auto& f, auto&) { f[30] ^= 1; }, DECODE_MD5_MISMATCH, -1},
    {"a metadata length beyond the stream", [](auto& f, auto&) { set_be(f, 43, 3, 0xFFFFFF); },
     DECODE_TRUNCATED, -1},
    {"a metadata block of the forbidden type", [](auto& f, auto&) { f[42] = 127; },
     DECODE_BAD_METADATA, -1},
    {"a tag longer than its block", [](auto& f, auto&) { f[46] = 0xF0; }, DECODE_BAD_METADATA, -1},
    {"a frame missing",
     [](auto& f, auto& fr) { f.erase(f.begin() + ptrdiff_t(fr[2]), f.begin() + ptrdiff_t(fr[3])); },
     DECODE_FRAME_ORDER, 2},
    {"a frame twice",
     [](auto& f, auto& fr) {
         std::vector<uint8_t> copy(f.begin() + ptrdiff_t(fr[1]), f.begin() + ptrdiff_t(fr[2]));
         f.insert(f.begin() + ptrdiff_t(fr[2]), copy.begin(), copy.end());
     },
     DECODE_FRAME_ORDER, 2},
    {"junk after the last frame",
     [](auto& f, auto&) {
         f.insert(f.end(), {'T', 'A', 'G', 0});
     },
     DECODE_LOST_SYNC, 6},
    {"junk in place of a frame's sync code", [](auto& f, auto& fr) { f[fr[3]] = 0x00; },
     DECODE_LOST_SYNC, 3},
    {"a reserved channel assignment",
     [](auto& f, auto& fr) { f[fr[1] + 3] = (f[fr[1] + 3] & 0x0F) | 0xB0; },
     DECODE_BAD_FRAME_HEADER, 1},
    {"a flipped bit in a frame header", [](auto& f, auto& fr) { f[fr[4] + 4] ^= 0x01; },
     DECODE_HEADER_CRC, 4},
    {"a flipped bit in a residual", [](auto& f, auto& fr) { f[fr[2] + 200] ^= 0x10; },
     DECODE_FRAME_CRC, 2},
};

class DamagedStream : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedStream, StopsWithTheRightErrorInTheRightPlace) {
    const Damage& d = GetParam();
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> flac = small_stream();
    const std::vector<size_t> frames = frame_offsets(flac);
    ASSERT_EQ(frames.size(), 6u);  // 3000 samples in blocks of 576
    // The tests of the metadata take the VORBIS_COMMENT block to follow
    // STREAMINFO.
    ASSERT_EQ(flac[42] & 0x7F, FLAC_BLOCK_VORBIS_COMMENT);
    d.apply(flac, frames);
    const OurDecode result = expect_failure(flac);
    EXPECT_EQ(result.status, d.status) << decode_error_text(result.error);
    EXPECT_EQ(result.error.in_frame, d.frame >= 0);
    if (d.frame >= 0) {
        EXPECT_EQ(result.error.frame, uint64_t(d.frame));
    }
    if (d.frame >= 0 && d.frame < 6) {
        EXPECT_EQ(result.error.offset, frames[size_t(d.frame)]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedStream, ::testing::ValuesIn(kDamages));

TEST(Decoder, StreamCutAnywhereFails) {
    const std::vector<uint8_t> flac = small_stream();
    ASSERT_EQ(decode_ours(flac).status, DECODE_OK);
    for (size_t length = 0; length < flac.size(); length++) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> cut(flac.begin(), flac.begin() + ptrdiff_t(length));
        const OurDecode one = decode_ours(cut, 1);
        ASSERT_NE(one.status, DECODE_OK);
        if (length % 7 == 0) {
            const OurDecode three = decode_ours(cut, 3);
            ASSERT_EQ(three.status, one.status);
            ASSERT_EQ(three.error.offset, one.error.offset);
        }
    }
}

TEST(Decoder, EveryFlippedBitOfTheFramesIsCaught) {
    const std::vector<uint8_t> flac = small_stream();
    const std::vector<size_t> frames = frame_offsets(flac);
    ASSERT_FALSE(frames.empty());
    for (size_t at = frames[0]; at < flac.size(); at++) {
        for (int bit = 0; bit < 8; bit++) {
            // Every bit of the first two frames, a sample of the rest.
            if (at >= frames[2] && (at * 8 + size_t(bit)) % 5 != 0) continue;
            std::vector<uint8_t> damaged = flac;
            damaged[at] ^= uint8_t(1u << bit);
            const OurDecode result = decode_ours(damaged);
            ASSERT_NE(result.status, DECODE_OK) << "byte " << at << " bit " << bit;
        }
    }
}

TEST(Decoder, StreamWithoutLengthOrSignatureStillDecodes) {
    std::vector<uint8_t> flac = small_stream();
    // A stream written to a pipe: no sample count, no MD5.
    set_be(flac, 21, 1, flac[21] & 0xF0);
    set_be(flac, 22, 4, 0);
    std::memset(flac.data() + 26, 0, 16);
    const OurDecode ours = decode_ours(flac, 2);
    ASSERT_EQ(ours.status, DECODE_OK) << decode_error_text(ours.error);
    EXPECT_EQ(ours.samples[0].size(), 3000u);
}

TEST(Decoder, ErrorTextsSayWhatAndWhere) {
    DecodeError e;
    e.status = DECODE_FRAME_CRC;
    e.in_frame = true;
    e.frame = 12;
    e.offset = 3456;
    EXPECT_EQ(decode_error_text(e), "frame CRC-16 mismatch (frame 12 at byte 3456)");
    e.status = DECODE_MD5_MISMATCH;
    e.in_frame = false;
    EXPECT_EQ(decode_error_text(e), "MD5 signature mismatch (at byte 3456)");
    EXPECT_STREQ(decode_status_text(12345), "unknown error");
}

}  // namespace
}  // namespace tavol
