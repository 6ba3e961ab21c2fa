// The stream encoder: fed in pieces of any size on any thread count it
// writes the file the command line writes; its failures come back as codes.
#include "tavol/stream_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "stream/stream_encoder_internal.h"
#include "support/flac_oracle.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"
#include "tavol/params.h"

namespace tavol {
namespace {

// An output in memory that can seek, or not, and that fails its write
// number `fail_at` (counted from 0, the header's first write included) when
// that is not negative.
struct MemoryOutput {
    std::vector<uint8_t> bytes;
    // Where the next write lands. A seek moves it back, so a rewritten header replaces bytes
    // instead of being appended.
    size_t position = 0;
    bool seekable = true;
    int fail_at = -1;
    int writes = 0;
    int writes_after_failure = 0;
    // Stays set once a write has failed, so the output refuses every later write too.
    bool failed = false;
    uint64_t samples = 0;  // as the write callback counted them

    // The callbacks carry a bare pointer to this object, so it must stay at its address and
    // outlive the encoder that uses them.
    StreamCallbacks callbacks() {
        StreamCallbacks cb{};
        cb.user = this;
        cb.write = [](void* user, const uint8_t* data, size_t size, uint32_t samples) {
            MemoryOutput* o = static_cast<MemoryOutput*>(user);
            // Tested before the next line can set the flag, so the failing write itself is not
            // counted, only those that follow it.
            if (o->failed) o->writes_after_failure++;
            // The index is compared before it is advanced, so `fail_at` 0 fails the first write;
            // -1 matches none.
            if (o->writes++ == o->fail_at) o->failed = true;
            if (o->failed) return false;
            // Grows only when the write runs past the end. Rewriting the header at offset 0 thus
            // leaves the frames behind it alone.
            if (o->position + size > o->bytes.size()) o->bytes.resize(o->position + size);
            std::memcpy(o->bytes.data() + o->position, data, size);
            o->position += size;
            o->samples += samples;
            return true;
        };
        cb.seek = [](void* user, uint64_t offset) {
            MemoryOutput* o = static_cast<MemoryOutput*>(user);
            // An offset equal to the size is accepted, as it only means appending; one beyond it
            // would leave a gap.
            if (!o->seekable || offset > o->bytes.size()) return false;
            o->position = static_cast<size_t>(offset);
            return true;
        };
        return cb;
    }
};

// One encoding choice told twice: as options for the command line and as fields for `config_of`.
// The two halves must agree, or the byte comparison compares different encodings.
struct Setting {
    const char* name;
    std::vector<std::string> options;  // for the command line
    int level;
    // A negative value keeps what the preset chose.
    int variable;
    int channels;
};

StreamConfig config_of(const Setting& s, uint64_t frames, int threads) {
    StreamConfig config;
    config.channels = s.channels;
    config.sample_rate = 44100;
    config.total_samples = frames;
    config.params.compression_level = s.level;
    apply_preset(&config.params);
    // Set after the preset, so that the preset cannot replace it.
    if (s.variable >= 0) config.params.variable_block_size = s.variable;
    config.threads = threads;
    return config;
}

// Returns interleaved samples. Callers narrow them to `int16_t`, so tone plus noise has to stay
// within 16 bits for both forms to hold the same values.
std::vector<int32_t> signal(int channels, int frames) {
    const auto tone = test::sine_wave(channels, frames, 440.0, 44100, 9000.0);
    const auto noise = test::white_noise(channels, frames, 5, 400);
    std::vector<int32_t> v(tone.size());
    for (size_t i = 0; i < v.size(); i++) v[i] = tone[i] + noise[i];
    return v;
}

// What `tavol -q OPTIONS` writes for these samples.
std::vector<uint8_t> command_line_output(const Setting& s, const std::vector<int32_t>& samples) {
    test::WavShape shape;
    shape.channels = s.channels;
    const std::string wav = test::temp_path(".wav");
    const std::string flac = test::temp_path(".flac");
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded and
    // the run goes on; the caller checks that the result is not empty.
    EXPECT_TRUE(test::write_file(wav, test::make_wav(shape, samples)));
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), s.options.begin(), s.options.end());
    args.insert(args.end(), {wav, "-o", flac});
    // One thread for the reference, so every thread count tried later is held against the same
    // single-threaded file.
    const test::TavolRun r = test::run_tavol(args, {.env = {"TAVOL_THREADS=1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> bytes = test::read_file(flac);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
    return bytes;
}

// Feeds the samples in pieces of `piece` frames (the last one shorter).
std::vector<uint8_t> encode_in_pieces(const StreamConfig& config,
                                      const std::vector<int16_t>& samples, size_t piece,
                                      bool wide = false) {
    MemoryOutput out;
    StreamEncoder* enc = nullptr;
    EXPECT_EQ(stream_encoder_new(&config, out.callbacks(), &enc), STREAM_OK);
    // The EXPECT above does not stop the function. An empty result then also fails the caller's
    // comparison.
    if (!enc) return {};
    const size_t channels = static_cast<size_t>(config.channels);
    const size_t frames = samples.size() / channels;
    const std::vector<int32_t> samples32(samples.begin(), samples.end());
    // `at` and `piece` count frames, while the buffers are interleaved, hence the factor
    // `channels` in the offsets. `piece` must not be 0, or the loop would not advance. For 23117
    // frames in pieces of 1000 there are 23 full calls and one of 117.
    for (size_t at = 0; at < frames; at += piece) {
        const size_t n = std::min(piece, frames - at);
        const StreamError e =
            wide ? stream_encoder_process_int32(enc, samples32.data() + at * channels, n)
                 : stream_encoder_process(enc, samples.data() + at * channels, n);
        EXPECT_EQ(e, STREAM_OK);
    }
    // Finishing comes before the checks below: only then have all frames reached the output and
    // the header been written again.
    EXPECT_EQ(stream_encoder_finish(enc), STREAM_OK);
    EXPECT_TRUE(stream_encoder_header_rewritten(enc));
    EXPECT_EQ(stream_encoder_samples(enc), frames);
    // The counts handed to the write callback add up to the frames fed, so the header writes must
    // contribute none.
    EXPECT_EQ(out.samples, frames);
    stream_encoder_free(enc);
    return out.bytes;
}

// The first entry, plain stereo at level 5, also serves the tests below that need just one
// ordinary configuration.
const Setting kSettings[] = {
    {"level 5", {"-5"}, 5, -1, 2},
    {"level 8, variable blocks", {"-8", "-v", "2"}, 8, 2, 2},
    {"level 0, six channels", {"-0"}, 0, -1, 6},
    {"level 3, mono, variable blocks by measure", {"-3", "-v", "1"}, 3, 1, 1},
};

TEST(StreamEncoder, AnyPiecesOnAnyThreadCountGiveTheCommandLinesFile) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.name);
        // 23117 frames: five times 4608 and a tail of 77, so the stream ends in a short block. The
        // piece sizes below fall just under, on and just over 4608, so calls end before, at and
        // after a block's edge.
        const int frames = 5 * 4608 + 77;
        const std::vector<int32_t> samples = signal(s.channels, frames);
        const std::vector<int16_t> pcm(samples.begin(), samples.end());
        const std::vector<uint8_t> expected = command_line_output(s, samples);
        ASSERT_FALSE(expected.empty());
        const test::DecodedStream d = test::decode_flac(expected);
        // The reference is decoded first; matching a broken file would prove nothing.
        ASSERT_TRUE(d.clean()) << d.state;
        for (const size_t piece :
             {size_t{1}, size_t{7}, size_t{1000}, size_t{4607}, size_t{4608}, size_t{4609},
              size_t{3 * 4608 + 5}, static_cast<size_t>(frames)}) {
            for (const int threads : {1, 2, 3, 9}) {
                // One sample at a time is slow enough on one thread count.
                if (piece == 1 && threads != 3) continue;
                SCOPED_TRACE(testing::Message()
                             << "pieces of " << piece << ", " << threads << " threads");
                const StreamConfig config = config_of(s, static_cast<uint64_t>(frames), threads);
                EXPECT_TRUE(encode_in_pieces(config, pcm, piece) == expected);
            }
        }
    }
}

// The 32-bit entry takes the same samples to the same bytes, and refuses a
// sample beyond the width without taking any of the call's.
TEST(StreamEncoder, ThirtyTwoBitSamplesAtTheStreamsWidth) {
    const Setting& s = kSettings[0];
    const std::vector<int32_t> samples = signal(2, 10000);
    const std::vector<int16_t> pcm(samples.begin(), samples.end());
    const StreamConfig config = config_of(s, 10000, 2);
    // Here the 16-bit entry supplies the reference, so any difference lies between the two
    // entries.
    const std::vector<uint8_t> expected = encode_in_pieces(config, pcm, 999);
    EXPECT_TRUE(encode_in_pieces(config, pcm, 999, true) == expected);

    MemoryOutput out;
    StreamEncoder* enc = nullptr;
    ASSERT_EQ(stream_encoder_new(&config, out.callbacks(), &enc), STREAM_OK);
    // Twenty values are ten stereo frames.
    std::vector<int32_t> bad(samples.begin(), samples.begin() + 20);
    // The nearest values outside the 16-bit range on either side.
    for (const int32_t v : {32768, -32769}) {
        // Index 13 is the second channel of frame 6, so six good frames stand before it. An
        // encoder that took samples while checking them would already have kept those.
        bad[13] = v;
        EXPECT_EQ(stream_encoder_process_int32(enc, bad.data(), 10), STREAM_SAMPLE_OUT_OF_RANGE);
    }
    // Nothing of the refused calls was taken, and the stream goes on.
    EXPECT_EQ(stream_encoder_process_int32(enc, samples.data(), 10000), STREAM_OK);
    EXPECT_EQ(stream_encoder_finish(enc), STREAM_OK);
    stream_encoder_free(enc);
    // Frames kept from a refused call would shift the audio and change the MD5, so equal bytes
    // show that both calls left no trace.
    EXPECT_TRUE(out.bytes == expected);
}

// A stream wider than 16 bits takes its samples in 32 bits, in pieces of
// any size on any thread count, and gives the file `tavol -w 0` writes for
// the same 24-bit WAV.
TEST(StreamEncoder, WiderStreamsGiveTheCommandLinesFile) {
    // 13835 frames: in pieces of 5 that makes 2767 calls, in pieces of 4608 three full calls and
    // one of 11.
    const int frames = 3 * 4608 + 11;
    const std::vector<int32_t> samples =
        test::widen_to_layout(test::WavLayout::S24, signal(2, frames));
    test::WavShape shape;
    shape.layout = test::WavLayout::S24;
    const std::string wav = test::temp_path(".wav");
    const std::string flac = test::temp_path(".flac");
    ASSERT_TRUE(test::write_file(wav, test::make_wav(shape, samples)));
    const test::TavolRun r =
        test::run_tavol({"-q", "-8", "-w", "0", wav, "-o", flac}, {.env = {"TAVOL_THREADS=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> expected = test::read_file(flac);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
    const test::DecodedStream d = test::decode_flac(expected);
    ASSERT_TRUE(d.clean()) << d.state;
    // Makes sure the reference really is 24 bits wide; a narrower file would test the wrong path.
    ASSERT_EQ(d.bits_per_sample, 24u);
    for (const int threads : {1, 3}) {
        for (const size_t piece : {size_t{5}, size_t{4608}, static_cast<size_t>(frames)}) {
            SCOPED_TRACE(testing::Message()
                         << "pieces of " << piece << ", " << threads << " threads");
            // The option list is empty because the command line has already run above with its own
            // arguments; only the level, the unchanged variable setting and the channel count
            // matter here.
            StreamConfig config = config_of({"level 8", {}, 8, -1, 2}, frames, threads);
            config.bits_per_sample = 24;
            MemoryOutput out;
            StreamEncoder* enc = nullptr;
            ASSERT_EQ(stream_encoder_new(&config, out.callbacks(), &enc), STREAM_OK);
            for (size_t at = 0; at < static_cast<size_t>(frames); at += piece) {
                const size_t n = std::min(piece, static_cast<size_t>(frames) - at);
                // Twice `at`, since each stereo frame takes two values.
                ASSERT_EQ(stream_encoder_process_int32(enc, samples.data() + 2 * at, n), STREAM_OK);
            }
            EXPECT_EQ(stream_encoder_finish(enc), STREAM_OK);
            stream_encoder_free(enc);
            EXPECT_TRUE(out.bytes == expected);
        }
    }
}

// A write that fails stops the stream: the call that met it and every later
// one return the failure, and nothing more is written.
TEST(StreamEncoder, WriteFailureStopsTheStream) {
    const std::vector<int32_t> samples = signal(2, 8 * 4608);
    const std::vector<int16_t> pcm(samples.begin(), samples.end());
    for (const int threads : {1, 4}) {
        // With eight blocks of 4608 frames, writes 1 to 8 carry the frames. The chosen numbers hit
        // the header, the first, third and last frame, and the header's rewrite.
        for (const int fail_at : {0, 1, 3, 8, 9}) {  // 0: the header, 9: the final header
            SCOPED_TRACE(testing::Message() << threads << " threads, write " << fail_at);
            MemoryOutput out;
            out.fail_at = fail_at;
            StreamEncoder* enc = nullptr;
            const StreamConfig config = config_of(kSettings[0], 8 * 4608, threads);
            ASSERT_EQ(stream_encoder_new(&config, out.callbacks(), &enc), STREAM_OK);
            StreamError first = STREAM_OK;
            // Pieces of 1000 do not line up with the blocks: 37 calls, the last of 864 frames. The
            // loop ends at the first failure, as a caller would.
            for (size_t at = 0; at < 8 * 4608 && first == STREAM_OK; at += 1000) {
                const size_t n = std::min<size_t>(1000, 8 * 4608 - at);
                first = stream_encoder_process(enc, pcm.data() + 2 * at, n);
            }
            // Called whether or not a process call has failed, since it must report the failure in
            // both cases.
            const StreamError finished = stream_encoder_finish(enc);
            EXPECT_EQ(finished, STREAM_WRITE_FAILED);
            // `first` may still be STREAM_OK: the rewrite of the header, for one, happens only in
            // finish, after all samples were accepted.
            if (first != STREAM_OK) {
                EXPECT_EQ(first, STREAM_WRITE_FAILED);
                // Once finish has been called the answer is STREAM_FINISHED, no longer the write
                // failure.
                EXPECT_EQ(stream_encoder_process(enc, pcm.data(), 1), STREAM_FINISHED);
            }
            EXPECT_EQ(out.writes_after_failure, 0);
            // Holds for write 9 as well: an attempted rewrite that failed does not count as one.
            EXPECT_FALSE(stream_encoder_header_rewritten(enc));
            stream_encoder_free(enc);
        }
    }
}

// Without a seek the header stays as first written: the declared count and
// an empty signature, which decoders read as "not known".
TEST(StreamEncoder, WithoutSeekTheHeaderStaysAsForAPipe) {
    const std::vector<int32_t> samples = signal(2, 10000);
    const std::vector<int16_t> pcm(samples.begin(), samples.end());
    for (const bool null_seek : {true, false}) {
        for (const uint64_t declared : {uint64_t{0}, uint64_t{10000}}) {
            SCOPED_TRACE(testing::Message()
                         << (null_seek ? "no seek" : "seek fails") << ", declared " << declared);
            MemoryOutput out;
            out.seekable = false;
            StreamCallbacks cb = out.callbacks();
            // A missing callback and one that returns false must lead to the same stream.
            if (null_seek) cb.seek = nullptr;
            StreamConfig config = config_of(kSettings[0], declared, 2);
            StreamEncoder* enc = nullptr;
            ASSERT_EQ(stream_encoder_new(&config, cb, &enc), STREAM_OK);
            size_t length = 0;
            const uint8_t* first = stream_encoder_header(enc, &length);
            // Copied now, because finishing changes the header the encoder hands out.
            const std::vector<uint8_t> header(first, first + length);
            ASSERT_EQ(stream_encoder_process(enc, pcm.data(), 10000), STREAM_OK);
            EXPECT_EQ(stream_encoder_finish(enc), STREAM_OK);
            EXPECT_FALSE(stream_encoder_header_rewritten(enc));
            // The output still begins with the header as it was before any sample came in.
            EXPECT_TRUE(std::equal(header.begin(), header.end(), out.bytes.begin()));
            const test::DecodedStream d = test::decode_flac(out.bytes);
            EXPECT_TRUE(d.clean()) << d.state;
            EXPECT_EQ(d.total_samples, declared);
            // The OR is 0 only if all three bytes are, a spot check for the empty signature.
            EXPECT_EQ(d.md5[0] | d.md5[5] | d.md5[15], 0);
            ASSERT_EQ(d.samples.size(), 2u);
            EXPECT_EQ(d.samples[0].size(), 10000u);
            // The finished header, given back, holds what the stream does.
            const uint8_t* final_header = stream_encoder_header(enc, &length);
            // An equal length lets the finished header be laid over the old one without moving the
            // frames.
            EXPECT_EQ(length, header.size());
            std::vector<uint8_t> fixed = out.bytes;
            std::copy(final_header, final_header + length, fixed.begin());
            const test::DecodedStream f = test::decode_flac(fixed);
            EXPECT_TRUE(f.clean());
            // The true count appears even where 0 was declared.
            EXPECT_EQ(f.total_samples, 10000u);
            EXPECT_EQ(std::memcmp(f.md5, stream_encoder_md5(enc), 16), 0);
            stream_encoder_free(enc);
        }
    }
}

TEST(StreamEncoder, BadSettingsHaveTheirCodes) {
    MemoryOutput out;
    const StreamCallbacks cb = out.callbacks();
    // Starts as a non-null pointer that is never followed, so the null found after the first call
    // must have been stored by that call.
    StreamEncoder* enc = reinterpret_cast<StreamEncoder*>(&out);
    const StreamConfig good = config_of(kSettings[0], 0, 1);
    EXPECT_EQ(stream_encoder_new(nullptr, cb, &enc), STREAM_BAD_ARGUMENT);
    EXPECT_EQ(enc, nullptr);
    EXPECT_EQ(stream_encoder_new(&good, cb, nullptr), STREAM_BAD_ARGUMENT);
    StreamCallbacks no_write = cb;
    no_write.write = nullptr;
    EXPECT_EQ(stream_encoder_new(&good, no_write, &enc), STREAM_BAD_ARGUMENT);
    struct Case {
        const char* what;
        // The lambdas in the table capture nothing, so they convert to plain function pointers.
        void (*change)(StreamConfig*);
        StreamError error;
    };
    const Case cases[] = {
        {"nine channels", [](StreamConfig* c) { c->channels = 9; }, STREAM_INVALID_SETTINGS},
        {"no channels", [](StreamConfig* c) { c->channels = 0; }, STREAM_INVALID_SETTINGS},
        {"block of 15", [](StreamConfig* c) { c->params.block_size = 15; },
         STREAM_INVALID_SETTINGS},
        {"order 33", [](StreamConfig* c) { c->params.max_prediction_order = 33; },
         STREAM_INVALID_SETTINGS},
        {"rate 0", [](StreamConfig* c) { c->sample_rate = 0; }, STREAM_INVALID_SETTINGS},
        {"33 bits", [](StreamConfig* c) { c->bits_per_sample = 33; }, STREAM_INVALID_SETTINGS},
        {"3 bits", [](StreamConfig* c) { c->bits_per_sample = 3; }, STREAM_INVALID_SETTINGS},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh copy for each case, so exactly one setting differs from the good configuration.
        StreamConfig config = good;
        k.change(&config);
        EXPECT_EQ(stream_encoder_new(&config, cb, &enc), k.error);
        EXPECT_EQ(enc, nullptr);
    }
    // Refused settings must not reach the output, not even with a header.
    EXPECT_EQ(out.writes, 0);
    // 16-bit samples cannot feed a wider stream.
    StreamConfig wide = good;
    wide.bits_per_sample = 24;
    // The wider stream itself is accepted; the refusal comes only with the 16-bit call.
    ASSERT_EQ(stream_encoder_new(&wide, cb, &enc), STREAM_OK);
    const int16_t two[2] = {1, 2};
    EXPECT_EQ(stream_encoder_process(enc, two, 1), STREAM_UNSUPPORTED_WIDTH);
    stream_encoder_free(enc);
    // Every code has a text of its own.
    std::set<std::string> texts;
    // Walks the codes as consecutive integers. The set drops duplicates, so two codes sharing a
    // text would leave it smaller than STREAM_FINISHED + 1, a count that takes STREAM_OK as 0.
    for (int e = STREAM_OK; e <= STREAM_FINISHED; e++)
        texts.insert(stream_error_string(static_cast<StreamError>(e)));
    EXPECT_EQ(texts.size(), static_cast<size_t>(STREAM_FINISHED) + 1);
    EXPECT_STREQ(stream_error_string(STREAM_WRITE_FAILED), "the write callback failed");
    // A value outside the enumeration still gets a text, so callers can print it without a check.
    EXPECT_NE(stream_error_string(static_cast<StreamError>(99)), nullptr);
    // Calls on no encoder fail cleanly.
    int16_t sample = 0;
    EXPECT_EQ(stream_encoder_process(nullptr, &sample, 1), STREAM_BAD_ARGUMENT);
    EXPECT_EQ(stream_encoder_finish(nullptr), STREAM_BAD_ARGUMENT);
    stream_encoder_free(nullptr);
}

// A stream without audio is its header, finished: no samples, the MD5 of
// nothing. Finishing twice changes nothing; samples after it are refused.
TEST(StreamEncoder, EmptyStreamAndFinishingTwice) {
    MemoryOutput out;
    StreamEncoder* enc = nullptr;
    // Declares 1234 samples that never arrive; the finished header must say 0 instead.
    const StreamConfig config = config_of(kSettings[0], 1234, 4);
    ASSERT_EQ(stream_encoder_new(&config, out.callbacks(), &enc), STREAM_OK);
    // A null pointer is accepted as long as the frame count is 0.
    EXPECT_EQ(stream_encoder_process(enc, nullptr, 0), STREAM_OK);
    EXPECT_EQ(out.writes, 0);  // nothing before the first frame or the end
    EXPECT_EQ(stream_encoder_finish(enc), STREAM_OK);
    const std::vector<uint8_t> once = out.bytes;
    EXPECT_EQ(stream_encoder_finish(enc), STREAM_OK);
    // Comparing all the bytes shows that the second finish neither appended anything nor altered
    // the header.
    EXPECT_TRUE(out.bytes == once);
    int16_t sample = 0;
    EXPECT_EQ(stream_encoder_process(enc, &sample, 1), STREAM_FINISHED);
    const test::DecodedStream d = test::decode_flac(out.bytes);
    EXPECT_TRUE(d.clean()) << d.state;
    EXPECT_EQ(d.total_samples, 0u);
    // The well-known MD5 digest of empty input.
    const uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                   0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(std::memcmp(d.md5, empty_md5, 16), 0);
    stream_encoder_free(enc);
}

// A block that cannot be encoded ends the stream before it; the header,
// rewritten, says how much the stream holds, so it decodes whole.
TEST(StreamEncoder, EncodingFailureEndsTheStreamBeforeTheBlock) {
    const std::vector<int32_t> samples = signal(2, 6 * 4608);
    const std::vector<int16_t> pcm(samples.begin(), samples.end());
    for (const int threads : {2, 5}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        MemoryOutput out;
        StreamEncoder* enc = nullptr;
        const StreamConfig config = config_of(kSettings[0], 6 * 4608, threads);
        ASSERT_EQ(stream_encoder_new(&config, out.callbacks(), &enc), STREAM_OK);
        PipelineHooks hooks;
        // Stands in for the block encoder: block 3 reports failure with -1, and every other index
        // goes to the real function, so the frames before it are genuine.
        hooks.encode_at = [](const EncoderContext* ctx, EncoderWorker* w, uint8_t* o,
                             const int16_t* s, int32_t n, uint32_t index) {
            return index == 3 ? -1 : encode_block_at(ctx, w, o, s, n, index);
        };
        hooks.blocks_per_slot = 1;
        // Set before the first samples go in, so that no block is encoded without the hook.
        stream_encoder_set_hooks(enc, hooks);
        StreamError e = STREAM_OK;
        // Each call brings one whole block. With several threads the failure may surface in a
        // later call or only in finish, so the result of the loop is not checked.
        for (size_t at = 0; at < 6 * 4608 && e == STREAM_OK; at += 4608)
            e = stream_encoder_process(enc, pcm.data() + 2 * at, 4608);
        EXPECT_EQ(stream_encoder_finish(enc), STREAM_ENCODE_FAILED);
        // Blocks 0, 1 and 2 make 13824 samples. Blocks after the failed one may have been encoded
        // already, but must not be counted or written.
        EXPECT_EQ(stream_encoder_samples(enc), 3u * 4608);
        const test::DecodedStream d = test::decode_flac(out.bytes);
        EXPECT_TRUE(d.clean()) << d.state;
        // The configuration declared 27648, so this value can only come from the rewritten header.
        EXPECT_EQ(d.total_samples, 3u * 4608);
        ASSERT_EQ(d.samples.size(), 2u);
        ASSERT_EQ(d.samples[0].size(), 3u * 4608);
        // Index 2i + 1 picks the second channel out of the interleaved input. ASSERT ends the test
        // at the first wrong sample instead of reporting thousands.
        for (size_t i = 0; i < 3 * 4608; i++) ASSERT_EQ(d.samples[1][i], samples[2 * i + 1]);
        stream_encoder_free(enc);
    }
}

}  // namespace
}  // namespace tavol
