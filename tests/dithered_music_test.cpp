// Real music made 24-bit with dither, as a studio master has it: a 16-bit
// excerpt (tests/fixtures/README) decoded by libFLAC, widened with seeded
// triangular dither in the low 8 bits, encoded by the tavol executable with
// -w 0 at several levels and thread counts, and decoded by libFLAC again:
// every sample and the MD5 must come back, and the thread count must change
// no byte. The excerpt runs from a near-silent passage, where the dither
// is most of the signal, into a loud one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/flac_oracle.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

constexpr int kRate = 48000;

// The excerpt at 24 bits, interleaved: each sample times 256 plus the sum
// of two uniform values of 0 to 255, less 255, kept within 24 bits, as the
// benchmark makes its 24-bit class.
std::vector<int32_t> dithered_excerpt(const test::DecodedStream& d) {
    uint32_t noise = 0x2545F491u;
    const auto next = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<int32_t>(noise & 255);
    };
    std::vector<int32_t> out;
    const size_t frames = d.samples[0].size();
    for (size_t i = 0; i < frames; i++) {
        for (const std::vector<int32_t>& channel : d.samples) {
            const int32_t v = channel[i] * 256 + next() + next() - 255;
            out.push_back(std::clamp(v, -8388608, 8388607));
        }
    }
    return out;
}

struct MusicCase {
    const char* level;
};

TEST(DitheredMusic, RoundTripsThroughLibFlacAtEveryLevelAndThreadCount) {
    const test::DecodedStream source =
        test::decode_flac_file(TAVOL_SOURCE_DIR "/tests/fixtures/awakening-excerpt.flac");
    ASSERT_TRUE(source.clean()) << source.state;
    ASSERT_EQ(source.bits_per_sample, 16u);
    ASSERT_EQ(source.channels, 2u);
    ASSERT_EQ(source.sample_rate, static_cast<uint32_t>(kRate));
    const std::vector<int32_t> samples = dithered_excerpt(source);
    const size_t frames = samples.size() / 2;

    const std::string wav = test::temp_path(".wav");
    const std::string flac = test::temp_path(".flac");
    test::WavShape shape;
    shape.layout = test::WavLayout::S24;
    shape.sample_rate = kRate;
    ASSERT_TRUE(test::write_file(wav, test::make_wav(shape, samples)));

    const MusicCase cases[] = {{"-0"}, {"-3"}, {"-5"}, {"-8"}, {"-12"}, {"-99"}};
    for (const MusicCase& c : cases) {
        std::vector<uint8_t> one_thread;
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(testing::Message() << c.level << " -j " << threads);
            const test::TavolRun run =
                test::run_tavol({"-q", "-w", "0", c.level, "-j", threads, wav, "-o", flac});
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<uint8_t> bytes = test::read_file(flac);
            if (one_thread.empty()) {
                one_thread = bytes;
            } else {
                ASSERT_EQ(bytes, one_thread) << "the thread count changed the file";
                continue;
            }
            const test::DecodedStream d = test::decode_flac(bytes);
            ASSERT_TRUE(d.clean()) << d.state << (d.errors.empty() ? "" : " " + d.errors[0]);
            EXPECT_EQ(d.bits_per_sample, 24u);
            EXPECT_EQ(d.total_samples, frames);
            EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
            ASSERT_EQ(d.samples.size(), 2u);
            for (size_t ch = 0; ch < 2; ch++) {
                ASSERT_EQ(d.samples[ch].size(), frames);
                for (size_t i = 0; i < frames; i++)
                    ASSERT_EQ(d.samples[ch][i], samples[2 * i + ch])
                        << "channel " << ch << ", sample " << i;
            }
        }
    }
    std::remove(wav.c_str());
    std::remove(flac.c_str());
}

}  // namespace
}  // namespace tavol
