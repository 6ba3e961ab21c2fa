// End-to-end runs of the built tavol executable: exit status and the exact
// bytes on standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/wav_writer.h"
#include "tavol/version.h"

namespace tavol {
namespace {

struct ExeRun {
    int exit_status = -1;  // -1 unless the program exited normally
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs tavol with `args`, standard input from /dev/null, standard error to a
// file and standard output to `stdout_fd` when given, else to a file.
ExeRun run_tavol(const std::vector<std::string>& args, int stdout_fd = -1) {
    const std::string out_path = test::temp_path(".out");
    const std::string err_path = test::temp_path(".err");
    std::vector<std::string> storage = {TAVOL_EXE};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    ExeRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out =
            stdout_fd >= 0 ? stdout_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}

const std::string kBanner = "\nTavol: FLAC audio encoder\nversion " TAVOL_VERSION_STRING "\n\n";
const std::string kUsage =
    "usage: tavol [options] <input.wav> [-o output.flac]\n"
    "type 'tavol -h' for more details.\n\n";

TEST(TavolExe, NoArgumentsGivesBannerAndUsage) {
    const ExeRun run = run_tavol({});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kBanner + kUsage);
}

TEST(TavolExe, HelpGoesToStandardOutput) {
    const ExeRun run = run_tavol({"-h"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, kBanner);
    EXPECT_EQ(run.out.rfind("usage: tavol [options] <input.wav> [-o output.flac]\noptions:\n", 0),
              0u);
    EXPECT_NE(run.out.find("\n                        2 = variable, method 2\n\n"),
              std::string::npos);
    EXPECT_EQ(run.out.size(), 2172u);

    const ExeRun quiet = run_tavol({"-q", "-h"});
    EXPECT_EQ(quiet.exit_status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, run.out);
}

TEST(TavolExe, InvalidOptionFails) {
    const ExeRun run = run_tavol({"-x", "a.wav"});
    EXPECT_EQ(run.exit_status, 1);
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
    const ExeRun run = run_tavol({"-q", "-"}, slave);
    const ExeRun with_o = run_tavol({"-q", "-", "-o", "-"}, slave);
    close(slave);
    close(master);
    const std::string refusal = "refusing to write FLAC output to a terminal\n";
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, refusal + kUsage);
    EXPECT_EQ(with_o.exit_status, 1);
    EXPECT_EQ(with_o.err, refusal + kUsage);
}

}  // namespace
}  // namespace tavol
