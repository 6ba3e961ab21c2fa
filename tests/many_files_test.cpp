// Runs over many files side by side: for every thread count from 1 to 9 the
// executable leaves the same files (and no others), writes the same bytes
// to standard error and standard output and ends with the same status as
// on one thread, with failing files at the start, in the middle and at the
// end, standard input and FIFOs among the files, and files that are one
// job's output and another's input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/scheduler.h"
#include "support/flac_oracle.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::temp_path;
using test::write_file;

// The files' modification time before the run: a file that still has it
// was not touched.
constexpr const char* kOldTime = "1000000000";

// A tone with a little noise; `noise` loud makes a file that barely
// compresses.
std::vector<uint8_t> wav_of(int channels, int frames, uint32_t seed, int32_t noise = 200) {
    test::WavShape shape;
    shape.channels = channels;
    auto v = test::sine_wave(channels, frames, 300.0 + seed * 37.0, 44100, 7000.0);
    const auto n = test::white_noise(channels, frames, seed, noise);
    for (size_t i = 0; i < v.size(); i++) v[i] = std::clamp(v[i] + n[i], -32768, 32767);
    return test::make_wav(shape, v);
}

std::vector<uint8_t> wav24_of(int frames, uint32_t seed) {
    test::WavShape shape;
    shape.layout = test::WavLayout::S24;
    auto v = test::sine_wave(2, frames, 500.0 + seed, 44100, 7000.0 * 256);
    return test::make_wav(shape, v);
}

// The library the runs encode: ten files, long and short, mono, stereo and
// one of 24 bits (its warning among the reports).
std::vector<std::pair<std::string, std::vector<uint8_t>>> library() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    const int frames[] = {3000, 66150, 9000, 100000, 2000, 50000, 7000, 88200, 4000, 30000};
    for (int i = 0; i < 10; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "t%02d.wav", i);
        const uint32_t seed = static_cast<uint32_t>(i + 1);
        files.emplace_back(name, i == 6   ? wav24_of(frames[i], seed)
                                 : i == 3 ? wav_of(1, frames[i], seed)
                                          : wav_of(2, frames[i], seed));
    }
    return files;
}

std::string names(int count) {
    std::string s;
    for (int i = 0; i < count; i++) {
        char name[16];
        std::snprintf(name, sizeof name, " t%02d.wav", i);
        s += name;
    }
    return s;
}

struct Scenario {
    std::string name;
    // Shell lines run in the run's directory before the encoder, with the
    // library written there (and SRC naming a copy of it beside).
    std::string setup;
    std::string args;         // after the executable
    std::string faults = "";  // of the fault library
    std::string tmpfs = "";   // the size of a tmpfs the run's directory is, when given
    int status = 0;           // expected of one thread
};

// The shell that runs a scenario in `dir` and prints what it left: every
// name in the directory with its kind, for files a digest of the bytes and
// whether the file still has its old time; then the digest of standard
// output.
std::string script(const Scenario& s, const std::string& dir, const std::string& src) {
    std::string body = "SRC=" + src + "; cd " + dir + " || exit 70; ";
    // On a tmpfs the inputs are links to the library beside it: the
    // outputs alone fill the disk.
    if (!s.tmpfs.empty())
        body += "mount -t tmpfs -o size=" + s.tmpfs + " tmpfs " + dir + " || exit 77; cd " + dir +
                " && for f in $SRC/*.wav; do ln -s $f .; done; ";
    body += "touch -d @" + std::string(kOldTime) + " *.wav; " + s.setup + " TAVOL " + s.args +
            " >" + src +
            "/stdout.bin; s=$?; wait; for f in $(ls -A | LC_ALL=C sort); do "
            "if [ -f $f ] && [ ! -L $f ]; then echo $f $(sha256sum <$f | cut -c1-16) "
            "$( [ $(stat -c %Y $f) = " +
            kOldTime +
            " ] && echo old || echo new); "
            "else echo $f $(stat -c %F $f); fi; done; "
            "echo stdout $(sha256sum <" +
            src + "/stdout.bin | cut -c1-16); exit $s";
    if (s.tmpfs.empty()) return body;
    // The mount lives in a namespace of the run's own.
    std::string quoted;
    for (const char c : body) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "unshare -rm sh -c '" + quoted + "'";
}

struct Outcome {
    test::TavolRun run;
    bool skipped = false;
};

Outcome run_scenario(const Scenario& s, const std::string& threads) {
    const std::string dir = temp_path(".many");
    const std::string src = temp_path(".src");
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(src);
    for (const auto& [name, bytes] : library()) {
        EXPECT_TRUE(write_file(dir + "/" + name, bytes));
        EXPECT_TRUE(write_file(src + "/" + name, bytes));
    }
    // Five seconds of loud noise, which barely compresses.
    EXPECT_TRUE(write_file(src + "/big.noise", wav_of(2, 5 * 44100, 99, 30000)));
    test::RunSetup setup;
    setup.faults = s.faults;
    setup.env = {"TAVOL_THREADS"};
    std::string args = threads.empty() ? "" : "-j " + threads + " ";
    Scenario with_threads = s;
    with_threads.args = args + s.args;
    Outcome o;
    o.run = test::run_tavol_shell(script(with_threads, dir, src), setup);
    o.skipped = o.run.status == 77;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::remove_all(src, ignored);
    return o;
}

class ManyFiles : public ::testing::TestWithParam<Scenario> {};

TEST_P(ManyFiles, EveryThreadCountGivesTheOneThreadRun) {
    const Scenario& s = GetParam();
    const Outcome one = run_scenario(s, "1");
    if (one.skipped) GTEST_SKIP() << "no tmpfs can be mounted here: " << one.run.err;
    ASSERT_NE(one.run.status, 70) << one.run.err;
    EXPECT_EQ(one.run.status, s.status) << one.run.err;
    // No temporary file is left, and each file after a failing one keeps
    // its old bytes and time or is not made.
    EXPECT_EQ(one.run.out.find(".tavol-"), std::string::npos) << one.run.out;
    for (const std::string threads : {"2", "3", "4", "5", "6", "7", "8", "9"}) {
        SCOPED_TRACE("-j " + threads);
        const Outcome many = run_scenario(s, threads);
        EXPECT_EQ(many.run.status, one.run.status);
        EXPECT_EQ(many.run.err, one.run.err);
        EXPECT_EQ(many.run.out, one.run.out);
    }
}

std::string at(int position) {
    char name[16];
    std::snprintf(name, sizeof name, "t%02d", position);
    return name;
}

// Pre-existing outputs for every job, so that a failure shows which were
// touched.
const std::string kOldOutputs = "for f in *.wav; do printf old >${f%.wav}.flac; done; touch -d @" +
                                std::string(kOldTime) + " *.flac;";

// Room for the library's outputs, not for the noise's.
constexpr const char* kDiskSize = "640k";

std::vector<Scenario> scenarios() {
    std::vector<Scenario> all;
    all.push_back({"all_good", "", names(10)});
    all.push_back({"all_good_quiet_level8", kOldOutputs, "-q -8" + names(10)});
    const std::pair<const char*, int> places[] = {{"first", 0}, {"middle", 5}, {"last", 9}};
    for (const auto& [place, i] : places) {
        const std::string where = std::string("_") + place;
        const std::string file = at(i) + ".wav";
        all.push_back({"bad_wav" + where, kOldOutputs + " printf 'RIFF....WAVEjunk' >" + file + ";",
                       names(10), "", "", 1});
        all.push_back({"missing" + where, kOldOutputs + " rm " + file + ";", names(10), "", "", 1});
        all.push_back({"directory" + where, kOldOutputs + " rm " + file + "; mkdir " + file + ";",
                       names(10), "", "", 1});
        // A read error part way through the data of that file, each time
        // it is read.
        all.push_back({"read_error" + where, kOldOutputs, names(10),
                       "INJECT_EIO_AFTER=9000 INJECT_EIO_NAME=/" + file, "", 1});
        // The file takes more than the disk holds: five seconds of noise.
        all.push_back({"full_disk" + where, "rm " + file + "; ln -s $SRC/big.noise " + file + ";",
                       names(10), "", kDiskSize, 1});
    }
    // Standard input and FIFOs wait for their turn; the files between them
    // may go ahead.
    all.push_back({"stdin_and_fifos",
                   "rm t01.wav t04.wav; mkfifo t04.wav t08.wav; "
                   "(timeout 60 cat $SRC/t04.wav >t04.wav &); (timeout 60 cat $SRC/t08.wav "
                   ">t08.wav &); ",
                   "t00.wav - t02.wav t03.wav t04.wav t05.wav t06.wav t07.wav t08.wav t09.wav "
                   "<$SRC/t01.wav"});
    // An earlier job's input is a later job's output: t07 is read through
    // a link before t07.flac is written, and through a hard link.
    all.push_back({"earlier_input_is_later_output",
                   "cp t03.wav t07.flac; ln -s t07.flac a.wav; ln t07.flac b.wav; ",
                   "a.wav t01.wav b.wav t02.wav t05.wav t07.wav t08.wav"});
    // A later job's input is an earlier job's output: it reads the new
    // FLAC (and encodes it again); read ahead, the old file ("old") would
    // fail the run.
    all.push_back({"earlier_output_is_later_input", kOldOutputs + " ln -s t02.flac z.wav; ",
                   "t00.wav t01.wav t02.wav t03.wav t04.wav z.wav t05.wav t06.wav"});
    // Two inputs that make one output: the later one is what remains.
    all.push_back({"same_output_twice", "cp t05.wav t05.w; ", "t05.w t01.wav t02.wav t05.wav"});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ManyFiles, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// The same run through TAVOL_THREADS, without -j.
TEST(ManyFilesThreadSetting, EnvironmentGivesTheSameRun) {
    const Scenario s{"env", "", names(10)};
    const Outcome one = run_scenario(s, "1");
    ASSERT_EQ(one.run.status, 0) << one.run.err;
    for (const std::string threads : {"3", "8"}) {
        const std::string dir = temp_path(".many");
        std::filesystem::create_directory(dir);
        for (const auto& [name, bytes] : library()) write_file(dir + "/" + name, bytes);
        test::RunSetup setup;
        setup.env = {"TAVOL_THREADS=" + threads};
        const test::TavolRun run = test::run_tavol_shell("cd " + dir + " && TAVOL" + s.args, setup);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, one.run.err);
        std::filesystem::remove_all(dir);
    }
}

// Which jobs may start before their turn.
TEST(ManyFilesAhead, OnlyRegularFilesThatNoEarlierJobTouches) {
    const std::string dir = temp_path(".ahead");
    std::filesystem::create_directory(dir);
    const auto wav = wav_of(2, 1000, 1);
    for (const char* name : {"a.wav", "b.wav", "c.wav", "e.wav", "f.wav"})
        ASSERT_TRUE(write_file(dir + "/" + name, wav));
    ASSERT_EQ(mkfifo((dir + "/fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(symlink("a.flac", (dir + "/link.wav").c_str()), 0);
    ASSERT_TRUE(write_file(dir + "/a.flac", wav));
    ASSERT_EQ(link((dir + "/a.flac").c_str(), (dir + "/hard.wav").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/e.flac").c_str(), 0600), 0);
    ASSERT_EQ(symlink("b.wav", (dir + "/f.flac").c_str()), 0);

    struct Job {
        std::string input, output;
        bool ahead;
    };
    const Job jobs[] = {
        {"a.wav", "a.flac", true},  // a.flac exists: a regular file, replaced
        {"-", "-", false},          // standard input
        {"b.wav", "b.flac", true},  //
        {"fifo.wav", "fifo.flac", false},
        {"link.wav", "x.flac", false},  // reads a.flac, an earlier output, by a link
        {"hard.wav", "y.flac", false},  // and by a hard link
        {"c.wav", "b.wav", false},      // writes b.wav, an earlier input
        {"c.wav", "c.flac", true},      // reading an earlier input again is no conflict
        {"e.wav", "e.flac", false},     // a FIFO for output
        {"f.wav", "f.flac", false},     // writes b.wav through a link
        {"missing.wav", "m.flac", false},
        {"f.wav", "c.flac", false},     // an earlier output by name
        {"/dev/zero", "z.flac", false}  // a device
    };
    CommandLineOptions options;
    std::vector<std::string> inputs;
    for (const Job& j : jobs) inputs.push_back(j.input == "-" ? "-" : dir + "/" + j.input);
    for (size_t i = 0; i < std::size(jobs); i++) {
        FileJob job{};
        job.input_name = jobs[i].input == "/dev/zero" ? "/dev/zero" : inputs[i].c_str();
        job.output_name = jobs[i].output == "-" ? "-" : dir + "/" + jobs[i].output;
        options.jobs.push_back(job);
    }
    options.job_count = static_cast<int32_t>(options.jobs.size());
    const std::vector<bool> ahead = jobs_that_may_run_ahead(options);
    ASSERT_EQ(ahead.size(), std::size(jobs));
    for (size_t i = 0; i < std::size(jobs); i++)
        EXPECT_EQ(ahead[i], jobs[i].ahead) << jobs[i].input << " -> " << jobs[i].output;
    std::filesystem::remove_all(dir);
}

// SIGTERM part way through a run with jobs ahead of their turn: no
// temporary file is left, and every FLAC that took its name is whole. The
// last input is a FIFO the shell holds open and never writes, so the run
// cannot end before the signal however fast the machine encodes.
TEST(ManyFilesSignals, TerminationLeavesOnlyWholeFiles) {
    const std::string dir = temp_path(".signal");
    std::filesystem::create_directory(dir);
    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(write_file(dir + "/" + at(i) + ".wav",
                               wav_of(2, 20 * 44100, static_cast<uint32_t>(i + 1), 3000)));
    ASSERT_EQ(mkfifo((dir + "/" + at(6) + ".wav").c_str(), 0600), 0);
    // The signal comes once the first file has taken its name; the FIFO is
    // opened for reading and writing so that neither side waits for the
    // other.
    const test::TavolRun run = test::run_tavol_shell(
        "cd " + dir + " && exec 3<>t06.wav && { TAVOL -q -j 4 -99" + names(7) +
        " & pid=$!; while [ ! -e t00.flac ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; "
        "kill -TERM $pid; wait $pid; }");
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/t00.flac"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/t06.flac"));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tavol-"), std::string::npos) << name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".flac") == 0) {
            EXPECT_TRUE(test::decode_flac(test::read_file(entry.path().string())).clean()) << name;
        }
    }
    std::filesystem::remove_all(dir);
}

// The README's recipe for libraries too large for one host, with this
// machine as the only host: every file's exit status in the job log, the
// good files' FLAC beside them as tavol writes it, none for the bad one.
TEST(ManyFilesAcrossHosts, GnuParallelRecipeCollectsEachStatus) {
    if (std::system("command -v parallel >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    const std::string dir = temp_path(".hosts");
    std::filesystem::create_directory(dir);
    const std::vector<std::string> good = {"a.wav", "b c.wav", "d.wav", "e.wav"};
    for (size_t i = 0; i < good.size(); i++)
        ASSERT_TRUE(write_file(dir + "/" + good[i], wav_of(2, 20000 + 5000 * static_cast<int>(i),
                                                           static_cast<uint32_t>(i + 1))));
    ASSERT_TRUE(write_file(dir + "/bad.wav", {'R', 'I', 'F', 'F', 'j', 'u', 'n', 'k'}));
    const test::TavolRun run = test::run_tavol_shell(
        "cd " + dir +
        " && ls *.wav | parallel --will-cite --sshlogin 2/: --transferfile {} --return {.}.flac "
        "--cleanup --joblog jobs.log 'TAVOL -q -j 1 {}'");
    EXPECT_EQ(run.status, 1) << run.err;  // the number of files that failed
    EXPECT_NE(run.err.find("invalid input file: bad.wav\n"), std::string::npos) << run.err;

    // The job log: a heading, then one line per file with its exit status
    // in the seventh column and its command last.
    std::istringstream log(test::read_text(dir + "/jobs.log"));
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line.rfind("Seq\tHost", 0), 0u) << line;
    std::vector<std::pair<std::string, std::string>> status;  // file, exit status
    while (std::getline(log, line)) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string c; std::getline(fields, c, '\t');) columns.push_back(c);
        ASSERT_EQ(columns.size(), 9u) << line;
        const std::string& command = columns[8];
        status.emplace_back(command.substr(command.find(" -j 1 ") + 6), columns[6]);
    }
    std::sort(status.begin(), status.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"'b c.wav'", "0"}, {"a.wav", "0"}, {"bad.wav", "1"}, {"d.wav", "0"}, {"e.wav", "0"}};
    EXPECT_EQ(status, expected);

    for (const std::string& name : good) {
        const std::string flac = dir + "/" + name.substr(0, name.size() - 4) + ".flac";
        const test::TavolRun direct =
            test::run_tavol({"-q", "-j", "1", dir + "/" + name, "-o", dir + "/direct.flac"});
        ASSERT_EQ(direct.status, 0) << direct.err;
        EXPECT_TRUE(test::read_file(flac) == test::read_file(dir + "/direct.flac")) << name;
        EXPECT_TRUE(test::decode_flac(test::read_file(flac)).clean()) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/bad.flac"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavol
