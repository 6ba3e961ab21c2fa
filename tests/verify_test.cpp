// -V: the output bytes are those without it, at any level, block size and
// thread count; a frame damaged after encoding (a planted fault) stops the
// job with a message that names the frame, exit status 1 and no output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/crc.h"
#include "cli/command_line.h"
#include "cli/driver.h"
#include "support/captured_output.h"
#include "support/flac_oracle.h"
#include "support/our_decoder.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::read_file;
using test::run_tavol;
using test::temp_path;

// Each setting runs twice per thread count, and the two command lines differ only in -V and the
// output path. Both must succeed before the files are compared.
TEST(Verify, OutputIsTheSameAsWithout) {
    const std::vector<int32_t> audio = test::test_audio(2, 40000, 16, 12);
    const std::string in = temp_path(".wav");
    const std::string plain = temp_path(".flac");
    const std::string verified = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, test::wav_of_width(audio, 2, 16, 44100)));
    const std::vector<std::vector<std::string>> settings = {
        {"-0"}, {"-5"}, {"-8"}, {"-5", "-v", "1"}, {"-8", "-v", "2", "-b", "2048"}};
    for (const auto& setting : settings) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(setting[0] + (setting.size() > 1 ? " -v" : "") + " -j " + threads);
            std::vector<std::string> args = {"-q", "-j", threads};
            args.insert(args.end(), setting.begin(), setting.end());
            // Copied before the paths are added, so that -V stands among the options and each run
            // gets its own output file.
            std::vector<std::string> with = args;
            with.push_back("-V");
            args.insert(args.end(), {in, "-o", plain});
            with.insert(with.end(), {in, "-o", verified});
            const test::TavolRun a = run_tavol(args);
            const test::TavolRun b = run_tavol(with);
            ASSERT_EQ(a.status, 0) << a.err;
            ASSERT_EQ(b.status, 0) << b.err;
            EXPECT_EQ(b.err, "");
            // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
            EXPECT_TRUE(read_file(plain) == read_file(verified));
        }
    }
    std::remove(in.c_str());
    std::remove(plain.c_str());
    std::remove(verified.c_str());
}

// With -w 0 the output must have the input's own width, which the decoded stream confirms for 12,
// 24 and 32 bits. The samples themselves are not compared here; the test relies on -V passing and
// on a clean decode.
TEST(Verify, KeptWidthsVerifyToo) {
    const std::string in = temp_path(".wav");
    const std::string out = temp_path(".flac");
    for (const int bits : {12, 24, 32}) {
        SCOPED_TRACE(bits);
        const std::vector<int32_t> audio = test::test_audio(2, 20000, bits, 8);
        ASSERT_TRUE(test::write_file(in, test::wav_of_width(audio, 2, bits, 48000)));
        for (const char* threads : {"1", "3"}) {
            const test::TavolRun run =
                run_tavol({"-q", "-V", "-w", "0", "-j", threads, in, "-o", out});
            ASSERT_EQ(run.status, 0) << run.err;
            const test::DecodedStream decoded = test::decode_flac(read_file(out));
            ASSERT_TRUE(decoded.clean());
            EXPECT_EQ(decoded.bits_per_sample, uint32_t(bits));
        }
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// The planted fault: one bit of block 3's frames flipped after encoding.
void flip_in_block_three(uint8_t* frames, size_t bytes, uint32_t block_index) {
    // The middle byte lies away from the header and from the closing CRC, so the header still
    // passes its own check. When a block is cut into several frames, `bytes` spans them all and
    // the fault falls into one of them.
    if (block_index == 3) frames[bytes / 2] ^= 0x08;
}

// `message` is the whole expected text of standard error, line end included.
struct FaultCase {
    std::vector<std::string> args;
    std::string message;
};

class VerifyFault : public ::testing::TestWithParam<FaultCase> {};

// Runs the job inside the test process, because the damage is planted through a function pointer
// in the options and this test sets it after parsing. The file must therefore be long enough to
// have a block 3, counted from 0.
TEST_P(VerifyFault, PlantedFaultIsCaught) {
    const FaultCase& c = GetParam();
    const std::vector<int32_t> audio = test::test_audio(2, 30000, 16, 2);
    const std::string in = temp_path(".wav");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, test::wav_of_width(audio, 2, 16, 44100)));
    std::vector<std::string> args = {"tavol", "-q", "-V"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {in, "-o", out});
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which must not be changed or destroyed while
    // `argv` is in use.
    for (std::string& a : args) argv.push_back(a.data());
    CommandLineOptions options;
    ASSERT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &options), 0);
    options.damage_frames = flip_in_block_three;
    test::CapturedOutput capture;
    const int status = run_jobs(&options);
    const auto [stdout_text, stderr_text] = capture.finish();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stderr_text, c.message);
    struct stat st;
    // stat has to fail: a job that stops on a bad frame must not leave an output file.
    EXPECT_NE(stat(out.c_str(), &st), 0) << "the output was left behind";
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// Block 3 begins at sample 3 * 4608 = 13824 in the last case, where the message gives a sample
// position instead of a frame number. That it names the start of the block shows that the flipped
// bit falls into the block's first frame.
INSTANTIATE_TEST_SUITE_P(
    Settings, VerifyFault,
    ::testing::Values(
        FaultCase{{"-j", "1"}, "error verifying frame 3: frame CRC-16 mismatch\n"},
        FaultCase{{"-j", "4"}, "error verifying frame 3: frame CRC-16 mismatch\n"},
        FaultCase{{"-j", "3", "-b", "1024"}, "error verifying frame 3: frame CRC-16 mismatch\n"},
        // Blocks of 4608 cut into frames: the fault lies in one of block 3's.
        FaultCase{{"-j", "1", "-v", "1"},
                  "error verifying the frame at sample 13824: frame CRC-16 mismatch\n"}));

// Faults planted at named places of block 3's frame (2 channels, 16 bits,
// -8, blocks of 4096: a 6-byte frame header), once with the CRCs left to
// catch them and once with both recomputed, so that only the comparison of
// the subframes with the block can.
enum class Place { kStereoMode, kHeaderCrc, kWarmUp, kCoefficient, kResidual, kFrameCrc };
// plant_at_place gets only the bytes and the block index, so the test passes its choice through
// these globals. They are set before run_jobs and must stay unchanged while it runs.
Place g_place;
bool g_fix_crcs;
// Stays false when the frame does not have the expected shape, so that the test can tell a missed
// fault from one never planted.
bool g_planted;

// Counts bits from the top of each byte, as FLAC packs them: bit 71 is the lowest bit of byte 8.
void flip_bit(uint8_t* frames, size_t bit) {
    frames[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
}

void plant_at_place(uint8_t* frames, size_t bytes, uint32_t block_index) {
    if (block_index != 3) return;
    constexpr size_t kHeader = 6;
    // The FLAC channel assignment: 8 is left/side, 9 side/right and 10 mid/side.
    const uint32_t mode = frames[3] >> 4;
    // The subframe header is a zero bit, six type bits and the wasted-bits flag. Types from 32 up
    // are linear prediction of order type - 31.
    const uint32_t type = (frames[kHeader] >> 1) & 0x3F;
    const size_t sbits = mode == 9 ? 17 : 16;  // the first subframe is the side channel
    // A set flag would put a count before the samples and shift the offsets below, so nothing is
    // planted and the test fails on g_planted.
    if ((frames[kHeader] & 1) != 0) return;    // no wasted bits in this audio
    switch (g_place) {
        // Going from 9 to 8 moves the 17-bit side channel from the first subframe to the second,
        // so the subframes are read with the wrong widths. Going from 8 to 10 would leave the
        // widths alone.
        case Place::kStereoMode:
            // To another stereo mode: left/side, or mid/side from that.
            frames[3] = static_cast<uint8_t>((frames[3] & 0x0F) | (mode == 8 ? 10 : 8) << 4);
            break;
        case Place::kHeaderCrc:
            frames[kHeader - 1] ^= 0x01;
            break;
        // Skips the frame header and the 8-bit subframe header. With 16-bit samples the bit is 48
        // + 8 + 16 - 1 = 71.
        case Place::kWarmUp:
            flip_bit(frames, kHeader * 8 + 8 + sbits - 1);  // the first sample's lowest bit
            break;
        // After the warm-up samples come 4 bits of precision and 5 of shift, then the
        // coefficients; the last 3 picks the fourth bit of the first one. Order 8 with 16-bit
        // samples gives 48 + 8 + 128 + 9 + 3 = 196. Other subframe types have no coefficients, so
        // nothing is planted.
        case Place::kCoefficient:
            if (type < 32) return;
            flip_bit(frames, kHeader * 8 + 8 + (type - 31) * sbits + 4 + 5 + 3);
            break;
        case Place::kResidual:
            frames[bytes / 2] ^= 0x08;
            break;
        case Place::kFrameCrc:
            frames[bytes - 1] ^= 0x40;
            break;
    }
    // The order matters: the CRC-8 covers the header bytes before it and is itself covered by the
    // CRC-16, which must come last. The CRC-16 leaves out its own two bytes and is stored high
    // byte first.
    if (g_fix_crcs) {
        frames[kHeader - 1] = static_cast<uint8_t>(crc8(frames, int32_t(kHeader - 1)));
        const uint16_t crc = crc16_bytewise(frames, int32_t(bytes - 2));
        frames[bytes - 2] = static_cast<uint8_t>(crc >> 8);
        frames[bytes - 1] = static_cast<uint8_t>(crc);
    }
    g_planted = true;
}

struct PlaceCase {
    Place place;
    bool fix_crcs;
    std::string message;
};

class VerifyPlace : public ::testing::TestWithParam<PlaceCase> {};

// The same fault must give the same message with one thread and with three, as the first bad frame
// is 3 either way.
TEST_P(VerifyPlace, FaultIsCaught) {
    const PlaceCase& c = GetParam();
    const std::vector<int32_t> audio = test::test_audio(2, 30000, 16, 2);
    const std::string in = temp_path(".wav");
    const std::string out = temp_path(".flac");
    ASSERT_TRUE(test::write_file(in, test::wav_of_width(audio, 2, 16, 44100)));
    for (const char* threads : {"1", "3"}) {
        std::vector<std::string> args = {"tavol", "-q", "-V", "-8", "-j", threads, in, "-o", out};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        CommandLineOptions options;
        ASSERT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &options), 0);
        options.damage_frames = plant_at_place;
        g_place = c.place;
        g_fix_crcs = c.fix_crcs;
        // Reset for every run, or the second would pass on the first one's mark.
        g_planted = false;
        test::CapturedOutput capture;
        const int status = run_jobs(&options);
        const auto [stdout_text, stderr_text] = capture.finish();
        // Checked first, because the checks below mean nothing when no damage was done.
        ASSERT_TRUE(g_planted);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(stderr_text, "error verifying frame 3: " + c.message + "\n");
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << "the output was left behind";
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// The two CRC places appear only with `fix_crcs` false, since recomputing would undo their damage.
// The changed stereo mode with good CRCs fails while the residual is parsed, whereas the other
// repaired faults still parse and are found only by comparing samples.
INSTANTIATE_TEST_SUITE_P(
    Places, VerifyPlace,
    ::testing::Values(PlaceCase{Place::kStereoMode, false, "frame header CRC-8 mismatch"},
                      PlaceCase{Place::kStereoMode, true, "invalid residual coding"},
                      PlaceCase{Place::kHeaderCrc, false, "frame header CRC-8 mismatch"},
                      PlaceCase{Place::kWarmUp, false, "frame CRC-16 mismatch"},
                      PlaceCase{Place::kWarmUp, true, "decodes to other samples"},
                      PlaceCase{Place::kCoefficient, false, "frame CRC-16 mismatch"},
                      PlaceCase{Place::kCoefficient, true, "decodes to other samples"},
                      PlaceCase{Place::kResidual, false, "frame CRC-16 mismatch"},
                      PlaceCase{Place::kResidual, true, "decodes to other samples"},
                      PlaceCase{Place::kFrameCrc, false, "frame CRC-16 mismatch"}));

}  // namespace
}  // namespace tavol
