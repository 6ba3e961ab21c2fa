// tavol -d: the WAV it writes is byte for byte the one Xiph's flac -d
// writes for the same stream; pipes both ways; a damaged stream ends the run
// with the message and exit status 1 and leaves no WAV behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/flac_oracle.h"
#include "support/our_decoder.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"
#include "tavol/version.h"

namespace tavol {
namespace {

using test::read_file;
using test::run_tavol;
using test::temp_path;
using test::write_file;

// Any stat failure counts as absent, so an unreachable path also gives false; symbolic links are
// followed to their target.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What Xiph's flac -d makes of `flac`.
std::vector<uint8_t> xiph_decode(const std::vector<uint8_t>& flac) {
    // An empty result means failure: the input could not be written, the command exited non-zero
    // or its output was unreadable. Both temporary files are removed on every one of these paths.
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".wav");
    std::vector<uint8_t> wav;
    if (write_file(in, flac)) {
        const std::string command =
            "/usr/bin/flac -s -f -d -o '" + out + "' '" + in + "' 2>/dev/null";
        if (std::system(command.c_str()) == 0) wav = read_file(out);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return wav;
}

// One stream to build and decode: `frames` counts samples per channel, and `args` goes unchanged
// to the reference encoder.
struct WavCase {
    int channels;
    int bits;
    int frames;
    const char* args;
};

class DecodeToWav : public ::testing::TestWithParam<WavCase> {};

TEST_P(DecodeToWav, WritesTheWavXiphsFlacWrites) {
    const WavCase& c = GetParam();
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
    const std::vector<int32_t> audio = test::test_audio(c.channels, c.frames, c.bits, 9);
    const std::vector<uint8_t> flac =
        test::xiph_encode(test::wav_of_width(audio, c.channels, c.bits, 44100), c.args);
    ASSERT_FALSE(flac.empty());
    const std::vector<uint8_t> expected = xiph_decode(flac);
    // An empty vector here means the reference tool failed, so stop before comparing our output
    // with nothing.
    ASSERT_FALSE(expected.empty());

    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".wav");
    ASSERT_TRUE(write_file(in, flac));
    // The expected bytes are the same for one thread and for four, so the thread count must not
    // show in the file. The second pass writes over the first one's output, as `out` is removed
    // only after the loop.
    for (const char* threads : {"TAVOL_THREADS=1", "TAVOL_THREADS=4"}) {
        const test::TavolRun run = run_tavol({"-q", "-d", in, "-o", out}, {.env = {threads}});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(read_file(out) == expected) << threads;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// The first row gives 3001 x 1 channel x 1 byte = 3001 data bytes, an odd count, and RIFF chunks
// are padded to an even one. Widths that do not fill their container are shifted up: 12 bits by 4
// in a 16-bit sample, 4 bits by 4 in a byte.
const WavCase kWavCases[] = {
    {1, 8, 3001, "-5"},         // unsigned bytes, odd data: the pad byte
    {2, 16, 20000, "-8"},       // plain PCM
    {1, 16, 5000, "-5"},        //
    {2, 12, 5000, "--lax -5"},  // left-justified in 16 bits, extensible
    {2, 4, 5000, "--lax -5"},   // left-justified in unsigned bytes
    {2, 20, 5000, "--lax -5"},  //
    {2, 24, 5000, "-5"},        //
    {2, 32, 5000, "--lax -5"},  //
    {1, 24, 5000, "-5"},        // mono, extensible: the default mask
    {3, 16, 5000, "--channel-map=none -5"},
    {4, 16, 5000, "--channel-map=none -5"},
    {5, 16, 5000, "--channel-map=none -5"},
    {6, 24, 5000, "--channel-map=none -5"},
    {7, 16, 5000, "--channel-map=none -5"},
    {8, 16, 5000, "--channel-map=none -5"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, DecodeToWav, ::testing::ValuesIn(kWavCases));

// 10000 stereo samples at 16 bits, shared by the tests below; the report test depends on that
// count, width and rate.
std::vector<uint8_t> some_flac() {
    const std::vector<int32_t> audio = test::test_audio(2, 10000, 16, 4);
    return test::xiph_encode(test::wav_of_width(audio, 2, 16, 44100), "-5 --no-seektable");
}

TEST(DecodeCli, ChannelMaskComesFromTheTag) {
    const std::vector<int32_t> audio = test::test_audio(6, 3000, 16, 4);
    // A 5.1 layout with the back pair (0x3F) in place of the side pair.
    const std::vector<uint8_t> flac =
        test::xiph_encode(test::wav_of_width(audio, 6, 16, 48000, 0x3F), "-5");
    ASSERT_FALSE(flac.empty());
    const std::string in = temp_path(".flac");
    ASSERT_TRUE(write_file(in, flac));
    const test::TavolRun run = run_tavol({"-q", "-d", in, "-o", "-"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::vector<uint8_t>(run.out.begin(), run.out.end()) == xiph_decode(flac));
    // Guards the index into the header on the next line.
    ASSERT_GT(run.out.size(), 44u);
    // The mask's low byte: 12 bytes of RIFF header, 8 of chunk header, 16 of basic format fields,
    // 2 of extension size and 2 of valid bits put the little-endian mask at byte 40.
    EXPECT_EQ(static_cast<uint8_t>(run.out[40]), 0x3F);
    std::remove(in.c_str());
}

TEST(DecodeCli, DerivesTheNameAndReportsTheStream) {
    // A directory of its own lets the input have a fixed name, so the derived output name can be
    // spelled out.
    const std::string dir = temp_path(".d");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string in = dir + "/song.flac";
    ASSERT_TRUE(write_file(in, some_flac()));
    // Without -o the output lands beside the input with .flac replaced by .wav, and without -q the
    // report goes to stderr.
    const test::TavolRun run = run_tavol({"-d", in});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(exists(dir + "/song.wav"));
    const std::string wav_size = std::to_string(read_file(dir + "/song.wav").size());
    // The whole report is compared, blank lines included. The duration is cut, not rounded: 10000
    // / 44100 = 0.2267... s prints as 0.226.
    EXPECT_EQ(run.err, "\nTavol: FLAC audio encoder\nversion " TAVOL_VERSION_STRING
                       "\n\n\n"
                       "input file:  \"" +
                           in + "\"\noutput file: \"" + dir +
                           "/song.wav\"\nFLAC 16-bit 44100 Hz stereo\n"
                           "samples: 10000 (0m0.226s)\nbytes: " +
                           wav_size + "\n\n");
    std::remove((dir + "/song.wav").c_str());
    std::remove(in.c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(dir.c_str());
}

TEST(DecodeCli, PipesBothWays) {
    const std::vector<uint8_t> flac = some_flac();
    // With "-" as input and no -o, the WAV is expected on stdout.
    const test::TavolRun run =
        run_tavol({"-q", "-d", "-"}, {.stdin_bytes = std::string(flac.begin(), flac.end())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::vector<uint8_t>(run.out.begin(), run.out.end()) == xiph_decode(flac));
}

TEST(DecodeCli, DamagedStreamLeavesNoWav) {
    std::vector<uint8_t> flac = some_flac();
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".wav");
    // One flipped bit halfway through the file; the check for " (frame " below relies on that byte
    // lying in the audio frames, not in the metadata.
    flac[flac.size() / 2] ^= 0x20;
    ASSERT_TRUE(write_file(in, flac));
    const test::TavolRun run = run_tavol({"-q", "-d", in, "-o", out});
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason that
    // follows is left open.
    EXPECT_EQ(run.err.rfind("error decoding input file: " + in + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" (frame "), std::string::npos) << run.err;
    EXPECT_FALSE(exists(out));

    // An existing file of that name survives the failure untouched.
    ASSERT_TRUE(write_file(out, {1, 2, 3}));
    EXPECT_EQ(run_tavol({"-q", "-d", in, "-o", out}).status, 1);
    EXPECT_EQ(read_file(out), (std::vector<uint8_t>{1, 2, 3}));

    // A file that is no FLAC stream fails before the output is touched.
    ASSERT_TRUE(write_file(in, {'R', 'I', 'F', 'F', 0, 0}));
    const test::TavolRun not_flac = run_tavol({"-q", "-d", in, "-o", out});
    EXPECT_EQ(not_flac.status, 1);
    EXPECT_EQ(not_flac.err,
              "error decoding input file: " + in + ": not a FLAC stream (at byte 0)\n");
    EXPECT_EQ(read_file(out), (std::vector<uint8_t>{1, 2, 3}));
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(DecodeCli, CutStreamFails) {
    std::vector<uint8_t> flac = some_flac();
    // The last frame must be longer than 100 bytes for the cut to fall inside it and give the
    // message expected below.
    flac.resize(flac.size() - 100);
    const std::string in = temp_path(".flac");
    const std::string out = temp_path(".wav");
    ASSERT_TRUE(write_file(in, flac));
    const test::TavolRun run = run_tavol({"-q", "-d", in, "-o", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("stream ends inside a frame (frame "), std::string::npos) << run.err;
    // No output may remain, which is why only the input is removed afterwards.
    EXPECT_FALSE(exists(out));
    std::remove(in.c_str());
}

}  // namespace
}  // namespace tavol
