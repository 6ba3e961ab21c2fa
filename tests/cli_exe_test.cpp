// End-to-end runs of the built tavol executable: exit status and the exact
// bytes on standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/flac_oracle.h"
#include "support/messages.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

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
    EXPECT_NE(
        run.out.find("\n       [-j #]       Threads [1 - 1024] (default: one per CPU, at most 16)\n"
                     "       [-w #]       Output sample width\n"
                     "                        0 = the input's own width (lossless)\n"
                     "                       16 = 16 bits (default)\n"
                     "       [-V]         Verify every frame while encoding\n"),
        std::string::npos);
    EXPECT_EQ(run.out.size(), 3711u);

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
    for (const char* level : {"scalar", "portable", "avx2", "avx512"}) {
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
        EXPECT_EQ(run.err, "TAVOL_KERNELS must be one of scalar, portable, avx2, avx512\n");
        EXPECT_EQ(run.out, "");
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVOL_SANITIZED 1
#endif
#endif

// Under an address-space limit from a few MB up, the help and a small
// encode each give their result or a clear failure, on one thread or on
// several: never an abort, never a file left behind. (Below about 4 MB the
// system cannot even load the program.)
TEST(TavolExe, SmallAddressSpaces) {
#ifdef TAVOL_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs far more address space than it limits";
#else
    const ExeRun help = run_tavol({"-h"});
    const auto tone = test::sine_wave(2, 44100, 440.0, 44100, 8000.0);
    const std::string wav = test::temp_path(".wav");
    ASSERT_TRUE(test::write_file(wav, test::make_wav(test::WavShape{}, tone)));
    const std::string flac = test::temp_path(".flac");
    const std::vector<std::string> clear_failures = {"error allocating memory\n",
                                                     "Error initializing encoder.\n"};
    std::vector<int> limits;
    for (int kib = 2048; kib < 8192; kib += 128) limits.push_back(kib);
    for (int kib = 8192; kib <= 512 * 1024; kib *= 2) limits.push_back(kib);
    int helped = 0;
    int encoded = 0;
    for (const int kib : limits) {
        SCOPED_TRACE(kib);
        const std::string limit = "ulimit -v " + std::to_string(kib) + "; exec ";
        const ExeRun h = test::run_tavol_shell(limit + "TAVOL -h");
        // The loader itself dies of SIGSEGV, before main, when the program's
        // own mappings leave it no room (any binary of 1.7 MB or more does at
        // 2 MiB): the program never ran either.
        if (!h.exited && h.out.empty() && h.err.empty()) continue;
        EXPECT_TRUE(h.exited);
        if (h.status == 127) {
            // The program never ran: the loader says so, in one of its words.
            EXPECT_TRUE(h.err.find("error while loading shared libraries") != std::string::npos ||
                        h.err.find("cannot allocate TLS data structures") != std::string::npos)
                << h.err;
            continue;
        }
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(h.out, help.out);
        helped++;
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(threads);
            std::remove(flac.c_str());
            const ExeRun e =
                test::run_tavol_shell(limit + "TAVOL -q -8 " + wav + " -o " + flac,
                                      {.env = {std::string("TAVOL_THREADS=") + threads}});
            EXPECT_TRUE(e.exited) << e.status;
            EXPECT_EQ(test::leftover_temporaries(flac), 0);
            if (e.status == 0) {
                EXPECT_EQ(e.err, "");
                const auto d = test::decode_flac(test::read_file(flac));
                EXPECT_TRUE(d.clean()) << d.state;
                EXPECT_EQ(d.total_samples, 44100u);
                encoded++;
            } else {
                EXPECT_EQ(e.status, 1);
                EXPECT_NE(std::find(clear_failures.begin(), clear_failures.end(), e.err),
                          clear_failures.end())
                    << e.err;
                EXPECT_FALSE(test::read_file(flac).size() > 0);
            }
        }
    }
    // The ladder reaches limits where both work.
    EXPECT_GT(helped, 0);
    EXPECT_GT(encoded, 0);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
#endif
}

}  // namespace
}  // namespace tavol
