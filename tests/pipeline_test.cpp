// Encoding on several threads changes nothing but speed: the executable
// writes the same files and the same standard error for every thread count,
// and the loop stops where the loop on one thread stops when a read, an
// encoding or the output fails.
#include "stream/pipeline.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/driver.h"
#include "stream/stream_encoder_internal.h"
#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/messages.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"
#include "tavol/encoder.h"

namespace tavol {
namespace {

using test::kBanner;
using test::read_file;
using test::read_text;
using test::temp_path;
using test::WavLayout;
using test::WavShape;
using test::write_file;

const std::string kThreadsMessage = "TAVOL_THREADS must be a number of threads from 1 to 1024\n";

// ---- The executable ----

using Outcome = test::TavolRun;

const std::string kUnset = "(unset)";

// Runs `command` through the shell with TAVOL standing for the executable
// (with the fault library's settings `faults` before it when given) and
// TAVOL_THREADS set to `threads` (or unset). Standard input is empty unless
// the command says otherwise.
Outcome run(const std::string& threads, const std::string& command,
            const std::string& faults = "") {
    test::RunSetup setup;
    setup.env = {threads == kUnset ? "TAVOL_THREADS" : "TAVOL_THREADS=" + threads};
    setup.faults = faults;
    setup.deadline_seconds = 30;
    // Inside braces the shell itself stays, and reports a signal that ends
    // the encoder as its own exit status.
    const Outcome o = test::run_tavol_shell("{ " + command + "; }", setup);
    EXPECT_FALSE(o.timed_out) << "still running after 30 s, with TAVOL_THREADS=" << threads << ": "
                              << command;
    EXPECT_TRUE(o.exited) << command;
    return o;
}

// A tone per channel with a little noise and loud bursts, as 16-bit values.
std::vector<int32_t> signal16(int channels, int frames) {
    const auto tone = test::sine_wave(channels, frames, 523.0, 44100, 9000.0);
    const auto noise = test::white_noise(channels, frames, 77, 300);
    const auto burst = test::white_noise(channels, frames, 78, 20000);
    std::vector<int32_t> v(tone.size());
    for (size_t i = 0; i < v.size(); i++) {
        const size_t frame = i / static_cast<size_t>(channels);
        const int32_t x = frame % 3000 > 2600 ? burst[i] : tone[i] + noise[i];
        v[i] = std::clamp(x, -32768, 32767);
    }
    return v;
}

std::vector<uint8_t> wav_bytes(const WavShape& shape, int frames) {
    const auto v = signal16(shape.channels, frames);
    if (shape.layout == WavLayout::Float32 || shape.layout == WavLayout::Float64) {
        std::vector<double> d(v.size());
        for (size_t i = 0; i < v.size(); i++) d[i] = v[i] / 32768.0;
        return test::make_wav_float(shape, d);
    }
    return test::make_wav(shape, test::widen_to_layout(shape.layout, v));
}

struct MatrixCase {
    std::string name;
    std::string options;
    int frames = 5 * 4608 + 7;
    int channels = 2;
    WavLayout layout = WavLayout::S16;
    bool extensible = false;
    int64_t data_size = -1;  // as declared; -1 for the true size
    int bits = -1;           // declared width; -1 for the layout's
    bool piped = false;      // standard input to standard output through pipes
    int block = 0;           // the block size, where no report tells it
};

// The block size a run used, from its reports.
int block_size_of(const std::string& err) {
    const std::string label = "\nblock size: ";
    const size_t at = err.rfind(label);
    return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + label.size());
}

class ThreadedRuns : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(ThreadedRuns, GiveTheFilesAndMessagesOfOneThread) {
    const MatrixCase& c = GetParam();
    WavShape shape;
    shape.layout = c.layout;
    shape.channels = c.channels;
    shape.extensible = c.extensible;
    shape.data_size = c.data_size;
    shape.bits_per_sample = c.bits;
    const std::string wav = temp_path(".wav");
    ASSERT_TRUE(write_file(wav, wav_bytes(shape, c.frames)));
    const std::string flac = temp_path(".flac");
    const std::string command =
        c.piped ? "cat " + wav + " | TAVOL " + c.options + " - -o - | cat >" + flac
                : "TAVOL " + c.options + " " + wav + " -o " + flac;

    const Outcome one = run("1", command);
    const auto expected = read_file(flac);
    if (one.status == 0) {
        EXPECT_TRUE(test::decode_flac(expected).clean());
    }
    const int block = c.block > 0 ? c.block : block_size_of(one.err);
    ASSERT_GT(block, 0) << one.err;
    const int blocks = (c.frames + block - 1) / block;

    std::vector<std::string> counts = {
        "2", "3", "4", "5", "6", "7", "8", "9", std::to_string(blocks + 1), kUnset};
    for (const std::string& threads : counts) {
        SCOPED_TRACE("TAVOL_THREADS=" + threads);
        std::remove(flac.c_str());
        const Outcome many = run(threads, command);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(read_file(flac) == expected);
    }
    // -j is the same setting, and stands over the environment's.
    for (const std::string& threads : {std::string("1"), std::string("0"), kUnset}) {
        SCOPED_TRACE("-j 3, TAVOL_THREADS=" + threads);
        std::remove(flac.c_str());
        std::string with_j = command;
        with_j.replace(with_j.find("TAVOL "), 6, "TAVOL -j 3 ");
        const Outcome many = run(threads, with_j);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(read_file(flac) == expected);
    }
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

std::vector<MatrixCase> matrix() {
    std::vector<MatrixCase> cases;
    for (const int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 99}) {
        MatrixCase c;
        c.name = "level" + std::to_string(level);
        c.options = "-" + std::to_string(level);
        cases.push_back(c);
    }
    const std::pair<const char*, const char*> searched[] = {
        {"v1_level5", "-5 -v 1"},
        {"v2_level8", "-8 -v 2"},
        {"v2_level12_b1024", "-12 -v 2 -b 1024"},
        {"v1_level3_b192", "-3 -v 1 -b 192"},
        {"windows3_level5", "-5 -A 3"},
        {"precision_level8", "-8 -c 5,15"},
        {"exact_stereo_v2_level8", "-8 -M 1 -v 2"}};
    for (const auto& [name, options] : searched) {
        MatrixCase c;
        c.name = name;
        c.options = options;
        cases.push_back(c);
    }
    for (int channels = 1; channels <= 8; channels++) {
        MatrixCase c;
        c.name = "channels" + std::to_string(channels);
        c.options = "-5";
        c.channels = channels;
        c.frames = 3 * 4608 + 100;
        cases.push_back(c);
        c.name = "channels" + std::to_string(channels) + "_level15";
        c.options = "-15";
        cases.push_back(c);
    }
    const std::pair<const char*, WavLayout> layouts[] = {
        {"u8", WavLayout::U8},   {"s20", WavLayout::S20},         {"s24", WavLayout::S24},
        {"s32", WavLayout::S32}, {"float32", WavLayout::Float32}, {"float64", WavLayout::Float64}};
    for (const auto& [name, layout] : layouts) {
        MatrixCase c;
        c.name = name;
        c.options = "-5";
        c.layout = layout;
        cases.push_back(c);
    }
    const MatrixCase more[] = {
        {.name = "extensible", .options = "-8", .extensible = true},
        {.name = "s24_level16_own_width", .options = "-w 0 -16", .layout = WavLayout::S24},
        {.name = "s32_level15_own_width", .options = "-w 0 -15", .layout = WavLayout::S32},
        {.name = "shorter_than_a_block", .options = "-5", .frames = 1000},
        // Last blocks of 5 samples, which the block search cannot split.
        {.name = "last_block_of_5", .options = "-5", .frames = 4 * 4608 + 5},
        {.name = "last_block_of_5_v1", .options = "-5 -v 1", .frames = 4 * 4608 + 5},
        {.name = "last_block_of_5_v2", .options = "-8 -v 2", .frames = 4 * 4608 + 5},
        // Three seconds of mono in small blocks: a progress line every second.
        {.name = "progress_lines", .options = "-0", .frames = 3 * 44100 + 5000, .channels = 1},
        {.name = "piped", .options = "-8", .piped = true},
        {.name = "piped_unknown_length", .options = "-8", .data_size = 0xFFFFFFFF, .piped = true},
        {.name = "data_cut_short", .options = "-5", .data_size = (5 * 4608 + 7) * 4 + 50000},
        // A width with no conversion: the first read fails.
        {.name = "twelve_bit", .options = "-5", .bits = 12},
        {.name = "quiet", .options = "-q -7", .block = 4608},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, ThreadedRuns, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                             return info.param.name;
                         });

std::string long_wav() {
    const std::string wav = temp_path(".wav");
    EXPECT_TRUE(write_file(wav, wav_bytes(WavShape{}, 200000)));
    return wav;
}

// The output fails in mid-stream: the same progress lines up to the failure,
// the same message, the same status.
TEST(ThreadedFailures, FullDevice) {
    const std::string wav = long_wav();
    for (const std::string& command :
         {"TAVOL -5 " + wav + " -o /dev/full", "TAVOL -0 " + wav + " -o - >/dev/full"}) {
        SCOPED_TRACE(command);
        const Outcome one = run("1", command);
        EXPECT_EQ(one.status, 1);
        const std::string name = command.find("-o -") != std::string::npos ? "-" : "/dev/full";
        EXPECT_NE(one.err.find("error writing output file: " + name + "\n"), std::string::npos);
        for (const char* threads : {"2", "3", "8", "40"}) {
            SCOPED_TRACE(threads);
            const Outcome many = run(threads, command);
            EXPECT_EQ(many.status, 1);
            EXPECT_EQ(many.err, one.err);
        }
    }
    std::remove(wav.c_str());
}

// A reader of the output that goes away: SIGPIPE ends the run on one thread
// and on several alike, and where SIGPIPE is ignored the write error is
// reported.
TEST(ThreadedFailures, PipeReaderGoesAway) {
    const std::string wav = long_wav();
    // The shell gives a pipeline the status of its last command: the
    // encoder's own status is taken inside the pipe.
    const std::string status = temp_path(".status");
    const std::string command =
        "{ TAVOL -q -5 " + wav + " -o -; echo $? >" + status + "; } | head -c 1000 >/dev/null";
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const Outcome o = run(threads, command);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(std::atoi(read_text(status).c_str()), 128 + SIGPIPE);
        const Outcome ignored = run(threads, "trap '' PIPE; " + command);
        EXPECT_EQ(ignored.err, "error writing output file: -\n");
        EXPECT_EQ(std::atoi(read_text(status).c_str()), 1);
    }
    std::remove(status.c_str());
    std::remove(wav.c_str());
}

// The disk fails part way through the input: the same message on one
// thread and on several, and no output file.
TEST(ThreadedFailures, ReadErrorInsideTheData) {
    const auto bytes = wav_bytes(WavShape{}, 3 * 44100);
    const std::string wav = temp_path(".wav");
    ASSERT_TRUE(write_file(wav, bytes));
    const std::string flac = temp_path(".flac");
    // In the first block, in the second, and at two places further on.
    for (const size_t cut :
         {size_t{100}, size_t{44 + 4608 * 4 + 1000}, bytes.size() / 3, bytes.size() * 4 / 5}) {
        SCOPED_TRACE(cut);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "from a pipe" : "from a file");
            const std::string faults = "INJECT_EIO_AFTER=" + std::to_string(cut);
            const std::string command =
                piped ? "cat " + wav + " | TAVOL - -o " + flac : "TAVOL " + wav + " -o " + flac;
            std::remove(flac.c_str());
            const Outcome one = run("1", command, faults);
            EXPECT_EQ(one.status, 1);
            EXPECT_NE(one.err.find("error reading input file: "), std::string::npos);
            const auto expected = read_file(flac);
            EXPECT_TRUE(expected.empty());
            for (const char* threads : {"2", "3", "8"}) {
                SCOPED_TRACE(threads);
                std::remove(flac.c_str());
                const Outcome many = run(threads, command, faults);
                EXPECT_EQ(many.status, one.status);
                EXPECT_EQ(many.err, one.err);
                EXPECT_TRUE(read_file(flac) == expected);
            }
        }
    }
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// A bad TAVOL_THREADS is refused before anything is opened: an existing
// output stays as it was and a new one is not created.
TEST(ThreadedFailures, BadThreadCountsAreRefused) {
    const std::string wav = long_wav();
    const std::string existing = temp_path(".flac");
    ASSERT_TRUE(write_file(existing, {'k', 'e', 'e', 'p'}));
    const std::string fresh = temp_path(".flac");
    for (const char* value : {"0", "00", "-1", "+4", " 4", "4 ", "4x", "0x4", "1025", "4.0",
                              "99999999999999999999999", ""}) {
        SCOPED_TRACE(value);
        for (const std::string& out : {existing, fresh}) {
            const Outcome o = run(value, "TAVOL " + wav + " -o " + out);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, kBanner + kThreadsMessage);
        }
        EXPECT_EQ(read_text(existing), "keep");
        struct stat st;
        EXPECT_NE(stat(fresh.c_str(), &st), 0);
        // Quiet mode hides the reports, not the refusal.
        EXPECT_EQ(run(value, "TAVOL -q " + wav + " -o " + fresh).err, kThreadsMessage);
    }
    // The bounds themselves are taken.
    for (const char* value : {"1", "0004", "1024"}) {
        SCOPED_TRACE(value);
        const Outcome o = run(value, "TAVOL -q " + wav + " -o " + fresh);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
    }
    for (const auto& p : {wav, existing, fresh}) std::remove(p.c_str());
}

// A bad -j is refused as the command line is read (its message before the
// banner, as every parse error), with the short usage, before anything is
// opened, whatever TAVOL_THREADS says.
TEST(ThreadedFailures, BadThreadOptionsAreRefused) {
    const std::string wav = long_wav();
    const std::string existing = temp_path(".flac");
    ASSERT_TRUE(write_file(existing, {'k', 'e', 'e', 'p'}));
    const std::string fresh = temp_path(".flac");
    const std::string usage =
        "usage: tavol [options] <input.wav> [-o output.flac]\n"
        "type 'tavol -h' for more details.\n\n";
    const std::string range = "-j must be a number of threads from 1 to 1024\n";
    const std::pair<const char*, std::string> refused[] = {
        {"0", range},
        {"00", range},
        {"1025", range},
        {"", range},
        {"-1", "invalid digit: - (ASCII:0x2D)\n"},
        {"+4", "invalid digit: + (ASCII:0x2B)\n"},
        {"4x", "invalid digit: x (ASCII:0x78)\n"},
        {"123456789", ""}};
    for (const auto& [value, message] : refused) {
        SCOPED_TRACE(value);
        for (const std::string& out : {existing, fresh}) {
            for (const std::string& env : {kUnset, std::string("4"), std::string("x")}) {
                const Outcome o =
                    run(env, "TAVOL -j '" + std::string(value) + "' " + wav + " -o " + out);
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err, message + kBanner + usage);
            }
        }
        EXPECT_EQ(read_text(existing), "keep");
        struct stat st;
        EXPECT_NE(stat(fresh.c_str(), &st), 0);
    }
    // The bounds themselves are taken, and a bad TAVOL_THREADS is not read.
    for (const char* value : {"1", "0004", "1024"}) {
        SCOPED_TRACE(value);
        const Outcome o =
            run("0", "TAVOL -q -j " + std::string(value) + " " + wav + " -o " + fresh);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
    }
    for (const auto& p : {wav, existing, fresh}) std::remove(p.c_str());
}

// ---- The loop itself, with failing stand-ins for the reader and encoder ----

// How long an in-process stream may take before the test gives up on it: a
// stream of a few seconds of audio takes well under a second.
constexpr std::chrono::seconds kDeadline{20};

// Runs `work` on a thread of its own and waits for it at most kDeadline. A
// pipeline that hangs fails the test then and there with its counters, where
// it would otherwise leave the test to CTest's timeout without a word.
void within_deadline(const std::function<void()>& work,
                     const std::function<PipelineCounters()>& counters) {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread runner([&] {
        work();
        std::lock_guard lock(mutex);
        done = true;
        done_cv.notify_one();
    });
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, kDeadline, [&] { return done; })) {
        const PipelineCounters c = counters();
        std::fprintf(stderr,
                     "the pipeline has not finished after %lld s: %llu blocks filled, %llu "
                     "encoded, %llu in the MD5, %llu written; %d threads, %d slots of %d blocks\n",
                     static_cast<long long>(kDeadline.count()),
                     static_cast<unsigned long long>(c.filled_blocks),
                     static_cast<unsigned long long>(c.encoded_blocks),
                     static_cast<unsigned long long>(c.hashed_blocks),
                     static_cast<unsigned long long>(c.written_blocks), c.threads, c.slots,
                     c.blocks_per_slot);
        ADD_FAILURE() << "the pipeline hangs";
        // The stuck thread cannot be taken back: end the run with the report.
        std::fflush(stderr);
        std::abort();
    }
    lock.unlock();
    runner.join();
}

struct Sunk {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> sizes;
    FeedResult result;
    uint8_t md5[16] = {};
    bool md5_matters = true;  // a failed output's MD5 is never used
    bool operator==(const Sunk& o) const {
        return bytes == o.bytes && sizes == o.sizes && result.read_failed == o.result.read_failed &&
               result.encode_failed == o.result.encode_failed &&
               result.write_failed == o.result.write_failed &&
               (!md5_matters || std::memcmp(md5, o.md5, 16) == 0);
    }
};

struct LoopCase {
    int threads = 1;
    int32_t per_slot = 0;
    int fail_read_at = -1;    // the read that returns -1
    int end_read_at = -1;     // the read that returns 0 early
    int fail_encode_at = -1;  // the block whose encoding fails
    int fail_sink_at = -1;    // the block whose output fails
    int short_read_at = -1;   // the read that delivers fewer samples than asked, mid-stream
    bool output_failed = false;
    int variable = 0;
};

constexpr int kBlock = 1152;
constexpr int kFrames = 23 * kBlock + 500;

// The sink of one run: the frames of each block, failing where the case
// says.
struct LoopOutput {
    Sunk* sunk;
    const LoopCase* c;
    int block = 0;
};

Sunk run_loop(const LoopCase& c) {
    const auto wav = test::make_wav(WavShape{}, signal16(2, kFrames));
    const auto stream = test::open_stream(wav, test::StreamKind::File);
    WavReader reader{};
    EXPECT_EQ(wav_open(&reader, stream->file), 0);
    reader.output_format = SAMPLE_S16;

    Sunk s;
    s.md5_matters = c.fail_sink_at < 0 && !c.output_failed;
    LoopOutput output{&s, &c};
    StreamCallbacks callbacks{};
    callbacks.user = &output;
    callbacks.write = [](void* user, const uint8_t* data, size_t size, uint32_t samples) {
        LoopOutput* o = static_cast<LoopOutput*>(user);
        // The header, first and last: a failed output fails it.
        if (samples == 0) return !o->c->output_failed;
        o->sunk->bytes.insert(o->sunk->bytes.end(), data, data + size);
        o->sunk->sizes.push_back(static_cast<int32_t>(samples));
        return o->block++ != o->c->fail_sink_at;
    };
    StreamConfig config;
    config.channels = 2;
    config.sample_rate = 44100;
    config.total_samples = reader.frame_count;
    config.params.compression_level = 8;
    apply_preset(&config.params);
    config.params.block_size = kBlock;
    config.params.variable_block_size = c.variable;
    config.threads = c.threads;
    StreamEncoder* enc = nullptr;
    EXPECT_EQ(stream_encoder_new(&config, callbacks, &enc), STREAM_OK);
    if (!enc) return s;
    EXPECT_EQ(stream_encoder_threads(enc), c.threads);
    PipelineHooks hooks;
    hooks.encode_at = [&](const EncoderContext* ctx, EncoderWorker* w, uint8_t* out,
                          const int16_t* samples, int32_t n, uint32_t index) {
        if (static_cast<int>(index) == c.fail_encode_at) return -1;
        return encode_block_at(ctx, w, out, samples, n, index);
    };
    hooks.blocks_per_slot = c.per_slot;
    stream_encoder_set_hooks(enc, hooks);
    int reads = 0;
    const ReadSamples read = [&](WavReader* r, int16_t* buffer, int32_t frames) {
        const int k = reads++;
        if (k == c.fail_read_at) return -1;
        if (k == c.end_read_at) return 0;
        if (k == c.short_read_at) return wav_read_samples(r, buffer, frames / 2);
        return wav_read_samples(r, buffer, frames);
    };
    within_deadline(
        [&] {
            // The caller makes the first read, as the driver does.
            std::vector<int16_t> samples(2 * kBlock);
            const int first = read(&reader, samples.data(), kBlock);
            s.result = feed_stream(enc, &reader, samples.data(), first, read);
        },
        [&] { return stream_encoder_counters(enc); });
    std::memcpy(s.md5, stream_encoder_md5(enc), 16);
    stream_encoder_free(enc);
    return s;
}

// Thread counts and blocks per worker hand-over that the loop cases run
// under: one block at a time, several, and as many as the loop chooses.
constexpr std::pair<int, int32_t> kSpreads[] = {{2, 1}, {3, 3}, {8, 0}, {3, 1}, {9, 2}};

// Where the stream stops, under one thread and several.
class PipelineStops : public ::testing::TestWithParam<LoopCase> {};

TEST_P(PipelineStops, WhereTheLoopOnOneThreadStops) {
    const LoopCase& base = GetParam();
    const Sunk one = run_loop(base);
    for (const auto& [threads, per_slot] : kSpreads) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << per_slot << " per slot");
        LoopCase c = base;
        c.threads = threads;
        c.per_slot = per_slot;
        EXPECT_TRUE(run_loop(c) == one);
    }
}

std::vector<LoopCase> stop_cases() {
    std::vector<LoopCase> cases;
    const int last = kFrames / kBlock;  // the short last block
    for (const int variable : {0, 2}) {
        for (const int k : {0, 1, 7, last, last + 1}) {
            LoopCase c;
            c.variable = variable;
            c.fail_read_at = k;
            cases.push_back(c);
            c = LoopCase{};
            c.variable = variable;
            c.end_read_at = k;
            cases.push_back(c);
            // The output fails at k: the next read decides the read report.
            for (const int next : {k + 1, k + 2}) {
                c = LoopCase{};
                c.variable = variable;
                c.fail_sink_at = k;
                c.fail_read_at = next;
                cases.push_back(c);
            }
        }
        LoopCase c;
        c.variable = variable;
        cases.push_back(c);
        c.output_failed = true;
        cases.push_back(c);
        c.fail_read_at = 0;
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Failures, PipelineStops, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             const LoopCase& c = info.param;
                             std::string name = "v" + std::to_string(c.variable);
                             const auto at = [](int k) {
                                 return k < 0 ? std::string("none") : std::to_string(k);
                             };
                             name += "_read_fails_" + at(c.fail_read_at);
                             name += "_ends_" + at(c.end_read_at);
                             name += "_output_fails_" +
                                     (c.output_failed ? std::string("first") : at(c.fail_sink_at));
                             return name;
                         });

// The plain loop's reports, which the threaded runs above must match: a
// failed read is reported unless the output failed before the block it
// would have read.
TEST(Pipeline, ReportsOfThePlainLoop) {
    LoopCase c;
    c.fail_read_at = 5;
    Sunk s = run_loop(c);
    EXPECT_TRUE(s.result.read_failed);
    EXPECT_FALSE(s.result.write_failed);
    EXPECT_EQ(s.sizes.size(), 5u);
    c.fail_sink_at = 4;
    s = run_loop(c);
    EXPECT_TRUE(s.result.read_failed);
    EXPECT_TRUE(s.result.write_failed);
    c.fail_sink_at = 3;
    s = run_loop(c);
    EXPECT_FALSE(s.result.read_failed);
    EXPECT_TRUE(s.result.write_failed);
    EXPECT_EQ(s.sizes.size(), 4u);
}

// A worker that fails stops the stream right before its block, as if the
// input had ended there, but reported as an encoding failure.
TEST(Pipeline, FailingWorkerEndsTheStreamBeforeItsBlock) {
    for (const int variable : {0, 1}) {
        for (const int k : {0, 1, 5, kFrames / kBlock}) {
            LoopCase ends;
            ends.variable = variable;
            ends.end_read_at = k;
            Sunk expected = run_loop(ends);
            expected.result.encode_failed = true;
            for (const auto& [threads, per_slot] : kSpreads) {
                SCOPED_TRACE(testing::Message() << "block " << k << ", " << threads << " threads, "
                                                << per_slot << " per slot");
                LoopCase c;
                c.variable = variable;
                c.threads = threads;
                c.per_slot = per_slot;
                c.fail_encode_at = k;
                EXPECT_TRUE(run_loop(c) == expected);
            }
        }
    }
}

// A short read in mid-stream, which a file never gives but a reader might:
// the encoder cuts its blocks from the samples, not from the reads, so the
// stream is the one the full reads give, on one thread and on several.
TEST(Pipeline, ShortReadInMidStream) {
    for (const int variable : {0, 2}) {
        LoopCase plain;
        plain.variable = variable;
        const Sunk expected = run_loop(plain);
        for (const auto& [threads, per_slot] : kSpreads) {
            SCOPED_TRACE(testing::Message() << "variable " << variable << ", " << threads
                                            << " threads, " << per_slot << " per slot");
            LoopCase c;
            c.variable = variable;
            c.short_read_at = 4;
            c.threads = threads;
            c.per_slot = per_slot;
            EXPECT_TRUE(run_loop(c) == expected);
        }
    }
}

struct SetEnv {
    explicit SetEnv(const char* value) {
        if (value)
            setenv("TAVOL_THREADS", value, 1);
        else
            unsetenv("TAVOL_THREADS");
    }
    ~SetEnv() { unsetenv("TAVOL_THREADS"); }
};

TEST(Pipeline, ThreadSetting) {
    const struct {
        const char* value;
        int setting;
    } cases[] = {{nullptr, 0}, {"1", 1},     {"16", 16}, {"007", 7}, {"1024", 1024},    {"", -1},
                 {"0", -1},    {"1025", -1}, {"-2", -1}, {"2k", -1}, {"4294967298", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const SetEnv env(c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(thread_setting(), c.setting);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.setting < 0 ? kThreadsMessage : "");
    }
}

TEST(Pipeline, ThreadCount) {
    // Never more than the blocks of a stream of known length.
    EXPECT_EQ(thread_count(8, 3 * 4096, 4096), 3);
    EXPECT_EQ(thread_count(8, 3 * 4096 + 1, 4096), 4);
    EXPECT_EQ(thread_count(8, 100, 4096), 1);
    EXPECT_EQ(thread_count(8, 0, 4096), 8);
    EXPECT_EQ(thread_count(1, 1 << 30, 4096), 1);
    EXPECT_EQ(thread_count(1024, 0xFFFFFFFFu, 16), 1024);
    // By default at least one and at most the CPUs this process may use.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = CPU_COUNT(&set);
    const int chosen = thread_count(0, 0, 4096);
    EXPECT_GE(chosen, 1);
    EXPECT_LE(chosen, cpus);
    EXPECT_EQ(thread_count(0, 4096, 4096), 1);
    // Held to one CPU, as `taskset -c N` holds it, the default is one thread.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(thread_count(0, 0, 4096), 1);
    EXPECT_EQ(thread_count(6, 0, 4096), 6);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace tavol
