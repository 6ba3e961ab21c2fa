// The job's output file: written beside its name and put in place only
// when the job succeeds, so that a failure or an interruption never leaves a
// file that lies nor destroys the file it was to replace.
#include "cli/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/flac_oracle.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::leftover_temporaries;
using test::read_file;
using test::temp_path;
using test::write_file;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool put(OutputFile* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out->stream) == text.size();
}

std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(OutputFile, NewNameAppearsOnlyWhenCommitted) {
    const std::string path = temp_path(".flac");
    OutputFile out;
    ASSERT_TRUE(output_open(&out, path.c_str()));
    ASSERT_NE(out.temporary, nullptr);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(leftover_temporaries(path), 1);
    ASSERT_TRUE(output_begin(&out));
    ASSERT_TRUE(put(&out, "stream"));
    EXPECT_FALSE(exists(path));
    ASSERT_TRUE(output_commit(&out));
    EXPECT_EQ(read_file(path), bytes("stream"));
    EXPECT_EQ(leftover_temporaries(path), 0);
    // The permissions of a plain create.
    EXPECT_EQ(mode_of(path), 0666 & ~current_umask());
    std::remove(path.c_str());
}

TEST(OutputFile, AbandonedOutputLeavesTheOldFileWhole) {
    const std::string path = temp_path(".flac");
    ASSERT_TRUE(write_file(path, bytes("old and good")));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    {
        OutputFile out;
        ASSERT_TRUE(output_open(&out, path.c_str()));
        ASSERT_TRUE(output_begin(&out));
        ASSERT_TRUE(put(&out, "half"));
        EXPECT_TRUE(output_abandon(&out));
    }
    EXPECT_EQ(read_file(path), bytes("old and good"));
    EXPECT_EQ(leftover_temporaries(path), 0);
    {
        // Going out of scope abandons too.
        OutputFile out;
        ASSERT_TRUE(output_open(&out, path.c_str()));
        ASSERT_TRUE(put(&out, "half"));
    }
    EXPECT_EQ(read_file(path), bytes("old and good"));
    EXPECT_EQ(leftover_temporaries(path), 0);

    // Replaced, it keeps its permissions.
    OutputFile out;
    ASSERT_TRUE(output_open(&out, path.c_str()));
    ASSERT_TRUE(put(&out, "new"));
    ASSERT_TRUE(output_commit(&out));
    EXPECT_EQ(read_file(path), bytes("new"));
    EXPECT_EQ(mode_of(path), 0640u);
    std::remove(path.c_str());
}

// A file that may not be written is refused, not replaced, and stays.
TEST(OutputFile, ReadOnlyFileIsNotReplaced) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    const std::string path = temp_path(".flac");
    ASSERT_TRUE(write_file(path, bytes("kept")));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    OutputFile out;
    EXPECT_FALSE(output_open(&out, path.c_str()));
    EXPECT_EQ(read_file(path), bytes("kept"));
    EXPECT_EQ(leftover_temporaries(path), 0);
    std::remove(path.c_str());
}

// A name that is a symbolic link replaces the file the link leads to (also
// through a relative link, and one that leads to no file yet); the link
// stays a link.
TEST(OutputFile, SymbolicLinksLeadToTheFileReplaced) {
    const std::string target = temp_path(".flac");
    const std::string link = temp_path(".flac");
    const std::string chain = temp_path(".flac");
    ASSERT_TRUE(write_file(target, bytes("old")));
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    const std::string relative = target.substr(target.rfind('/') + 1);
    ASSERT_EQ(symlink(relative.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
    for (const std::string& name : {link, chain}) {
        SCOPED_TRACE(name);
        OutputFile out;
        ASSERT_TRUE(output_open(&out, name.c_str()));
        EXPECT_EQ(out.target, target);
        ASSERT_TRUE(put(&out, "new " + name));
        ASSERT_TRUE(output_commit(&out));
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(read_file(target), bytes("new " + name));
        EXPECT_EQ(mode_of(target), 0604u);
    }
    std::remove(target.c_str());
    OutputFile out;
    ASSERT_TRUE(output_open(&out, link.c_str()));
    ASSERT_TRUE(put(&out, "made"));
    ASSERT_TRUE(output_commit(&out));
    EXPECT_EQ(read_file(target), bytes("made"));
    for (const auto& path : {target, link, chain}) std::remove(path.c_str());

    // A loop of links is no file at all.
    const std::string a = temp_path(".flac");
    const std::string b = temp_path(".flac");
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    OutputFile loop;
    EXPECT_FALSE(output_open(&loop, a.c_str()));
    std::remove(a.c_str());
    std::remove(b.c_str());
}

// Outputs that are no regular files are written as they are; a directory
// or a missing directory cannot be opened.
TEST(OutputFile, SpecialOutputsAreWrittenDirectly) {
    OutputFile null_device;
    ASSERT_TRUE(output_open(&null_device, "/dev/null"));
    EXPECT_EQ(null_device.temporary, nullptr);
    ASSERT_TRUE(put(&null_device, "gone"));
    EXPECT_TRUE(output_commit(&null_device));
    EXPECT_TRUE(exists("/dev/null"));

    OutputFile directory;
    EXPECT_FALSE(output_open(&directory, "/tmp"));
    OutputFile nowhere;
    EXPECT_FALSE(output_open(&nowhere, "/nonexistent-tavol-dir/x.flac"));
}

TEST(OutputFile, LiveTemporariesAreRemovedOnRequest) {
    const std::string path = temp_path(".flac");
    OutputFile out;
    ASSERT_TRUE(output_open(&out, path.c_str()));
    ASSERT_EQ(leftover_temporaries(path), 1);
    remove_live_temporaries();
    EXPECT_EQ(leftover_temporaries(path), 0);
    // The job that notices no more is abandoned without harm.
    EXPECT_TRUE(output_abandon(&out));
    EXPECT_FALSE(exists(path));
}

// ---- The executable, interrupted and failing ----

std::vector<uint8_t> noise_wav(int frames, int64_t declared_size = -1) {
    test::WavShape shape;
    shape.data_size = declared_size;
    return test::make_wav(shape, test::white_noise(2, frames, 11, 20000));
}

// Runs tavol with standard input from a pipe that this test feeds, so that
// the encoder waits in the middle of the stream for as long as the test
// likes.
struct FedRun {
    pid_t pid = -1;
    int feed = -1;
    std::string err_path = temp_path(".stderr");

    FedRun(const std::vector<std::string>& args, const std::string& threads) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int out = open("/dev/null", O_WRONLY);
            dup2(fds[0], 0);
            dup2(out, 1);
            dup2(err, 2);
            close(fds[1]);
            setenv("TAVOL_THREADS", threads.c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(TAVOL_EXE)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[0]);
        feed = fds[1];
    }
    ~FedRun() {
        if (feed >= 0) close(feed);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::remove(err_path.c_str());
    }
    bool send(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(feed, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits until standard error holds `text`; false after ten seconds.
    bool wait_for(const std::string& text) const {
        for (int i = 0; i < 1000; i++) {
            if (test::read_text(err_path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The signal that ended the process, or -1.
    int end_signal() {
        int status = 0;
        const pid_t waited = waitpid(pid, &status, 0);
        pid = -1;
        return waited > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
};

// Interrupted in the middle of the stream, on one thread and on several, a
// job ends by the signal it got, leaves no temporary file, makes no new
// file and keeps an existing one byte for byte.
TEST(OutputFileExe, InterruptedJobsLeaveNothingBehind) {
    // Ten seconds declared; two and a half sent before the signal.
    const auto wav = noise_wav(441000);
    const std::vector<uint8_t> part(wav.begin(), wav.begin() + 44 + 110250 * 4);
    const std::string flac = temp_path(".flac");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        for (const char* threads : {"1", "4"}) {
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(std::string(strsignal(sig)) + ", threads " + threads +
                             (existing ? ", over a file" : ", to a new name"));
                std::remove(flac.c_str());
                if (existing) {
                    ASSERT_TRUE(write_file(flac, bytes("the old file")));
                }
                FedRun run({"-", "-o", flac}, threads);
                ASSERT_GT(run.pid, 0);
                ASSERT_TRUE(run.send(part));
                ASSERT_TRUE(run.wait_for("\rprogress: "));
                EXPECT_EQ(leftover_temporaries(flac), 1);
                ASSERT_EQ(kill(run.pid, sig), 0);
                EXPECT_EQ(run.end_signal(), sig);
                EXPECT_EQ(leftover_temporaries(flac), 0);
                if (existing)
                    EXPECT_EQ(read_file(flac), bytes("the old file"));
                else
                    EXPECT_FALSE(exists(flac));
            }
        }
    }
    std::remove(flac.c_str());
}

// A signal that the process was started with ignored (nohup's SIGHUP)
// stays ignored: the job goes on to its end.
TEST(OutputFileExe, IgnoredSignalStaysIgnored) {
    const auto wav = noise_wav(88200);
    const std::string flac = temp_path(".flac");
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &saved);
    FedRun run({"-", "-o", flac}, "2");
    sigaction(SIGHUP, &saved, nullptr);
    ASSERT_GT(run.pid, 0);
    const std::vector<uint8_t> part(wav.begin(), wav.begin() + 44 + 60000 * 4);
    ASSERT_TRUE(run.send(part));
    ASSERT_TRUE(run.wait_for("\rprogress: "));
    ASSERT_EQ(kill(run.pid, SIGHUP), 0);
    ASSERT_TRUE(run.send(std::vector<uint8_t>(wav.begin() + 44 + 60000 * 4, wav.end())));
    close(run.feed);
    run.feed = -1;
    EXPECT_EQ(run.end_signal(), -1);
    EXPECT_EQ(test::decode_flac(read_file(flac)).total_samples, 88200u);
    std::remove(flac.c_str());
}

// A file system that fills up: the message, status 1, the existing file
// whole and no temporary file. Needs a small tmpfs, mounted in a mount
// namespace of the test's own.
TEST(OutputFileExe, FullFileSystemKeepsTheExistingFile) {
    const std::string wav = temp_path(".wav");
    ASSERT_TRUE(write_file(wav, noise_wav(441000)));
    const std::string dir = temp_path(".dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string flac = dir + "/out.flac";
    const test::TavolRun r =
        test::run_tavol_shell("unshare -rm sh -c 'mount -t tmpfs -o size=256k tmpfs " + dir +
                              " || exit 77; printf old >" + flac + "; TAVOL -q " + wav + " -o " +
                              flac + "; s=$?; cat " + flac + "; echo; ls -A " + dir + "; exit $s'");
    if (r.status == 77) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing output file: " + flac + "\n");
    EXPECT_EQ(r.out, "old\nout.flac\n");
    rmdir(dir.c_str());
    std::remove(wav.c_str());
}

// A FIFO is written as it is, whoever reads it.
TEST(OutputFileExe, FifoOutput) {
    const auto tone = test::sine_wave(2, 30000, 440.0, 44100, 8000.0);
    const std::string wav = temp_path(".wav");
    ASSERT_TRUE(write_file(wav, test::make_wav(test::WavShape{}, tone)));
    const std::string fifo = temp_path(".fifo");
    const std::string copy = temp_path(".flac");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const test::TavolRun r = test::run_tavol_shell("cat " + fifo + " >" + copy + " & TAVOL -q " +
                                                   wav + " -o " + fifo + "; s=$?; wait; exit $s");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(leftover_temporaries(fifo), 0);
    const auto d = test::decode_flac(read_file(copy));
    EXPECT_TRUE(d.clean()) << d.state;
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0].size(), 30000u);
    for (const auto& path : {wav, fifo, copy}) std::remove(path.c_str());
}

// Through a symbolic link the executable replaces the link's target and
// keeps its permissions; /dev/null takes the stream and stays a device.
TEST(OutputFileExe, SymbolicLinkAndNullDevice) {
    const auto tone = test::sine_wave(2, 20000, 440.0, 44100, 8000.0);
    const std::string wav = temp_path(".wav");
    ASSERT_TRUE(write_file(wav, test::make_wav(test::WavShape{}, tone)));
    const std::string target = temp_path(".flac");
    const std::string link = temp_path(".flac");
    ASSERT_TRUE(write_file(target, bytes("old")));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    test::TavolRun r = test::run_tavol({"-q", wav, "-o", link});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(test::decode_flac(read_file(target)).total_samples, 20000u);
    EXPECT_EQ(leftover_temporaries(target), 0);

    r = test::run_tavol({"-q", wav, "-o", "/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    for (const auto& path : {wav, target, link}) std::remove(path.c_str());
}

// Over several files, each output is put in place as its job succeeds: a
// failing job keeps its old file, and the run ends there.
TEST(OutputFileExe, SeveralFilesCommitOneByOne) {
    const std::string dir = temp_path(".dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir + "/a.wav", noise_wav(20000)));
    test::WavShape twelve;
    twelve.bits_per_sample = 12;
    ASSERT_TRUE(write_file(dir + "/b.wav", test::make_wav(twelve, std::vector<int32_t>(8000, 1))));
    ASSERT_TRUE(write_file(dir + "/c.wav", noise_wav(20000)));
    ASSERT_TRUE(write_file(dir + "/b.flac", bytes("old b")));
    const test::TavolRun r = test::run_tavol_shell("cd " + dir + " && TAVOL -q a.wav b.wav c.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error reading input file: b.wav\n");
    EXPECT_EQ(test::decode_flac(read_file(dir + "/a.flac")).total_samples, 20000u);
    EXPECT_EQ(read_file(dir + "/b.flac"), bytes("old b"));
    EXPECT_FALSE(exists(dir + "/c.flac"));
    EXPECT_EQ(leftover_temporaries(dir + "/b.flac"), 0);
    for (const char* name : {"a.wav", "b.wav", "c.wav", "a.flac", "b.flac"})
        std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace tavol
