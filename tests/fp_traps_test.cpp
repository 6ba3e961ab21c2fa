// A program that embeds the encoder may run with floating-point traps
// enabled. No signal and no setting may then raise one, since a trap is a
// SIGFPE: each case runs in a child process with the traps on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "support/kernel_levels.h"
#include "support/wav_writer.h"
#include "tavol/encoder.h"
#include "tavol/params.h"
#include "tavol/wav_reader.h"
#include "wav/wav_io.h"

namespace tavol {
namespace {

// FE_INEXACT is left out on purpose: ordinary rounding raises it, so with it enabled almost any
// arithmetic would trap.
constexpr int kTraps = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;

// The defaults describe a run that never finished: if the pipe, the fork or the wait fails, status
// stays -1 and the callers' check for 0 fails. A child ended by a signal leaves status at -1 too,
// so both checks fail then.
struct Outcome {
    int signal = 0;    // the signal that ended the child, 0 if none
    // Codes used by the children: 2 the traps could not be enabled, 3 a step could not be
    // announced, 4 the preset, 5 validation or initialisation, 6 encoding, 7 sample conversion.
    int status = -1;   // its exit status otherwise
    std::string last;  // the last step it announced
};

// Runs `body` in a child with the traps enabled. The body names each step
// through `announce`, so a trap can be traced to the step that raised it.
Outcome run_trapped(
    const std::function<void(const std::function<void(const std::string&)>&)>& body) {
    int fds[2];
    Outcome outcome;
    if (pipe(fds) != 0) return outcome;
    // Flushed before the fork so that the child does not inherit buffered output that could be
    // printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Each step goes straight to the pipe with write(), not through a stdio buffer, so the
        // line is already out of the process when a trap kills it.
        const auto announce = [&](const std::string& step) {
            const std::string line = step + "\n";
            if (write(fds[1], line.data(), line.size()) < 0) _exit(3);
        };
        // Enabled only in the child, so the parent and the test framework keep their own
        // floating-point environment.
        if (feenableexcept(kTraps) == -1) _exit(2);
        body(announce);
        // _exit, not exit: the child is a copy of the test program and must not run its exit
        // handlers or flush its streams.
        _exit(0);
    }
    // The parent has to drop its own write end, or the read loop below would never see end of file
    // once the child is gone.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // The pipe is drained before waitpid. The LPC test announces far more text than a pipe usually
    // holds, so waiting first would leave the child blocked in write and the parent blocked on the
    // child.
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    // Without the final newline, rfind finds the one before the last step: "a\nb\n" becomes
    // "a\nb", and the text after the newline is "b". A single step has no newline left and is
    // taken whole; no text gives an empty step.
    if (!text.empty()) text.pop_back();
    const size_t line = text.rfind('\n');
    outcome.last = line == std::string::npos ? text : text.substr(line + 1);
    return outcome;
}

struct Signal {
    std::string name;
    std::vector<int16_t> samples;  // stereo, interleaved
};

// Signals that drive the analysis to its edges: nothing, one sample, the
// extremes, exact repetition, and short blocks at the end of the stream.
std::vector<Signal> edge_signals() {
    // 9219 frames, which encode_all cuts into blocks of 4608, 4608 and 3.
    constexpr int kFrames = 2 * 4608 + 3;
    std::vector<Signal> all;
    // f gives the sample for a frame and a channel. It must stay within 16 bits, because the cast
    // would change anything larger.
    const auto add = [&](const std::string& name, const std::function<int32_t(int, int)>& f) {
        Signal s{name, {}};
        for (int i = 0; i < kFrames; ++i)
            for (int ch = 0; ch < 2; ++ch) s.samples.push_back(static_cast<int16_t>(f(i, ch)));
        all.push_back(std::move(s));
    };
    add("silence", [](int, int) { return 0; });
    add("constant", [](int, int ch) { return ch == 0 ? 12345 : -32768; });
    add("impulse at the start", [](int i, int) { return i == 0 ? 32767 : 0; });
    // Frame 2304 is the middle of the first 4608-frame block, and 4607 in the next signal is that
    // block's last frame.
    add("impulse in the middle", [](int i, int) { return i == 2304 ? -32768 : 0; });
    add("impulse at the end", [](int i, int) { return i == 4607 ? 32767 : 0; });
    add("one LSB at the start", [](int i, int) { return i == 0 ? 1 : 0; });
    add("one LSB on an offset", [](int i, int) { return i == 100 ? 1001 : 1000; });
    add("square, period 2", [](int i, int) { return i % 2 ? 32767 : -32768; });
    add("square, period 16", [](int i, int) { return i % 16 < 8 ? 32767 : -32768; });
    // The second channel runs 37 frames ahead of the first, so the two are neither equal nor
    // opposite throughout.
    add("square, period 100",
        [](int i, int ch) { return (i + 37 * ch) % 100 < 50 ? 32767 : -32768; });
    add("square, one sided", [](int i, int) { return i % 64 < 32 ? 32767 : 0; });
    // i % 7 runs from 0 to 6, so the first channel steps from -27000 to 27000 and the second is
    // its exact negative: the two sum to zero in every frame.
    add("opposite channels",
        [](int i, int ch) { return ch == 0 ? (i % 7) * 9000 - 27000 : 27000 - (i % 7) * 9000; });
    // Rises by 64 a frame from -32768 to 32704, then wraps every 1024 frames.
    add("ramp", [](int i, int) { return (i * 64) % 65536 - 32768; });
    add("alternating LSB", [](int i, int) { return i % 2; });
    const auto noise = test::white_noise(2, kFrames, 99, 32767);
    Signal n{"full-scale noise", {}};
    for (const int32_t v : noise) n.samples.push_back(static_cast<int16_t>(v));
    all.push_back(std::move(n));
    return all;
}

struct Setting {
    std::string name;
    int level;
    int order_method;     // -1: the level's
    int prediction_type;  // -1: the level's
    int max_order;        // -1: the level's
    int variable;         // -1: the level's
};

std::vector<Setting> every_setting() {
    std::vector<Setting> all;
    for (const int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 99})
        all.push_back({"level " + std::to_string(level), level, -1, -1, -1, -1});
    // Each order method is tried twice at level 8: with orders up to 32 and variable_block_size 0,
    // then with orders up to 12 and variable_block_size 2.
    for (int method = 0; method <= 6; ++method) {
        all.push_back(
            {"order method " + std::to_string(method) + ", order 32", 8, method, 2, 32, 0});
        all.push_back(
            {"order method " + std::to_string(method) + ", variable", 8, method, 2, 12, 2});
    }
    all.push_back({"fixed, variable method 1", 2, -1, 1, 4, 1});
    all.push_back({"verbatim", 5, -1, 0, -1, -1});
    return all;
}

// Runs inside the child, so a failure ends the process with its own exit code instead of a test
// assertion. Each signal gets a fresh context, so no encoder state carries over from one to the
// next.
void encode_all(const Setting& setting, const std::vector<Signal>& signals,
                const std::function<void(const std::string&)>& announce) {
    for (const Signal& signal : signals) {
        announce(setting.name + ": " + signal.name);
        EncoderContext ctx{};
        ctx.channels = 2;
        ctx.sample_rate = 44100;
        ctx.bits_per_sample = 16;
        ctx.params.compression_level = setting.level;
        // The setting's overrides are applied after this call, so that they replace the level's
        // choices and not the reverse.
        if (apply_preset(&ctx.params) != 0) _exit(4);
        ctx.params.block_size = 4608;
        if (setting.order_method >= 0) ctx.params.order_method = setting.order_method;
        if (setting.prediction_type >= 0) ctx.params.prediction_type = setting.prediction_type;
        if (setting.max_order >= 0) {
            ctx.params.max_prediction_order = setting.max_order;
            // A maximum below the preset's minimum would leave an empty range of orders, so the
            // minimum drops to 1.
            if (ctx.params.min_prediction_order > setting.max_order)
                ctx.params.min_prediction_order = 1;
        }
        if (setting.variable >= 0) ctx.params.variable_block_size = setting.variable;
        if (validate_settings(&ctx) < 0 || encoder_init(&ctx) < 0) _exit(5);
        // Sized only after encoder_init has succeeded, and reused for every block, since each call
        // writes one frame from the start of the buffer.
        std::vector<uint8_t> out(static_cast<size_t>(ctx.max_frame_size));
        const uint32_t frames = static_cast<uint32_t>(signal.samples.size() / 2);
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min<uint32_t>(frames - done, 4608);
            // The block size is set again for every call because the last block is short: done
            // goes 0, 4608, 9216, and 3 frames remain. The samples are interleaved stereo, hence
            // the offset of 2 * done.
            ctx.params.block_size = static_cast<int32_t>(n);
            if (encode_block(&ctx, out.data(), signal.samples.data() + 2 * done) <= 0) _exit(6);
            done += n;
        }
        encoder_close(&ctx);
    }
}

TEST(FloatingPointTraps, NoSignalAndNoSettingRaisesOne) {
    const std::vector<Signal> signals = edge_signals();
    for (const Setting& setting : every_setting()) {
        // One child per setting: a trap hides the remaining signals of that setting, but the other
        // settings still run.
        const Outcome o =
            run_trapped([&](const auto& announce) { encode_all(setting, signals, announce); });
        EXPECT_EQ(o.signal, 0) << "trap in " << o.last;
        EXPECT_EQ(o.status, 0) << "failure in " << o.last;
    }
}

// The analysis on its own, over blocks far from music: constant, one
// sample, the extremes, exact periods, at every length from the shortest the
// encoder analyses, with every order and method.
TEST(FloatingPointTraps, LpcAnalysisOfDegenerateBlocks) {
    // All the blocks share one child, so the first trap ends the test and the last announced step
    // names the exact combination.
    const Outcome o = run_trapped([&](const auto& announce) {
        std::vector<double> window(65536);
        int32_t qcoefs[32][32];
        int32_t qshifts[32];
        for (const int32_t n : {5, 6, 7, 9, 16, 17, 33, 34, 64, 192, 193, 1152, 4608}) {
            std::vector<std::pair<std::string, std::vector<int32_t>>> blocks;
            const auto add = [&](const std::string& name, const std::function<int32_t(int)>& f) {
                std::vector<int32_t> b(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = f(i);
                blocks.emplace_back(name, std::move(b));
            };
            // 65535 and -65536 are the extremes of 17 bits, the width that the difference of two
            // 16-bit channels needs.
            for (const int32_t c : {0, 1, -1, 32767, -32768, 65535, -65536})
                add("constant " + std::to_string(c), [c](int) { return c; });
            // At n = 5 these are the positions 0, 1, 2, 3 and 4, so the shortest block has an
            // impulse at every place.
            for (const int at : {0, 1, n / 2, n - 2, n - 1})
                for (const int32_t v : {1, -65536, 65535})
                    add("impulse " + std::to_string(v) + " at " + std::to_string(at),
                        [at, v](int i) { return i == at ? v : 0; });
            for (const int period : {2, 3, 4, 5, 8})
                add("period " + std::to_string(period),
                    [period](int i) { return i % period == 0 ? 65535 : -65536; });
            add("ramp", [](int i) { return i * 7 - 30000; });
            add("step", [n](int i) { return i < n / 2 ? -65536 : 65535; });
            add("sine", [](int i) { return static_cast<int32_t>(30000 * std::sin(0.01 * i)); });
            add("two sines", [](int i) {
                return static_cast<int32_t>(20000 * std::sin(0.3 * i) + 12000 * std::sin(1.7 * i));
            });
            for (const auto& [name, block] : blocks) {
                for (const int32_t max_order : {1, 2, 4, 8, 12, 31, 32}) {
                    // The order must stay below the block length: n = 5 tries 1, 2 and 4, and
                    // order 32 first runs at n = 33.
                    if (max_order >= n) continue;
                    for (const int32_t precision : {7, 12, 15}) {
                        for (int32_t method = 0; method <= 6; ++method) {
                            announce(name + ", n " + std::to_string(n) + ", order " +
                                     std::to_string(max_order) + ", precision " +
                                     std::to_string(precision) + ", method " +
                                     std::to_string(method));
                            // The coefficients and shifts are not inspected; the call only has to
                            // return without a trap.
                            lpc_analyze(test::cpu_kernels(), block.data(), n, max_order, precision,
                                        method, qcoefs, qshifts, window.data());
                        }
                    }
                }
            }
        }
    });
    EXPECT_EQ(o.signal, 0) << "trap in " << o.last;
    EXPECT_EQ(o.status, 0) << "failure in " << o.last;
}

// Stored floats of every kind, NaNs and infinities among them, reach the
// 16-bit conversion with no trap.
TEST(FloatingPointTraps, FloatSamplesOfEveryKindConvertWithoutOne) {
    // Held as integers and copied bytewise, so that no floating-point operation touches a
    // signalling NaN before the conversion does. 0x38000000 is 2^-15, one 16-bit step at a full
    // scale of 1, and 0x37FFFFFF is the value just below it.
    const std::vector<uint32_t> singles = {
        0x7FC00000u, 0xFFC00000u, 0x7FA00000u,  // quiet NaNs and a signalling one
        0x7F800000u, 0xFF800000u,               // infinities
        0x7F7FFFFFu, 0xFF7FFFFFu,               // the largest finite values
        0x00000001u, 0x80000001u, 0x00800000u,  // subnormal and smallest normal
        0x3F800000u, 0xBF800000u, 0x38000000u, 0xB8000000u, 0x37FFFFFFu, 0x80000000u};
    // The largest finite doubles do not fit a single, so a conversion that narrowed them to float
    // unclamped would raise an overflow.
    const std::vector<uint64_t> doubles = {
        0x7FF8000000000000u, 0x7FF4000000000000u, 0xFFF8000000000000u, 0x7FF0000000000000u,
        0xFFF0000000000000u, 0x7FEFFFFFFFFFFFFFu, 0xFFEFFFFFFFFFFFFFu, 0x0000000000000001u,
        0x8000000000000001u, 0x0010000000000000u, 0x3FF0000000000000u, 0x3F00000000000000u,
        0xBEFFFFFFFFFFFFFFu, 0x8000000000000000u};
    const Outcome o = run_trapped([&](const auto& announce) {
        std::vector<int16_t> out(doubles.size());
        for (size_t i = 0; i < singles.size(); ++i) {
            // The pattern is announced in decimal: positive infinity, 0x7F800000, appears as
            // 2139095040.
            announce("float bits " + std::to_string(singles[i]));
            int16_t v;
            uint8_t bytes[4];
            std::memcpy(bytes, &singles[i], 4);
            // Only the return code counts here; the converted sample is not compared with
            // anything.
            if (convert_samples(SAMPLE_S16, &v, SAMPLE_FLOAT32, bytes, 1) != 0) _exit(7);
        }
        for (size_t i = 0; i < doubles.size(); ++i) {
            announce("double bits " + std::to_string(doubles[i]));
            int16_t v;
            uint8_t bytes[8];
            std::memcpy(bytes, &doubles[i], 8);
            if (convert_samples(SAMPLE_S16, &v, SAMPLE_FLOAT64, bytes, 1) != 0) _exit(7);
        }
    });
    EXPECT_EQ(o.signal, 0) << "trap in " << o.last;
    EXPECT_EQ(o.status, 0) << "failure in " << o.last;
}

}  // namespace
}  // namespace tavol
