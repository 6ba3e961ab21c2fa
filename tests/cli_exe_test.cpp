// End-to-end runs of the built tavol executable: exit status and the exact
// bytes on standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/messages.h"
#include "support/tavol_runner.h"

namespace tavol {
namespace {

using test::kBanner;
using test::run_tavol;
using ExeRun = test::TavolRun;

const std::string kUsage =
    "usage: tavol [options] <input.wav> [-o output.flac]\n"
    "type 'tavol -h' for more details.\n\n";

TEST(TavolExe, NoArgumentsGivesBannerAndUsage) {
    const ExeRun run = run_tavol({});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kBanner + kUsage);
}

TEST(TavolExe, HelpGoesToStandardOutput) {
    const ExeRun run = run_tavol({"-h"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kBanner);
    EXPECT_EQ(run.out.rfind("usage: tavol [options] <input.wav> [-o output.flac]\noptions:\n", 0),
              0u);
    EXPECT_NE(run.out.find(
                  "\n       [-S #]       Seek point every # seconds (default: 0 = none)\n"
                  "       [-d]         Decode FLAC input to WAV\n"
                  "       [-j #]       Threads [1 - 1024] (default: one per CPU, at most 16)\n\n"),
              std::string::npos);
    EXPECT_EQ(run.out.size(), 2482u);

    const ExeRun quiet = run_tavol({"-q", "-h"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, run.out);
}

TEST(TavolExe, InvalidOptionFails) {
    const ExeRun run = run_tavol({"-x", "a.wav"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "invalid option: -x\n" + kBanner + kUsage);
}

TEST(TavolExe, RefusesToWriteFlacToATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    const char* slave_name = ptsname(master);
    const int slave = slave_name ? open(slave_name, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0) {
        close(master);
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    const ExeRun run = run_tavol({"-q", "-"}, {.stdout_fd = slave});
    const ExeRun with_o = run_tavol({"-q", "-", "-o", "-"}, {.stdout_fd = slave});
    close(slave);
    close(master);
    const std::string refusal = "refusing to write FLAC output to a terminal\n";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusal + kUsage);
    EXPECT_EQ(with_o.status, 1);
    EXPECT_EQ(with_o.err, refusal + kUsage);
}

// TAVOL_KERNELS caps the encoder's kernels: every level it names writes the
// default's bytes, and any other value is refused before a file is opened.
TEST(TavolExe, KernelsSettingChangesNoByte) {
    const std::string demo = TAVOL_SOURCE_DIR "/demo/demo.wav";
    const std::vector<std::string> args = {"-q", "-8", demo, "-o", "-"};
    const ExeRun plain = run_tavol(args);
    ASSERT_EQ(plain.status, 0);
    ASSERT_GT(plain.out.size(), 4096u);
    for (const char* level : {"scalar", "portable", "avx2"}) {
        SCOPED_TRACE(level);
        const ExeRun run = run_tavol(args, {.env = {std::string("TAVOL_KERNELS=") + level}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == plain.out);
    }
    for (const char* value : {"", "AVX2", "avx", "scalar ", "2"}) {
        SCOPED_TRACE(value);
        const ExeRun run =
            run_tavol({"-q", "missing.wav"}, {.env = {std::string("TAVOL_KERNELS=") + value}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "TAVOL_KERNELS must be one of scalar, portable, avx2\n");
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace tavol
