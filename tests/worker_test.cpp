// Blocks encoded by workers, in any order and on several threads, give the
// bytes and the MD5 that encoding them one after another gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/stream_encoder.h"
#include "support/wav_writer.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {
namespace {

using test::Encoder;
using test::to16;

struct WorkerCase {
    int channels;
    int block_size;
    int variable;
    int level;
    int frames;  // per channel; the last block is what is left
};

// What the two ways of encoding are compared by. The bytes are the frames alone, without the
// stream header, since by_workers gathers nothing but frames.
struct Stream {
    std::vector<uint8_t> bytes;
    uint8_t md5[16];
};

// A mixture that changes character along the stream, so that the variable
// block search splits some blocks and not others.
std::vector<int16_t> test_signal(int channels, int frames) {
    auto s = to16(test::sine_wave(channels, frames, 441.0, 44100, 12000.0));
    const auto noise = test::white_noise(channels, frames, 7, 3000);
    for (size_t i = 0; i < s.size(); i++) {
        // Samples are interleaved, so dividing by the channel count gives all channels of one
        // moment the same character. Frames 0 to 1499 are the plain tone, 1500 to 2999 the halved
        // tone with noise, 3000 to 4499 the tone again.
        const size_t frame = i / static_cast<size_t>(channels);
        if ((frame / 1500) % 3 == 1) s[i] = static_cast<int16_t>(s[i] / 2 + noise[i]);
    }
    return s;
}

Stream in_order(const WorkerCase& c, const std::vector<int16_t>& samples) {
    Encoder enc(c.channels, 44100, c.block_size, c.variable, c.level);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_GT(enc.header_length, 0);
    const auto encoded = test::encode_whole_stream(&enc.ctx, enc.header_length, samples.data(),
                                                   static_cast<size_t>(c.frames));
    EXPECT_TRUE(encoded.complete);
    Stream out;
    out.bytes = test::frames_of(encoded);
    std::memcpy(out.md5, encoded.md5, 16);
    return out;
}

// Three workers on three threads, each taking every third block from the
// end backwards; the MD5 is fed in stream order on this thread meanwhile.
Stream by_workers(const WorkerCase& c, const std::vector<int16_t>& samples) {
    Encoder enc(c.channels, 44100, c.block_size, c.variable, c.level);
    EXPECT_GT(enc.header_length, 0);
    // Rounded up so that a short last block counts: 20 * 4608 + 11 frames make 21 blocks, the last
    // of 11 frames.
    const int blocks = (c.frames + c.block_size - 1) / c.block_size;
    // Both vectors get their full size before a thread starts. Each block index belongs to one
    // worker, so the threads write to different elements and need no lock.
    std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(blocks));
    // A block that no worker encodes keeps 0 and fails the check after the join.
    std::vector<int> results(static_cast<size_t>(blocks), 0);
    constexpr int kWorkers = 3;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; w++) {
        // The worker's number is captured by value because the loop goes on changing it; what is
        // captured by reference outlives the threads, which are joined below.
        threads.emplace_back([&, w] {
            std::unique_ptr<EncoderWorker, void (*)(EncoderWorker*)> worker(
                encoder_worker_new(&enc.ctx), encoder_worker_free);
            if (!worker) return;
            // With 21 blocks, worker 0 takes 20, 17, down to 2, worker 1 takes 19 down to 1, and
            // worker 2 takes 18 down to 0.
            for (int b = blocks - 1 - w; b >= 0; b -= kWorkers) {
                const int first = b * c.block_size;
                const int n = std::min(c.block_size, c.frames - first);
                auto& out = frames[static_cast<size_t>(b)];
                out.assign(static_cast<size_t>(enc.ctx.max_frame_size), 0);
                // The block's index is passed in, as the order of the calls says nothing about its
                // place in the stream.
                results[static_cast<size_t>(b)] =
                    encode_block_at(&enc.ctx, worker.get(), out.data(),
                                    samples.data() + static_cast<size_t>(first) * c.channels, n,
                                    static_cast<uint32_t>(b));
            }
        });
    }
    for (int done = 0; done < c.frames; done += c.block_size)
        encoder_add_audio(&enc.ctx, samples.data() + static_cast<size_t>(done) * c.channels,
                          std::min(c.block_size, c.frames - done));
    // The results, the frames and the closing of the context below all need the workers to have
    // finished.
    for (auto& t : threads) t.join();

    Stream out;
    for (int b = 0; b < blocks; b++) {
        const int r = results[static_cast<size_t>(b)];
        EXPECT_GT(r, 0) << "block " << b;
        // A result that isn't positive is no length to copy by.
        if (r <= 0) break;
        const auto& f = frames[static_cast<size_t>(b)];
        out.bytes.insert(out.bytes.end(), f.begin(), f.begin() + r);
    }
    encoder_close(&enc.ctx);
    // The digest is read after encoder_close, once all the audio has been added.
    std::memcpy(out.md5, enc.ctx.md5_digest, 16);
    return out;
}

class Workers : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(Workers, GiveTheBytesOfOneEncoderInOrder) {
    const WorkerCase c = GetParam();
    const auto samples = test_signal(c.channels, c.frames);
    const Stream a = in_order(c, samples);
    const Stream b = by_workers(c, samples);
    // Two empty streams would compare equal and prove nothing.
    ASSERT_FALSE(a.bytes.empty());
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(std::memcmp(a.md5, b.md5, 16), 0);
}

// Fixed and searched blocks; a last block of a few samples, one that the
// search takes (a multiple of 8) and one it cannot; 1 to 8 channels.
INSTANTIATE_TEST_SUITE_P(Streams, Workers,
                         ::testing::Values(WorkerCase{2, 4608, 0, 5, 20 * 4608 + 11},
                                           WorkerCase{1, 1152, 0, 0, 30 * 1152 + 1},
                                           WorkerCase{6, 4096, 0, 8, 9 * 4096 + 1000},
                                           WorkerCase{2, 4608, 1, 5, 12 * 4608 + 1024},
                                           WorkerCase{2, 4608, 2, 8, 12 * 4608 + 100},
                                           WorkerCase{8, 2048, 2, 12, 10 * 2048 + 13},
                                           WorkerCase{2, 8192, 2, 99, 7 * 8192 + 4000}),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) {
                             const WorkerCase& c = info.param;
                             // Gives names such as ch2_b4608_v0_l5. The frame count is left out,
                             // so cases that differ in it alone would get the same name, which the
                             // test library rejects.
                             return "ch" + std::to_string(c.channels) + "_b" +
                                    std::to_string(c.block_size) + "_v" +
                                    std::to_string(c.variable) + "_l" + std::to_string(c.level);
                         });

TEST(Workers, RefuseBlocksLongerThanTheStreamsAndClosedContexts) {
    Encoder enc(2, 44100, 1152);
    ASSERT_GT(enc.header_length, 0);
    // Declared after the encoder, so the worker is freed before it.
    std::unique_ptr<EncoderWorker, void (*)(EncoderWorker*)> worker(encoder_worker_new(&enc.ctx),
                                                                    encoder_worker_free);
    ASSERT_NE(worker, nullptr);
    // 2000 frames for two channels, so the input does hold the 1153 frames of the refused call.
    const std::vector<int16_t> s(2 * 2000, 0);
    std::vector<uint8_t> out(static_cast<size_t>(enc.ctx.max_frame_size));
    EXPECT_EQ(encode_block_at(&enc.ctx, worker.get(), out.data(), s.data(), 1153, 0), -1);
    EXPECT_EQ(encode_block_at(&enc.ctx, worker.get(), out.data(), s.data(), 0, 0), -1);
    // The full block length is accepted, by the same worker that has just refused two calls.
    EXPECT_GT(encode_block_at(&enc.ctx, worker.get(), out.data(), s.data(), 1152, 0), 0);
    EncoderContext closed{};
    EXPECT_EQ(encoder_worker_new(&closed), nullptr);
}

}  // namespace
}  // namespace tavol
