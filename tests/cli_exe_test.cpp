// End-to-end runs of the built tavol executable: exit status and the exact
// bytes on standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
    EXPECT_NE(run.out.find("\n       [-S #]       Seek point every # seconds (default: 0 = none)\n"
                           "       [-d]         Decode FLAC input to WAV\n\n"),
              std::string::npos);
    EXPECT_EQ(run.out.size(), 2408u);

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

}  // namespace
}  // namespace tavol
