// FLAC input: a FLAC file is decoded and encoded again, exactly with -w 0,
// converted with the wide-WAV warning without it; its tags and cover come
// along; a damaged one fails with the decoder's message and leaves no
// output; standard input works too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/flac_oracle.h"
#include "support/image_writer.h"
#include "support/our_decoder.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::read_file;
using test::run_tavol;
using test::temp_path;

// The rate is fixed at 44100 Hz, and the wide-input test looks for that rate in the encoder's
// message. The args string goes to the reference encoder as command-line options, so each caller
// chooses level, seek table and strictness there.
std::vector<uint8_t> xiph_flac(int channels, int bits, int frames, const std::string& args) {
    const std::vector<int32_t> audio = test::test_audio(channels, frames, bits, 21);
    return test::xiph_encode(test::wav_of_width(audio, channels, bits, 44100), args);
}

// The samples of two streams, through libFLAC.
void expect_same_audio(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // A failed ASSERT here returns from this helper only, and the calling test carries on, so
    // callers can still remove their temporary files.
    const test::DecodedStream x = test::decode_flac(a);
    const test::DecodedStream y = test::decode_flac(b);
    ASSERT_TRUE(x.clean());
    ASSERT_TRUE(y.clean());
    // The width is compared apart from the samples, because equal sample values could also stand
    // in a stream that declares another width.
    EXPECT_EQ(x.bits_per_sample, y.bits_per_sample);
    EXPECT_TRUE(x.samples == y.samples);
    EXPECT_EQ(0, std::memcmp(x.md5, y.md5, 16));
}

// One row of the parameterized test: the shape of the generated input, and the options that
// run_tavol gets after "-q -w 0".
struct Recompress {
    int channels;
    int bits;
    std::vector<std::string> args;
};

class FlacInput : public ::testing::TestWithParam<Recompress> {};

TEST_P(FlacInput, RecompressesExactly) {
    const Recompress& c = GetParam();
    // Only the six-channel row needs --channel-map=none, which lets flac take a multichannel WAV
    // without judging its speaker layout. --lax admits streams outside the streamable subset.
    const std::vector<uint8_t> original =
        xiph_flac(c.channels, c.bits, 20000, c.channels > 2 ? "--channel-map=none --lax" : "--lax");
    ASSERT_FALSE(original.empty());
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, original));
    // With -q a successful run must print nothing, so the check for an empty run.err below also
    // catches stray warnings, such as one about a width conversion.
    std::vector<std::string> args = {"-q", "-w", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {in, "-o", out});
    const test::TavolRun run = run_tavol(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_same_audio(original, read_file(out));
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// The rows cover 8, 12, 16, 20, 24 and 32 bits. The two 16-bit rows differ in level only, and two
// other rows set -j, to 1 and to 3.
INSTANTIATE_TEST_SUITE_P(Widths, FlacInput,
                         ::testing::Values(Recompress{2, 16, {"-99"}}, Recompress{2, 16, {"-0"}},
                                           Recompress{1, 8, {"-5"}}, Recompress{2, 12, {"-5"}},
                                           Recompress{2, 24, {"-8", "-j", "1"}},
                                           Recompress{2, 32, {"-8", "-V"}},
                                           Recompress{6, 20, {"-5", "-j", "3"}}));

TEST(FlacInputCli, WideInputIsConvertedWithTheWarning) {
    // The run below has neither -q nor -w 0: the first would silence the message and the second
    // would keep all 24 bits.
    const std::vector<uint8_t> original = xiph_flac(2, 24, 10000, "-5");
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, original));
    const test::TavolRun run = run_tavol({in, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Signed 24-bit 44100 Hz stereo\nWARNING! converting to 16-bit (not "
                           "lossless)\n"),
              std::string::npos)
        << run.err;
    const test::DecodedStream wide = test::decode_flac(original);
    const test::DecodedStream narrow = test::decode_flac(read_file(out));
    ASSERT_TRUE(narrow.clean());
    EXPECT_EQ(narrow.bits_per_sample, 16u);
    // This must hold before the loop, which indexes the narrow stream by the wide stream's length.
    // The shift rounds down: a 24-bit 255 becomes 0 and -1 stays -1, so an encoder that rounded to
    // nearest would not match.
    ASSERT_EQ(narrow.samples[0].size(), wide.samples[0].size());
    // The top 16 bits of every sample, as from a 24-bit WAV.
    for (size_t i = 0; i < wide.samples[0].size(); i += 97)
        EXPECT_EQ(narrow.samples[1][i], wide.samples[1][i] >> 8);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(FlacInputCli, TagsAndCoverComeAlong) {
    const std::string picture = temp_path(".png");
    // These six bytes carry no image dimensions, so the import option below states the MIME type
    // and 2x3x24 itself. Type 3 is the front cover.
    ASSERT_TRUE(test::write_file(picture, {0x89, 'P', 'N', 'G', 9, 9}));
    const std::vector<uint8_t> tagged = test::edit_with(
        xiph_flac(2, 16, 8000, "-5"),
        "metaflac --set-tag=ARTIST=Somebody --set-tag=TITLE=Ninth '--import-picture-from=3|"
        "image/png|the cover|2x3x24|" +
            picture + "' FILE");
    // The picture file is gone before tavol runs, so the cover can come only from the FLAC input.
    std::remove(picture.c_str());
    ASSERT_FALSE(tagged.empty());
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, tagged));
    const test::TavolRun run = run_tavol({"-q", "-T", "ALBUM=Third", in, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    const test::OurDecode result = test::decode_ours(read_file(out));
    ASSERT_EQ(result.status, DECODE_OK);
    std::string value;
    EXPECT_TRUE(flac_find_tag(result.header, "ARTIST", &value));
    EXPECT_EQ(value, "Somebody");
    EXPECT_TRUE(flac_find_tag(result.header, "TITLE", &value));
    EXPECT_TRUE(flac_find_tag(result.header, "ALBUM", &value));
    EXPECT_EQ(value, "Third");
    // The picture checks sit inside the loop and would be skipped if no such block came through,
    // so this flag makes a missing cover fail.
    bool cover = false;
    for (const FlacMetadataBlock& b : result.header.blocks) {
        // The body opens with a four-byte vendor length, so the text starts at offset 4. Only its
        // first five characters are compared, which leaves the rest of the string free to change.
        if (b.type == FLAC_BLOCK_VORBIS_COMMENT) {
            // The vendor string is ours.
            EXPECT_EQ(std::string(b.body.begin() + 4, b.body.begin() + 9), "Tavol");
        }
        if (b.type == FLAC_BLOCK_PICTURE) {
            cover = true;
            const std::string body(b.body.begin(), b.body.end());
            EXPECT_NE(body.find("the cover"), std::string::npos);
            EXPECT_NE(body.find("image/png"), std::string::npos);
        }
    }
    EXPECT_TRUE(cover);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Every picture of the input comes along in its order; -i replaces the
// front cover only, and comes first.
TEST(FlacInputCli, EveryPictureComesAlong) {
    // This file has to last until the end of the test, since the second case reads it again
    // through -i.
    const std::string picture = temp_path(".png");
    ASSERT_TRUE(test::write_file(picture, test::make_png(2, 3, 8, 2)));
    std::string edit = "metaflac";
    // The cover stands in the middle on purpose: a replacement put in its old place would give a
    // different order from one put first.
    for (const char* p : {"4|the back", "3|the cover", "8|the artist"}) {
        const std::string type_and_description = p;
        const size_t bar = type_and_description.find('|');
        // The second substr keeps its leading bar, so "4|the back" becomes "4|image/png|the
        // back|2x3x24|" and the path.
        edit += " '--import-picture-from=" + type_and_description.substr(0, bar) + "|image/png" +
                type_and_description.substr(bar) + "|2x3x24|" + picture + "'";
    }
    const std::vector<uint8_t> pictured =
        test::edit_with(xiph_flac(2, 16, 8000, "-5"), edit + " FILE");
    ASSERT_FALSE(pictured.empty());
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, pictured));
    // In the second row the empty description belongs to the -i picture. "the cover" has gone, and
    // the other two keep their order.
    const struct {
        bool cover_option;
        std::vector<std::string> descriptions;
    } cases[] = {{false, {"the back", "the cover", "the artist"}},
                 {true, {"", "the back", "the artist"}}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-q", in, "-o", out};
        if (c.cover_option) args.insert(args.begin(), {"-i", picture});
        const test::TavolRun run = run_tavol(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const test::OurDecode result = test::decode_ours(read_file(out));
        ASSERT_EQ(result.status, DECODE_OK);
        std::vector<std::string> descriptions;
        for (const FlacMetadataBlock& b : result.header.blocks) {
            if (b.type != FLAC_BLOCK_PICTURE) continue;
            // Type, MIME length and type, then the description's length and text.
            const size_t mime = (size_t(b.body[4]) << 24) | (size_t(b.body[5]) << 16) |
                                (size_t(b.body[6]) << 8) | b.body[7];
            // For image/png the MIME length is 9, so d points at byte 17 and the text starts at
            // byte 21. The text has no terminator, so its length must come from the field.
            const uint8_t* d = b.body.data() + 8 + mime;
            const size_t length =
                (size_t(d[0]) << 24) | (size_t(d[1]) << 16) | (size_t(d[2]) << 8) | d[3];
            descriptions.emplace_back(reinterpret_cast<const char*>(d + 4), length);
        }
        // Comparing whole vectors catches a lost, doubled or reordered picture alike.
        EXPECT_EQ(descriptions, c.descriptions) << "with -i: " << c.cover_option;
        expect_same_audio(pictured, read_file(out));
    }
    std::remove(picture.c_str());
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(FlacInputCli, SeekTableIsBuiltAnew) {
    // Three seconds without a seek table of their own; -S 1 asks for one.
    const std::vector<uint8_t> original = xiph_flac(2, 16, 3 * 44100, "-5 --no-seektable");
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, original));
    const test::TavolRun run = run_tavol({"-q", "-S", "1", in, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    const test::OurDecode result = test::decode_ours(read_file(out));
    ASSERT_EQ(result.status, DECODE_OK);
    // A seek point takes 18 bytes, so three make a body of 54. Without a table the count stays 0
    // and the test fails.
    size_t points = 0;
    for (const FlacMetadataBlock& b : result.header.blocks)
        if (b.type == FLAC_BLOCK_SEEKTABLE) points = b.body.size() / 18;
    EXPECT_EQ(points, 3u);
    expect_same_audio(original, read_file(out));
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(FlacInputCli, StandardInput) {
    const std::vector<uint8_t> original = xiph_flac(2, 16, 9000, "-5");
    // The string is built from iterators, so zero bytes in the stream do not cut it short.
    const test::TavolRun run = run_tavol(
        {"-q", "-", "-o", "-"}, {.stdin_bytes = std::string(original.begin(), original.end())});
    ASSERT_EQ(run.status, 0) << run.err;
    const test::DecodedStream a = test::decode_flac(original);
    const test::DecodedStream b =
        test::decode_flac(std::vector<uint8_t>(run.out.begin(), run.out.end()));
    EXPECT_TRUE(b.ok);
    EXPECT_TRUE(a.samples == b.samples);
}

TEST(FlacInputCli, DamagedInputFailsAndLeavesNoOutput) {
    std::vector<uint8_t> original = xiph_flac(2, 16, 20000, "-5");
    // Flipping one bit always changes the byte and leaves the file's length as it was, so this is
    // corruption and not truncation.
    original[original.size() / 2] ^= 0x40;
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, original));
    // One thread and several must fail in the same way.
    for (const char* threads : {"1", "4"}) {
        const test::TavolRun run = run_tavol({"-q", "-j", threads, in, "-o", out});
        EXPECT_EQ(run.status, 1);
        // Finding the prefix at position 0 makes this a starts-with test. The decoder's own text
        // after it is left open.
        EXPECT_EQ(run.err.rfind("error decoding input file: " + in + ": ", 0), 0u) << run.err;
        struct stat st;
        // stat fails when nothing is at the path, so a partial output left behind is caught.
        EXPECT_NE(stat(out.c_str(), &st), 0);
    }
    // A header that is no FLAC stream, though it starts like one.
    ASSERT_TRUE(test::write_file(in, {'f', 'L', 'a', 'X', 0, 0, 0, 0}));
    const test::TavolRun run = run_tavol({"-q", in, "-o", out});
    EXPECT_EQ(run.status, 1);
    // The first wrong byte is the fourth, but the message gives byte 0, where the signature
    // starts.
    EXPECT_EQ(run.err, "error decoding input file: " + in + ": not a FLAC stream (at byte 0)\n");
    std::remove(in.c_str());
}

}  // namespace
}  // namespace tavol
