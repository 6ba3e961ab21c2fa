// The encoding driver as the user meets it: the built executable, its exact
// reports on standard error, its exit status and the files it leaves.
#include "cli/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/md5.h"
#include "support/flac_oracle.h"
#include "support/messages.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::kBanner;
using test::read_file;
using test::temp_path;
using test::write_file;

const std::string kSubsetWarning =
    "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n"
    " WARNING! The chosen encoding options are\n"
    " not FLAC Subset compliant. Therefore, the\n"
    " encoded file(s) may not work properly with\n"
    " some FLAC players and decoders.\n"
    "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n\n";

using RunResult = test::TavolRun;

// Runs a shell command line in which TAVOL stands for the executable, with
// the fault library's settings `faults` (such as "INJECT_EIO_AFTER=100")
// before it when given.
RunResult run_shell(const std::string& command, const std::string& faults = "") {
    return test::run_tavol_shell(command, {.faults = faults});
}

RunResult run(const std::string& args) {
    return run_shell("TAVOL " + args);
}

std::string write_wav(const test::WavShape& shape, const std::vector<int32_t>& samples,
                      const std::string& suffix = ".wav") {
    const std::string path = temp_path(suffix);
    EXPECT_TRUE(write_file(path, test::make_wav(shape, samples)));
    return path;
}

std::string input_report(const std::string& in, const std::string& out, const std::string& format,
                         const std::string& samples) {
    return "\ninput file:  \"" + in + "\"\noutput file: \"" + out + "\"\n" + format + samples;
}

std::string bytes_line(size_t bytes) {
    return "| bytes: " + std::to_string(bytes) + " \n\n";
}

// Decodes and compares with the 16-bit interleaved input.
void expect_decodes_to(const std::vector<uint8_t>& flac, int channels,
                       const std::vector<int32_t>& samples) {
    const auto d = test::decode_flac(flac);
    EXPECT_TRUE(d.clean()) << d.state;
    ASSERT_EQ(d.samples.size(), static_cast<size_t>(channels));
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    for (int c = 0; c < channels; c++) {
        ASSERT_EQ(d.samples[c].size(), frames);
        for (size_t i = 0; i < frames; i++)
            ASSERT_EQ(d.samples[c][i], samples[i * channels + c]) << c << " " << i;
    }
}

// 10.5 seconds of mono silence with -b 4410: every frame is 13 bytes (a
// constant subframe), so every progress line is known in advance. Lines come
// at seconds 1 to 10, one every tenth frame; the last shows 95 %.
TEST(Driver, ProgressLinesOfTenAndAHalfSeconds) {
    test::WavShape shape;
    shape.channels = 1;
    const std::vector<int32_t> silence(463050, 0);
    const std::string wav = write_wav(shape, silence);
    const std::string flac = temp_path(".flac");
    const RunResult r = run("-b 4410 " + wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    // At second k, 10k frames of 13 bytes follow the header: the ratio and
    // the bitrate count the header's bytes too.
    std::string progress;
    const int percents[] = {9, 19, 28, 38, 47, 57, 67, 76, 86, 95};
    for (int k = 1; k <= 10; k++) {
        const double bytes = test::header_length() + 10.0 * k * 13;
        char line[96];
        std::snprintf(line, sizeof line, "\rprogress: %3d%% | ratio: %1.3f | bitrate: %4.1f kbps ",
                      percents[k - 1], bytes / (2.0 * 44100 * k),
                      static_cast<double>(static_cast<float>(bytes * 8 / 1000)) / k);
        progress += line;
    }
    const std::string expected =
        kBanner + kSubsetWarning +
        "block size: 4410\n"
        "variable block size: none\n"
        "prediction type: levinson-durbin\n"
        "prediction order: 1,8\n"
        "partition order: 0,6\n"
        "order method: estimate\n"
        "header padding: 4096\n" +
        input_report(wav, flac, "Signed 16-bit 44100 Hz mono\n", "samples: 463050 (0m10.500s)\n") +
        progress + bytes_line(test::header_length() + 105 * 13);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    const auto bytes = read_file(flac);
    EXPECT_EQ(bytes.size(), test::header_length() + 105 * 13);
    expect_decodes_to(bytes, 1, silence);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// The same length of real signal: the lines keep their form and their
// percentages whatever the sizes.
TEST(Driver, ProgressLinesOfASignal) {
    const auto tone = test::sine_wave(2, 463050, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(test::WavShape{}, tone);
    const std::string flac = temp_path(".flac");
    const RunResult r = run("-b 4410 " + wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    const auto size = read_file(flac).size();
    const std::string tail = "| bytes: " + std::to_string(size) + " \n\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // Each line, read back and printed again in the same format, is itself.
    std::vector<int> percents;
    for (size_t at = r.err.find('\r'); at != std::string::npos;) {
        const size_t next = r.err.find('\r', at + 1);
        std::string piece = r.err.substr(at, next == std::string::npos ? next : next - at);
        if (next == std::string::npos) piece.resize(piece.size() - tail.size());
        int percent = -1;
        double ratio = 0, bitrate = 0;
        EXPECT_EQ(std::sscanf(piece.c_str(), "\rprogress: %d%% | ratio: %lf | bitrate: %lf kbps",
                              &percent, &ratio, &bitrate),
                  3)
            << piece;
        char again[128];
        std::snprintf(again, sizeof again,
                      "\rprogress: %3d%% | ratio: %1.3f | bitrate: %4.1f kbps ", percent, ratio,
                      bitrate);
        EXPECT_EQ(piece, again);
        percents.push_back(percent);
        at = next;
    }
    EXPECT_EQ(percents, (std::vector<int>{9, 19, 28, 38, 47, 57, 67, 76, 86, 95}));
    expect_decodes_to(read_file(flac), 2, tone);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// Half a second: no progress line; block-time mode reports the duration in
// the settings and the derived size in the input report.
TEST(Driver, HalfASecondInBlockTimeMode) {
    const auto tone = test::sine_wave(2, 22050, 1000.0, 44100, 5000.0);
    const std::string wav = write_wav(test::WavShape{}, tone);
    const std::string flac = temp_path(".flac");
    const RunResult r = run(wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    const auto bytes = read_file(flac);
    const std::string expected =
        kBanner +
        "block time: 105ms\n"
        "variable block size: none\n"
        "prediction type: levinson-durbin\n"
        "prediction order: 1,8\n"
        "partition order: 0,6\n"
        "order method: estimate\n"
        "stereo method: mid-side\n"
        "header padding: 4096\n" +
        input_report(wav, flac, "Signed 16-bit 44100 Hz stereo\n", "samples: 22050 (0m0.500s)\n") +
        "block size: 4608\n" + bytes_line(bytes.size());
    EXPECT_EQ(r.err, expected);
    expect_decodes_to(bytes, 2, tone);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// The settings report and the subset warning belong to the first job; every
// job has its input report. Output names come from the input names.
TEST(Driver, TwoJobs) {
    test::WavShape mono;
    mono.channels = 1;
    mono.sample_rate = 8000;
    const auto a = test::sine_wave(1, 4000, 300.0, 8000, 3000.0);
    test::WavShape eight_bit;
    eight_bit.layout = test::WavLayout::U8;
    std::vector<int32_t> b(2 * 3000);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<int32_t>((i * 7) % 256);
    const std::string wav_a = write_wav(mono, a);
    const std::string wav_b = write_wav(eight_bit, b);
    const std::string flac_a = wav_a.substr(0, wav_a.size() - 4) + ".flac";
    const std::string flac_b = wav_b.substr(0, wav_b.size() - 4) + ".flac";
    const RunResult r = run("-b 4000 -p 0 -t 1 -l 4 " + wav_a + " " + wav_b);
    EXPECT_EQ(r.status, 0);
    const auto bytes_a = read_file(flac_a);
    const auto bytes_b = read_file(flac_b);
    const std::string expected =
        kBanner + kSubsetWarning +
        "block size: 4000\n"
        "variable block size: none\n"
        "prediction type: fixed\n"
        "prediction order: 0,4\n"
        "partition order: 0,6\n"
        "order method: estimate\n"
        "header padding: 0\n" +
        input_report(wav_a, flac_a, "Signed 16-bit 8000 Hz mono\n", "samples: 4000 (0m0.500s)\n") +
        bytes_line(bytes_a.size()) +
        input_report(
            wav_b, flac_b,
            "Unsigned 8-bit 44100 Hz stereo\nWARNING! converting to 16-bit (not lossless)\n",
            "samples: 3000 (0m0.068s)\n") +
        bytes_line(bytes_b.size());
    EXPECT_EQ(r.err, expected);
    expect_decodes_to(bytes_a, 1, a);
    std::vector<int32_t> b16(b.size());
    for (size_t i = 0; i < b.size(); i++) b16[i] = (b[i] - 128) * 256;
    expect_decodes_to(bytes_b, 2, b16);
    for (const auto& p : {wav_a, wav_b, flac_a, flac_b}) std::remove(p.c_str());
}

TEST(Driver, QuietModePrintsNothing) {
    const auto tone = test::sine_wave(2, 100000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(test::WavShape{}, tone);
    const std::string flac = temp_path(".flac");
    for (const std::string& args : {"-q " + wav + " -o " + flac, wav + " -o " + flac + " -q"}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        expect_decodes_to(read_file(flac), 2, tone);
    }
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

TEST(Driver, DurationWithHours) {
    // 3 h 25 min 7.5 s at 8000 Hz, declared by the header only: the data
    // chunk is cut short, and the job encodes what is there.
    test::WavShape shape;
    shape.channels = 1;
    shape.sample_rate = 8000;
    shape.data_size = static_cast<int64_t>(8000) * (3 * 3600 + 25 * 60 + 7.5) * 2;
    const std::vector<int32_t> samples(1000, 5);
    const std::string wav = write_wav(shape, samples);
    const std::string flac = temp_path(".flac");
    const RunResult r = run(wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("samples: 98460000 (3h25m7.500s)\n"), std::string::npos) << r.err;
    const auto d = test::decode_flac_file(flac);
    EXPECT_TRUE(d.clean());
    EXPECT_EQ(d.total_samples, 1000u);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// A data chunk shorter than one frame: the count is unknown and nothing is
// encoded, which is no failure.
TEST(Driver, DataShorterThanOneFrame) {
    const std::string wav = write_wav(test::WavShape{}, {7});
    const std::string flac = temp_path(".flac");
    const RunResult r = run("-p 0 " + wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Signed 16-bit 44100 Hz stereo\nsamples: unknown\nblock size: 4608\n" +
                         bytes_line(test::header_length(0))),
              std::string::npos)
        << r.err;
    const auto d = test::decode_flac_file(flac);
    EXPECT_TRUE(d.clean());
    EXPECT_EQ(d.total_samples, 0u);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// Through pipes the output cannot be positioned: the header stays as
// built, with the declared sample count and no MD5. Into a file the MD5 is
// rewritten.
TEST(Driver, StandardInputAndOutput) {
    test::WavShape shape;
    const auto tone = test::sine_wave(2, 30000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(shape, tone);
    const std::string piped = temp_path(".flac");
    const std::string filed = temp_path(".flac");
    const std::string named = temp_path(".flac");
    RunResult r = run_shell("cat " + wav + " | TAVOL -q - -o - | cat >" + piped);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = run_shell("TAVOL -q - -o - <" + wav + " >" + filed);
    EXPECT_EQ(r.status, 0);
    r = run_shell("cat " + wav + " | TAVOL -q - -o " + named);
    EXPECT_EQ(r.status, 0);

    const auto p = read_file(piped);
    const auto f = read_file(filed);
    ASSERT_GT(p.size(), 42u);
    ASSERT_EQ(p.size(), f.size());
    EXPECT_EQ(f, read_file(named));
    const auto count = [](const std::vector<uint8_t>& h) {
        return static_cast<uint32_t>(h[22]) << 24 | h[23] << 16 | h[24] << 8 | h[25];
    };
    EXPECT_EQ(count(p), 30000u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 26, p.begin() + 42), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(count(f), 30000u);
    const auto d = test::decode_flac(f);
    EXPECT_TRUE(d.clean());
    EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
    EXPECT_NE(std::vector<uint8_t>(d.md5, d.md5 + 16), std::vector<uint8_t>(16, 0));
    // Apart from the MD5 the two streams are the same.
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 22, f.begin()));
    EXPECT_TRUE(std::equal(p.begin() + 42, p.end(), f.begin() + 42));
    expect_decodes_to(f, 2, tone);
    for (const auto& path : {wav, piped, filed, named}) std::remove(path.c_str());
}

// A WAV written to a pipe declares the largest data size, as its writer
// cannot know the length. Through a pipe the stream then declares its
// length unknown (0), not a count it will never hold; into a file the count
// is rewritten as always.
TEST(Driver, UnknownLengthWavThroughAPipe) {
    test::WavShape shape;
    const auto tone = test::sine_wave(2, 20000, 440.0, 44100, 8000.0);
    shape.data_size = 0xFFFFFFFF;
    const std::string wav = write_wav(shape, tone);
    const std::string piped = temp_path(".flac");
    const std::string filed = temp_path(".flac");
    RunResult r = run_shell("cat " + wav + " | TAVOL -q - -o - | cat >" + piped);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = run_shell("cat " + wav + " | TAVOL -q - -o " + filed);
    EXPECT_EQ(r.status, 0);
    const auto p = test::decode_flac(read_file(piped));
    EXPECT_TRUE(p.clean()) << p.state;
    EXPECT_EQ(p.total_samples, 0u);
    const auto f = test::decode_flac(read_file(filed));
    EXPECT_TRUE(f.clean()) << f.state;
    EXPECT_EQ(f.total_samples, 20000u);
    expect_decodes_to(read_file(piped), 2, tone);
    for (const auto& path : {wav, piped, filed}) std::remove(path.c_str());
}

// The report of a stream of unknown length says so instead of a count made
// from the placeholder size.
TEST(Driver, UnknownLengthIsReportedAsUnknown) {
    test::WavShape shape;
    shape.data_size = 0xFFFFFFFF;
    const auto tone = test::sine_wave(2, 5000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(shape, tone);
    const std::string flac = temp_path(".flac");
    const RunResult r = run("-p 0 " + wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(
                  input_report(wav, flac, "Signed 16-bit 44100 Hz stereo\n", "samples: unknown\n")),
              std::string::npos)
        << r.err;
    const auto d = test::decode_flac(read_file(flac));
    EXPECT_EQ(d.total_samples, 5000u);
    expect_decodes_to(read_file(flac), 2, tone);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// RF64 and BW64, the WAV forms for recordings past 4 GiB, are read with the
// sizes of their ds64 chunk, from a file and from a pipe.
TEST(Driver, Rf64AndBw64Files) {
    const auto tone = test::sine_wave(2, 20000, 440.0, 48000, 8000.0);
    std::vector<uint8_t> audio;
    for (const int32_t v : tone) test::put_le16(audio, static_cast<uint32_t>(v));
    for (const char* id : {"RF64", "BW64"}) {
        SCOPED_TRACE(id);
        const std::string wav = temp_path(".wav");
        ASSERT_TRUE(write_file(
            wav, test::make_rf64({test::WavChunk{"fmt ", test::fmt_body(1, 2, 48000, 4, 16)},
                                  test::WavChunk{"data", audio}},
                                 audio.size(), {}, id)));
        const std::string flac = temp_path(".flac");
        const std::string piped = temp_path(".flac");
        RunResult r = run("-p 0 " + wav + " -o " + flac);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("Signed 16-bit 48000 Hz stereo\nsamples: 20000 (0m0.416s)\n"),
                  std::string::npos)
            << r.err;
        r = run_shell("cat " + wav + " | TAVOL -q - -o - >" + piped);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto& path : {flac, piped}) {
            const auto bytes = read_file(path);
            EXPECT_EQ(test::decode_flac(bytes).total_samples, 20000u);
            expect_decodes_to(bytes, 2, tone);
        }
        for (const auto& path : {wav, flac, piped}) std::remove(path.c_str());
    }
}

// A WAV cut short (a download cut off, a recorder that lost power) is
// encoded as far as it goes, with a warning that names both counts, also in
// quiet mode. Into a file the header gets the true count; where it cannot
// be rewritten it would claim the declared one, so that is a failure.
TEST(Driver, WavCutShort) {
    test::WavShape shape;
    const auto tone = test::sine_wave(2, 30000, 440.0, 44100, 8000.0);
    shape.data_size = (30000 + 500) * 4 + 2;  // 500 frames and a half more than it holds
    const std::string wav = write_wav(shape, tone);
    const std::string flac = temp_path(".flac");
    const std::string warning =
        "WARNING! input file ended after 30000 of 30500 samples: " + wav + "\n";
    for (const std::string threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const test::RunSetup setup{.env = {"TAVOL_THREADS=" + threads}};
        RunResult r = test::run_tavol_shell("TAVOL " + wav + " -o " + flac, setup);
        EXPECT_EQ(r.status, 0);
        ASSERT_GT(r.err.size(), warning.size());
        EXPECT_EQ(r.err.substr(r.err.size() - warning.size()), warning);
        EXPECT_NE(r.err.find("samples: 30500 (0m0.691s)\n"), std::string::npos);
        const auto bytes = read_file(flac);
        const auto d = test::decode_flac(bytes);
        EXPECT_EQ(d.total_samples, 30000u);
        EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
        expect_decodes_to(bytes, 2, tone);

        r = test::run_tavol_shell("TAVOL -q " + wav + " -o " + flac, setup);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, warning);
        EXPECT_EQ(read_file(flac), bytes);

        // Through a pipe: the message, status 1.
        const std::string status = temp_path(".status");
        r = test::run_tavol_shell("{ TAVOL -q " + wav + " -o -; echo $? >" + status +
                                      "; } | cat >/dev/null; exit $(cat " + status + ")",
                                  setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "error reading input file: " + wav + " ended after 30000 of 30500 samples\n");
        std::remove(status.c_str());
    }
    // A stream of unknown length declares nothing, and nothing is missing.
    shape.data_size = 0xFFFFFFFF;
    const std::string unknown = write_wav(shape, tone);
    const RunResult r = run_shell("cat " + unknown + " | TAVOL -q - -o - >/dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& path : {wav, flac, unknown}) std::remove(path.c_str());
}

// A stream of unknown length past 4 GiB, through a pipe, is encoded whole:
// the count and the MD5 in the header are those of every byte sent. The
// stream is made as it is sent, and its MD5 taken on the way.
TEST(Driver, UnknownLengthStreamPastFourGibibytes) {
#if !TAVOL_LONG_TESTS
    GTEST_SKIP() << "a long test: built in the plain Release build only";
#else
    constexpr uint64_t kBytes = (uint64_t{9} << 29) + 4 * 1000;  // 4.5 GiB and 1000 frames
    constexpr size_t kChunk = 1 << 20;
    const std::string flac = temp_path(".flac");
    const std::string digest_path = temp_path(".md5");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(feed[0]);
        test::WavShape shape;
        shape.data_size = 0xFFFFFFFF;
        std::vector<uint8_t> header = test::make_wav(shape, {});
        // A quiet, slowly changing signal, different in every chunk, so that
        // a chunk lost or sent twice changes the MD5.
        std::vector<uint8_t> chunk(kChunk);
        Md5Context md5;
        md5_begin(&md5);
        bool ok =
            write(feed[1], header.data(), header.size()) == static_cast<ssize_t>(header.size());
        for (uint64_t sent = 0; ok && sent < kBytes;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, kBytes - sent));
            const uint32_t k = static_cast<uint32_t>(sent / kChunk);
            for (size_t i = 0; i < n; i += 2) {
                const uint32_t v = ((static_cast<uint32_t>(i) * 7 + k * 13) >> 6) ^ (k & 3);
                chunk[i] = static_cast<uint8_t>(v & 0xFF);
                chunk[i + 1] = static_cast<uint8_t>((v >> 8) & 0x03);
            }
            md5_add_bytes(&md5, chunk.data(), static_cast<uint32_t>(n));
            for (size_t done = 0; ok && done < n;) {
                const ssize_t w = write(feed[1], chunk.data() + done, n - done);
                ok = w > 0;
                done += ok ? static_cast<size_t>(w) : 0;
            }
            sent += n;
        }
        close(feed[1]);
        uint8_t digest[16];
        md5_finish(digest, &md5);
        _exit(ok && write_file(digest_path, std::vector<uint8_t>(digest, digest + 16)) ? 0 : 1);
    }
    close(feed[1]);
    const RunResult r = test::run_tavol({"-0", "-p", "0", "-", "-o", flac},
                                        {.stdin_path = "/proc/self/fd/" + std::to_string(feed[0])});
    close(feed[0]);
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("samples: unknown\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("| bytes: "), std::string::npos);

    std::FILE* f = std::fopen(flac.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[42];
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    std::fclose(f);
    uint64_t total = head[21] & 0x0F;
    for (int i = 22; i < 26; i++) total = total << 8 | head[i];
    EXPECT_EQ(total, kBytes / 4);
    EXPECT_EQ(std::vector<uint8_t>(head + 26, head + 42), read_file(digest_path));
    std::remove(flac.c_str());
    std::remove(digest_path.c_str());
#endif
}

// Standard output may be a file that already holds bytes, or one opened for
// appending, where every write lands at the end whatever the position.
TEST(Driver, StandardOutputIntoAFileAlreadyWritten) {
    test::WavShape shape;
    const auto tone = test::sine_wave(2, 30000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(shape, tone);
    const std::string piped = temp_path(".flac");
    const std::string filed = temp_path(".flac");
    const std::string after = temp_path(".flac");
    const std::string appended = temp_path(".flac");
    ASSERT_EQ(run_shell("cat " + wav + " | TAVOL -q - -o - | cat >" + piped).status, 0);
    ASSERT_EQ(run_shell("TAVOL -q " + wav + " -o " + filed).status, 0);
    const auto p = read_file(piped);
    const auto f = read_file(filed);

    // The header is rewritten where this stream starts, not at byte 22 of
    // the file, and what the next command writes lands after the stream.
    RunResult r = run_shell("{ printf xyz; TAVOL -q - -o - <" + wav + "; printf end; } >" + after);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto a = read_file(after);
    ASSERT_GT(a.size(), 6u);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 3), "xyz");
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 3, a.end() - 3), f);
    EXPECT_EQ(std::string(a.end() - 3, a.end()), "end");

    // Appending cannot rewrite: the header stays as built, as on a pipe.
    ASSERT_TRUE(write_file(appended, {'x', 'y', 'z'}));
    r = run_shell("TAVOL -q - -o - <" + wav + " >>" + appended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    a = read_file(appended);
    ASSERT_GT(a.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 3, a.end()), p);
    expect_decodes_to(p, 2, tone);
    for (const auto& path : {wav, piped, filed, after, appended}) std::remove(path.c_str());
}

RunResult run_with_faults(const std::string& faults, const std::string& args) {
    return run_shell("TAVOL " + args, faults);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Temporary files of a job writing `path` still in its directory.
int leftover_temporaries(const std::string& path) {
    return test::leftover_temporaries(path);
}

// A disk that fails part way through the audio is a failed job, not a
// shorter song: the message, status 1, and no output: a new name is not
// made, an existing file keeps every byte, and no temporary file is left.
TEST(Driver, ReadErrorInsideTheDataIsAFailure) {
    const auto tone = test::sine_wave(2, 100000, 440.0, 44100, 8000.0);
    const std::string flac = temp_path(".flac");
    for (const test::WavLayout layout :
         {test::WavLayout::S16, test::WavLayout::S24, test::WavLayout::Float32}) {
        test::WavShape shape;
        shape.layout = layout;
        std::vector<int32_t> stored = tone;
        if (layout == test::WavLayout::S24)
            for (int32_t& v : stored) v *= 256;
        const std::string wav =
            layout == test::WavLayout::Float32 ? temp_path(".wav") : write_wav(shape, stored);
        if (layout == test::WavLayout::Float32) {
            std::vector<double> f(tone.begin(), tone.end());
            for (double& v : f) v /= 32768.0;
            ASSERT_TRUE(write_file(wav, test::make_wav_float(shape, f)));
        }
        const size_t wav_bytes = read_file(wav).size();
        const std::string faults = "INJECT_EIO_AFTER=" + std::to_string(wav_bytes / 3);
        for (const bool piped : {false, true}) {
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(std::string(piped ? "from a pipe" : "from a file") +
                             (existing ? ", over a file" : ", to a new name"));
                std::remove(flac.c_str());
                if (existing) {
                    ASSERT_TRUE(write_file(flac, {'o', 'l', 'd'}));
                }
                const RunResult r =
                    piped ? run_shell("cat " + wav + " | TAVOL -q - -o " + flac, faults)
                          : run_shell("TAVOL -q " + wav + " -o " + flac, faults);
                EXPECT_EQ(r.status, 1);
                const std::string name = piped ? "-" : wav;
                EXPECT_EQ(r.err, "error reading input file: " + name + "\n");
                if (existing)
                    EXPECT_EQ(read_file(flac), (std::vector<uint8_t>{'o', 'l', 'd'}));
                else
                    EXPECT_FALSE(exists(flac));
                EXPECT_EQ(leftover_temporaries(flac), 0);
            }
        }
        // The same file read whole: the end of the file is no failure.
        const RunResult whole = run_with_faults("INJECT_EIO_AFTER=" + std::to_string(wav_bytes),
                                                "-q " + wav + " -o " + flac);
        EXPECT_EQ(whole.status, 0);
        EXPECT_EQ(whole.err, "");
        EXPECT_EQ(test::decode_flac_file(flac).total_samples, 100000u);
        std::remove(wav.c_str());
    }
    std::remove(flac.c_str());
}

// Every way a job can fail before it has encoded anything: an existing
// output keeps its bytes, a missing one is not created, and what is printed
// does not depend on which of the two it was.
TEST(Driver, EarlyFailuresLeaveTheOutputAsItWas) {
    const std::string garbage = temp_path(".wav");
    ASSERT_TRUE(write_file(garbage, {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'X'}));
    const auto tone = test::sine_wave(2, 5000, 440.0, 44100, 8000.0);
    const std::string good = write_wav(test::WavShape{}, tone);
    test::WavShape twelve;
    twelve.bits_per_sample = 12;
    const std::string twelve_bit = write_wav(twelve, std::vector<int32_t>(2 * 1000, 16));
    test::WavShape alaw;
    alaw.layout = test::WavLayout::U8;
    alaw.format_tag = 6;
    const std::string a_law = write_wav(alaw, std::vector<int32_t>(2 * 1000, 0xD5));
    const std::string out = temp_path(".flac");
    const std::string read_error = "error reading input file: ";
    struct Case {
        std::string faults;
        std::string args;
        std::string err_tail;  // what standard error ends with
    };
    const Case cases[] = {
        {"", garbage, kBanner + "invalid input file: " + garbage + "\n"},
        {"", "-18 " + good, kBanner},
        {"", "-b 15 " + good, kBanner + "Error: invalid encoding parameters.\n"},
        {"", "-l 33 " + good, kBanner + "Error: invalid encoding parameters.\n"},
        {"", "-w 24 " + good, kBanner + "Error: invalid encoding parameters.\n"},
        {"", "-w 8 " + good, kBanner + "Error: invalid encoding parameters.\n"},
        {"", twelve_bit, bytes_line(test::header_length()) + read_error + twelve_bit + "\n"},
        {"", a_law, bytes_line(test::header_length()) + read_error + a_law + "\n"},
        // The stream header's buffer, then the driver's block buffers.
        {"INJECT_NOMEM_ABOVE=500000", "-p 1000000 " + good,
         kBanner + "Error initializing encoder.\n"},
        {"INJECT_NOMEM_ABOVE=10000", good, "\nError initializing encoder.\n"},
        // The first read of the audio fails: the header alone was read.
        {"INJECT_EIO_AFTER=44", good, bytes_line(test::header_length()) + read_error + good + "\n"},
    };
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults + " " + c.args);
        std::remove(out.c_str());
        const RunResult fresh = run_with_faults(c.faults, c.args + " -o " + out);
        EXPECT_EQ(fresh.status, 1);
        ASSERT_GE(fresh.err.size(), c.err_tail.size());
        EXPECT_EQ(fresh.err.substr(fresh.err.size() - c.err_tail.size()), c.err_tail);
        EXPECT_FALSE(exists(out));

        ASSERT_TRUE(write_file(out, precious));
        const RunResult kept = run_with_faults(c.faults, c.args + " -o " + out);
        EXPECT_EQ(kept.status, 1);
        EXPECT_EQ(kept.err, fresh.err);
        EXPECT_EQ(read_file(out), precious);

        // Standard output is never emptied, and gets no header of a stream
        // that never started.
        const RunResult piped = run_with_faults(c.faults, c.args + " -o - | cat");
        EXPECT_EQ(piped.err.substr(piped.err.size() - c.err_tail.size()), c.err_tail);
        EXPECT_EQ(piped.out, "");
        ASSERT_TRUE(write_file(out, precious));
        const RunResult appended = run_with_faults(c.faults, c.args + " -o - >>" + out);
        EXPECT_EQ(appended.status, 1);
        EXPECT_EQ(read_file(out), precious);
    }
    std::remove(out.c_str());

    // The output cannot be opened: the message comes right after the banner.
    RunResult r = run(good + " -o /nonexistent-dir/x.flac");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kBanner + "error opening output file: /nonexistent-dir/x.flac\n");
    const std::string missing = temp_path(".wav");
    r = run(missing + " -o " + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kBanner + "error opening input file: " + missing + "\n");
    EXPECT_FALSE(exists(out));

    // A failing job ends the run: the later job is not started.
    const std::string later = good.substr(0, good.size() - 4) + ".flac";
    r = run(garbage + " " + good);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(later));
    for (const auto& p : {garbage, good, twelve_bit, a_law, out}) std::remove(p.c_str());
}

// An existing output, longer than the new stream, is replaced whole once
// the job starts, also when the input holds no whole frame.
TEST(Driver, ALongerExistingOutputIsReplacedWhole) {
    const auto tone = test::sine_wave(2, 3000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(test::WavShape{}, tone);
    const std::string empty = write_wav(test::WavShape{}, {7});  // less than a frame
    const std::string flac = temp_path(".flac");
    const std::vector<uint8_t> old(200000, 0x5A);
    ASSERT_TRUE(write_file(flac, old));
    RunResult r = run("-q " + wav + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    const auto bytes = read_file(flac);
    ASSERT_LT(bytes.size(), old.size());
    expect_decodes_to(bytes, 2, tone);

    ASSERT_TRUE(write_file(flac, old));
    r = run("-q -p 0 " + empty + " -o " + flac);
    EXPECT_EQ(r.status, 0);
    const auto d = test::decode_flac_file(flac);
    EXPECT_TRUE(d.clean()) << d.state;
    EXPECT_EQ(d.total_samples, 0u);
    EXPECT_LT(read_file(flac).size(), 100u);
    for (const auto& p : {wav, empty, flac}) std::remove(p.c_str());
}

// An output named through a link to a file that does not exist yet is made
// where the link points.
TEST(Driver, OutputThroughALinkToAMissingFile) {
    const auto tone = test::sine_wave(2, 3000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(test::WavShape{}, tone);
    const std::string target = temp_path(".flac");
    const std::string link = temp_path(".flac");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const RunResult r = run("-q " + wav + " -o " + link);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_decodes_to(read_file(target), 2, tone);
    for (const auto& p : {wav, target, link}) std::remove(p.c_str());
}

// 12-bit samples have no conversion: everything is reported as for any
// input, then the read failure; no output file is left.
// The file of `samples` (interleaved, at their own width) in `shape`, with
// -w 0 on 1 and on several threads: the same bytes either way, and libFLAC
// decodes every sample at the input's width, with the MD5 checked.
void expect_kept_width(const test::WavShape& shape, const std::vector<int32_t>& stored,
                       const std::vector<int32_t>& samples, int width,
                       const std::string& level = "-5") {
    const std::string wav = write_wav(shape, stored);
    const std::string flac = temp_path(".flac");
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const RunResult r =
            test::run_tavol_shell("TAVOL -q -w 0 " + level + " " + wav + " -o " + flac,
                                  {.env = {std::string("TAVOL_THREADS=") + threads}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = read_file(flac);
        if (first.empty()) first = bytes;
        EXPECT_EQ(bytes, first);
    }
    const auto d = test::decode_flac(first);
    EXPECT_EQ(d.bits_per_sample, static_cast<uint32_t>(width));
    expect_decodes_to(first, shape.channels, samples);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

// Loud sines and noise at `bits` bits, interleaved.
std::vector<int32_t> wide_signal(int bits, int channels, size_t frames) {
    std::vector<int32_t> out;
    const double full = static_cast<double>((int64_t{1} << (bits - 1)) - 1);
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            noise = noise * 1664525u + 1013904223u;
            const double x = 0.6 * std::sin(0.0031 * static_cast<double>(i) * (c + 1)) +
                             0.002 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
            out.push_back(static_cast<int32_t>(x * full));
        }
    return out;
}

TEST(Driver, KeepsTheInputWidthOfEveryIntegerLayout) {
    const size_t frames = 40000;
    struct Case {
        test::WavLayout layout;
        int width;
    };
    for (const Case& c : {Case{test::WavLayout::S24, 24}, Case{test::WavLayout::S32, 32}}) {
        test::WavShape shape;
        shape.layout = c.layout;
        const std::vector<int32_t> x = wide_signal(c.width, 2, frames);
        expect_kept_width(shape, x, x, c.width);
    }
    // 8-bit unsigned: stored as 0 to 255.
    test::WavShape u8;
    u8.layout = test::WavLayout::U8;
    u8.channels = 1;
    const std::vector<int32_t> x8 = wide_signal(8, 1, frames);
    std::vector<int32_t> stored8;
    for (const int32_t v : x8) stored8.push_back(v + 128);
    expect_kept_width(u8, stored8, x8, 8, "-8");
    // 12 and 20 valid bits at the top of 16- and 24-bit containers.
    for (const int valid : {12, 20}) {
        test::WavShape shape;
        shape.layout = valid == 12 ? test::WavLayout::S16 : test::WavLayout::S24;
        shape.extensible = true;
        shape.valid_bits = valid;
        shape.channels = 3;
        const std::vector<int32_t> x = wide_signal(valid, 3, frames);
        std::vector<int32_t> stored;
        for (const int32_t v : x) stored.push_back(v * 16);
        expect_kept_width(shape, stored, x, valid, "-99");
    }
}

// A 16-bit file gives the same bytes and the same report with -w 0, and a
// float file becomes 24-bit with its own warning.
TEST(Driver, KeptWidthOfSixteenBitAndFloatInput) {
    const auto tone = test::sine_wave(2, 20000, 440.0, 44100, 8000.0);
    const std::string wav = write_wav(test::WavShape{}, tone);
    const std::string flac = temp_path(".flac");
    const RunResult plain = run(wav + " -o " + flac);
    const std::vector<uint8_t> plain_bytes = read_file(flac);
    const RunResult kept = run("-w 0 " + wav + " -o " + flac);
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.err, plain.err);
    EXPECT_EQ(read_file(flac), plain_bytes);
    const RunResult sixteen = run("-w 16 " + wav + " -o " + flac);
    EXPECT_EQ(sixteen.err, plain.err);
    EXPECT_EQ(read_file(flac), plain_bytes);

    test::WavShape shape;
    shape.layout = test::WavLayout::Float32;
    std::vector<double> values;
    for (int i = 0; i < 2 * 5000; i++) values.push_back(0.5 * std::sin(0.01 * i));
    const std::string float_wav = temp_path(".wav");
    ASSERT_TRUE(write_file(float_wav, test::make_wav_float(shape, values)));
    const RunResult f = run("-w 0 " + float_wav + " -o " + flac);
    EXPECT_EQ(f.status, 0);
    EXPECT_NE(f.err.find("Floating-point 32-bit 44100 Hz stereo\n"
                         "WARNING! converting to 24-bit (not lossless)\nsamples: 5000"),
              std::string::npos)
        << f.err;
    const auto d = test::decode_flac(read_file(flac));
    EXPECT_TRUE(d.clean());
    EXPECT_EQ(d.bits_per_sample, 24u);
    ASSERT_EQ(d.samples.size(), 2u);
    for (size_t i = 0; i < 5000; i++) {
        const double x = static_cast<double>(static_cast<float>(values[2 * i]));
        ASSERT_EQ(d.samples[0][i], static_cast<int32_t>(x * 8388608.0)) << i;
    }
    std::remove(wav.c_str());
    std::remove(float_wav.c_str());
    std::remove(flac.c_str());
}

TEST(Driver, TwelveBitInputIsAReadFailure) {
    test::WavShape shape;
    shape.bits_per_sample = 12;
    const std::string wav = write_wav(shape, std::vector<int32_t>(2 * 1000, 16));
    const std::string flac = temp_path(".flac");
    const RunResult r = run(wav + " -o " + flac);
    EXPECT_EQ(r.status, 1);
    const std::string expected =
        kBanner +
        "block time: 105ms\n"
        "variable block size: none\n"
        "prediction type: levinson-durbin\n"
        "prediction order: 1,8\n"
        "partition order: 0,6\n"
        "order method: estimate\n"
        "stereo method: mid-side\n"
        "header padding: 4096\n" +
        input_report(
            wav, flac,
            "Signed 12-bit 44100 Hz stereo\nWARNING! converting to 16-bit (not lossless)\n",
            "samples: 1000 (0m0.022s)\n") +
        "block size: 4608\n" + bytes_line(test::header_length()) +
        "error reading input file: " + wav + "\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_FALSE(exists(flac));
    std::remove(wav.c_str());
}

TEST(Driver, WriteErrorsAreErrors) {
    const std::string wav =
        write_wav(test::WavShape{}, test::sine_wave(2, 200000, 440.0, 44100, 8000.0));
    RunResult r = run("-q " + wav + " -o /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing output file: /dev/full\n");
    r = run_shell("TAVOL -q " + wav + " -o - >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing output file: -\n");
    // A small file fails only when the buffered bytes are flushed at the end.
    const std::string small =
        write_wav(test::WavShape{}, test::sine_wave(2, 100, 440.0, 44100, 8000.0));
    r = run("-q -p 0 " + small + " -o /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error writing output file: /dev/full\n");
    std::remove(wav.c_str());
    std::remove(small.c_str());
}

// An output that is the input under another name is refused before it is
// opened, so the input stays whole.
TEST(Driver, RefusesToWriteOverTheInput) {
    const std::string dir = temp_path("_dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string wav = dir + "/a.wav";
    const auto bytes =
        test::make_wav(test::WavShape{}, test::sine_wave(2, 5000, 440.0, 44100, 8000.0));
    ASSERT_TRUE(write_file(wav, bytes));
    const std::string hard = dir + "/hard.flac";
    const std::string soft = dir + "/soft.flac";
    ASSERT_EQ(link(wav.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(wav.c_str(), soft.c_str()), 0);
    for (const std::string& out : {dir + "/./a.wav", dir + "//a.wav", hard, soft}) {
        SCOPED_TRACE(out);
        const RunResult r = run(wav + " -o " + out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kBanner + "output filename cannot match input filename\n");
        EXPECT_EQ(read_file(wav), bytes);
    }
    // Standard input redirected from the file named as the output.
    for (const std::string& out : {wav, hard}) {
        SCOPED_TRACE(out);
        const RunResult r = run_shell("TAVOL - -o " + out + " <" + wav);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kBanner + "output filename cannot match input filename\n");
        EXPECT_EQ(read_file(wav), bytes);
    }
    for (const auto& p : {hard, soft, wav}) std::remove(p.c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace tavol
