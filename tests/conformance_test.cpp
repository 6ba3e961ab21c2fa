// Every setting and input layout through the whole job, checked by libFLAC:
// no decoder error, every sample equal to the (converted) input, and the
// STREAMINFO MD5 and sample count matching.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/lpc_kernels.h"
#include "analysis/signal_kernels.h"
#include "bitstream/cpu.h"
#include "cli/command_line.h"
#include "cli/driver.h"
#include "support/flac_oracle.h"
#include "support/kernel_levels.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

using test::WavLayout;
using test::WavShape;

// The encoder options a test can set, copied one by one into CommandLineOptions by encode_file. -1
// stands for an option that was not given. The tests use designated initialisers, so members must
// keep this order.
struct Settings {
    int level = 5;
    int block_size = -1;
    int variable = -1;
    int prediction_type = -1;
    int min_order = -1;
    int max_order = -1;
    int order_method = -1;
    int min_partition = -1;
    int max_partition = -1;
    int stereo = -1;
    int padding = -1;
    int windows = -1;
    int min_precision = -1;
    int max_precision = -1;
    int exact_stereo = -1;
};

// The random test casts a number from 0 to 5 to this type, so the values must stay contiguous from
// 0, and a new signal needs a larger bound there.
enum class Signal { Mixed, Noise, Square, Silence, Whisper, SameInEveryChannel };

// Describes a WAV input. frames counts samples per channel, so the default holds 40000 values; in
// blocks of 4608 it makes four full blocks and a last one of 1568.
struct Input {
    int channels = 2;
    int rate = 44100;
    int frames = 20000;
    WavLayout layout = WavLayout::S16;
    bool extensible = false;
    Signal signal = Signal::Mixed;
    // Used by Noise, Square and Whisper. Mixed has fixed seeds of its own, so changing this leaves
    // it as it is.
    uint32_t seed = 5;
};

// A signal with some of everything: tones that differ per channel, a little
// noise, and a loud burst; stored values in the layout's own range.
std::vector<int32_t> sixteen_bit_signal(const Input& in) {
    // The values are interleaved, one per channel for every frame.
    const size_t count = static_cast<size_t>(in.channels) * static_cast<size_t>(in.frames);
    switch (in.signal) {
        case Signal::Noise:
            return test::white_noise(in.channels, in.frames, in.seed, 32767);
        case Signal::Square: {
            auto v = test::white_noise(in.channels, in.frames, in.seed, 1);
            // Only the sign of the noise is kept, so each value jumps to one end of the 16-bit
            // range or to zero.
            for (auto& x : v) x = x > 0 ? 32767 : x < 0 ? -32768 : 0;
            return v;
        }
        case Signal::Silence:
            return std::vector<int32_t>(count, 0);
        case Signal::Whisper:
            return test::white_noise(in.channels, in.frames, in.seed, 2);
        case Signal::SameInEveryChannel: {
            const auto mono = test::sine_wave(1, in.frames, 97.0, in.rate, 30000.0);
            std::vector<int32_t> v(count);
            // Dividing the interleaved index by the channel count gives the frame, so all channels
            // of a frame get the same value: with two channels, indexes 6 and 7 both read mono[3].
            for (size_t i = 0; i < count; i++) v[i] = mono[i / static_cast<size_t>(in.channels)];
            return v;
        }
        case Signal::Mixed:
            break;
    }
    const auto tone = test::sine_wave(in.channels, in.frames, 523.0, in.rate, 9000.0);
    const auto noise = test::white_noise(in.channels, in.frames, 77, 300);
    const auto burst = test::white_noise(in.channels, in.frames, 78, 20000);
    std::vector<int32_t> v(tone.size());
    for (size_t i = 0; i < v.size(); i++) {
        const size_t frame = i / static_cast<size_t>(in.channels);
        int32_t x = tone[i] + noise[i];
        // The burst replaces the tone in frames 4501 to 4999 of every 5000, giving sudden changes
        // of loudness inside and across blocks.
        if (frame % 5000 > 4500) x = burst[i];
        // The two ends of the 16-bit range in neighbouring frames make the largest step a 16-bit
        // signal can have, on all channels at once.
        if (frame == 100) x = 32767;
        if (frame == 101) x = -32768;
        v[i] = std::max(-32768, std::min(32767, x));
    }
    return v;
}

// The stored values of the input's layout; converting them back to 16 bits
// gives sixteen_bit_signal.
std::vector<int32_t> stored_signal(const Input& in) {
    return test::widen_to_layout(in.layout, sixteen_bit_signal(in));
}

// The 16-bit value the encoder must have made from a stored one, worked out here separately from
// the encoder. The wider layouts drop their low bits with no rounding or dither.
int32_t converted(WavLayout layout, int32_t stored) {
    switch (layout) {
        case WavLayout::U8:
            // Eight-bit WAV samples are unsigned with silence at 128: 128 gives 0, 0 gives -32768
            // and 200 gives 18432.
            return (stored - 128) * 256;
        case WavLayout::S20:
            // The shift keeps the sign and rounds towards minus infinity, so -1 stays -1 and does
            // not become 0.
            return stored >> 4;
        case WavLayout::S24:
            return stored >> 8;
        case WavLayout::S32:
            return stored >> 16;
        default:
            return stored;  // 16-bit, and floats made from 16-bit values
    }
}

// Encodes the input through a whole job and returns the FLAC file's bytes.
std::vector<uint8_t> encode_file(const Input& in, const Settings& s,
                                 const std::vector<int32_t>& stored) {
    WavShape shape;
    shape.layout = in.layout;
    shape.channels = in.channels;
    shape.sample_rate = in.rate;
    shape.extensible = in.extensible;
    const std::string wav = test::temp_path(".wav");
    const std::string flac = test::temp_path(".flac");
    // An empty result tells the caller that there is no file; the failure itself is recorded here.
    if (!test::write_file(wav, test::make_wav(shape, stored))) {
        ADD_FAILURE() << "cannot write " << wav;
        return {};
    }

    // The options are filled in directly and not through the parser, so none of the parser's
    // checks or adjustments, such as those for -l, apply here.
    CommandLineOptions options;
    options.quiet = 1;
    options.compression_level = s.level;
    options.block_size = s.block_size;
    options.variable_block_size = s.variable;
    options.prediction_type = s.prediction_type;
    options.min_prediction_order = s.min_order;
    options.max_prediction_order = s.max_order;
    options.order_method = s.order_method;
    options.min_partition_order = s.min_partition;
    options.max_partition_order = s.max_partition;
    options.stereo_method = s.stereo;
    options.padding_size = s.padding;
    options.window_set = s.windows;
    options.min_precision = s.min_precision;
    options.max_precision = s.max_precision;
    options.exact_stereo = s.exact_stereo;
    FileJob job{};
    // Only a pointer is stored, so wav has to stay alive and unchanged until the job is done.
    job.input_name = wav.c_str();
    job.output_name = flac;
    // Not fatal, so that the temporary files are removed even when the job fails.
    EXPECT_EQ(encode_job(&job, &options, true), 0);
    auto bytes = test::read_file(flac);
    std::remove(wav.c_str());
    std::remove(flac.c_str());
    return bytes;
}

// Encodes, decodes with libFLAC and compares. The file's own claims come first, then each sample,
// then the frame structure. Its ASSERTs return from this function only, so a caller's loop goes on
// unless it checks for failure itself.
void encode_and_check(const Input& in, const Settings& s) {
    const auto stored = stored_signal(in);
    const auto d = test::decode_flac(encode_file(in, s, stored));
    EXPECT_TRUE(d.clean()) << d.state << (d.errors.empty() ? "" : ": " + d.errors[0]);
    EXPECT_EQ(d.total_samples, static_cast<uint64_t>(in.frames));
    EXPECT_EQ(d.sample_rate, static_cast<uint32_t>(in.rate));
    // 16 for every layout, since the output width is left at its default; wider and narrower
    // inputs are converted.
    EXPECT_EQ(d.bits_per_sample, 16u);
    // The sum over the decoded samples must match the one the encoder stored in STREAMINFO.
    EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
    ASSERT_EQ(d.samples.size(), static_cast<size_t>(in.channels));
    for (int c = 0; c < in.channels; c++) {
        ASSERT_EQ(d.samples[c].size(), static_cast<size_t>(in.frames)) << "channel " << c;
        for (int i = 0; i < in.frames; i++) {
            const int32_t want =
                converted(in.layout, stored[static_cast<size_t>(i) * in.channels + c]);
            // Fatal, so that one wrong sample does not bring a report for each of the thousands
            // after it.
            ASSERT_EQ(d.samples[c][i], want) << "channel " << c << " sample " << i;
        }
    }
    uint64_t first = 0;
    for (size_t f = 0; f < d.block_sizes.size(); f++) {
        // Frames must follow each other without gap or overlap. The start is summed from the
        // actual block sizes, which works for fixed and variable sizes alike.
        ASSERT_EQ(d.frame_first_sample[f], first) << "frame " << f;
        first += d.block_sizes[f];
        // STREAMINFO's block size range holds every frame; only the last may
        // be shorter than the minimum.
        EXPECT_LE(d.block_sizes[f], d.max_blocksize) << "frame " << f;
        if (f + 1 < d.block_sizes.size()) {
            EXPECT_GE(d.block_sizes[f], d.min_blocksize) << "frame " << f;
        }
    }
}

// Goes beyond the listed levels with 99: the command line does not check the range, so such a
// level must still give a correct file.
TEST(Conformance, EveryLevel) {
    for (const int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 99}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        Settings s;
        s.level = level;
        encode_and_check(Input{}, s);
    }
}

TEST(Conformance, VariableBlockSizeMethods) {
    for (const int method : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "-v " << method);
        Settings s;
        s.variable = method;
        encode_and_check(Input{}, s);
        Input mono;
        mono.channels = 1;
        // The same settings object is reused, so the mono run keeps the variable method and
        // changes only the level.
        s.level = 8;
        encode_and_check(mono, s);
    }
}

TEST(Conformance, BlockSizes) {
    // 16 and 65535 are the ends of the range that the help gives for -b.
    std::vector<int> sizes = {16, 1000, 4608, 65535};
    // These sizes have codes of their own in a FLAC frame header. Others, such as 1000, are
    // written out after the code, so both ways get used.
    for (const int32_t b : {192, 576, 1152, 2304, 4608, 256, 512, 1024, 2048, 4096, 8192, 16384})
        sizes.push_back(b);
    for (const int b : sizes) {
        SCOPED_TRACE(testing::Message() << "-b " << b);
        Settings s;
        s.block_size = b;
        Input in;
        // Large blocks need a longer input to fill more than one: 65535 gives 196682 frames, which
        // is three full blocks and a last one of 77.
        in.frames = b > 16384 ? 3 * b + 77 : 30000;
        encode_and_check(in, s);
    }
}

TEST(Conformance, PredictionTypesAndOrderMethods) {
    {
        SCOPED_TRACE("-t 0");
        Settings s;
        s.prediction_type = 0;
        encode_and_check(Input{}, s);
    }
    // FLAC's fixed predictors have orders 0 to 4, so these are the two ends.
    for (const int max_order : {0, 4}) {
        SCOPED_TRACE(testing::Message() << "-t 1 -l " << max_order);
        Settings s;
        s.prediction_type = 1;
        s.min_order = 0;
        s.max_order = max_order;
        encode_and_check(Input{}, s);
    }
    for (int m = 0; m <= 6; m++) {
        // Partition order 8 splits a block of 4608 into 256 parts of 18 samples. A predictor of
        // order 32 leaves nothing for the first part, so the encoder has to settle on a lower
        // partition order there.
        for (const int max_partition : {0, 8}) {
            SCOPED_TRACE(testing::Message() << "-m " << m << " -l 1,32 -r " << max_partition);
            Settings s;
            s.order_method = m;
            s.min_order = 1;
            s.max_order = 32;
            s.min_partition = 0;
            s.max_partition = max_partition;
            encode_and_check(Input{}, s);
        }
    }
}

TEST(Conformance, StereoMethods) {
    for (const int stereo : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "-s " << stereo);
        Settings s;
        s.stereo = stereo;
        encode_and_check(Input{}, s);
    }
}

// The searches of the levels above 12 at every channel count, on their own
// and together, with the pairs' mid-side choice by coded size.
TEST(Conformance, SearchesAtEveryChannelCount) {
    struct Search {
        // The command-line spelling of the settings, used only to label a failure.
        const char* name;
        Settings settings;
    };
    const Search searches[] = {
        {"-13", {.level = 13}},
        {"-14", {.level = 14}},
        {"-15", {.level = 15}},
        {"-16", {.level = 16}},
        {"-17", {.level = 17}},
        {"-5 -A 3", {.level = 5, .windows = 3}},
        {"-8 -c 5,15", {.level = 8, .min_precision = 5, .max_precision = 15}},
        {"-8 -c 7 -M 1", {.level = 8, .max_precision = 7, .exact_stereo = 1}},
        {"-3 -v 1 -A 2 -M 1", {.level = 3, .variable = 1, .windows = 2, .exact_stereo = 1}},
    };
    // 8 is the most channels a FLAC stream can have. Only two-channel frames have a mid-side form
    // in FLAC.
    for (int channels = 1; channels <= 8; channels++) {
        for (const Search& search : searches) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << search.name);
            Input in;
            in.channels = channels;
            // Shorter than the default to keep 72 runs quick, yet still more than one block of
            // 8192, the size the help lists for levels 13 to 17.
            in.frames = 12000;
            encode_and_check(in, search.settings);
        }
    }
    // Signals that end the searches early: silence, noise, full-scale squares.
    for (const Signal signal : {Signal::Silence, Signal::Noise, Signal::Square, Signal::Whisper,
                                Signal::SameInEveryChannel}) {
        SCOPED_TRACE(testing::Message() << "signal " << static_cast<int>(signal));
        Input in;
        in.signal = signal;
        encode_and_check(in, Settings{.level = 15});
    }
}

TEST(Conformance, ChannelCounts) {
    for (const int channels : {1, 2, 3, 6, 8}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        Input in;
        in.channels = channels;
        encode_and_check(in, Settings{});
    }
}

TEST(Conformance, SampleRates) {
    // 65535 Hz fits no frame-header code: frames defer to STREAMINFO.
    for (const int rate : {8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000, 65535}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        Input in;
        in.rate = rate;
        in.frames = 40000;
        encode_and_check(in, Settings{});
    }
}

TEST(Conformance, EveryWavLayout) {
    const WavLayout layouts[] = {WavLayout::U8,     WavLayout::S16, WavLayout::S20,
                                 WavLayout::S24,    WavLayout::S32, WavLayout::Float32,
                                 WavLayout::Float64};
    for (const WavLayout layout : layouts) {
        // Each layout is tried with the plain and the extensible form of the WAV format header.
        for (const bool extensible : {false, true}) {
            SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(layout)
                                            << (extensible ? " extensible" : ""));
            Input in;
            in.layout = layout;
            in.extensible = extensible;
            encode_and_check(in, Settings{});
        }
    }
}

TEST(Conformance, ShortLastBlocks) {
    struct Case {
        int frames;
        int variable;
    };
    // A last block below 16 samples, of one sample, and multiples of 8
    // below 128 (which the variable search does not take).
    const Case cases[] = {{4608 * 3 + 7, -1},
                          {4608 * 2 + 1, -1},
                          {1, -1},
                          {4608 + 120, 1},
                          {4608 + 64, 2},
                          {4608 + 8, 1},
                          {4608 * 2 + 256, 1},
                          {4608 * 2 + 256, 2},
                          {4608 * 2 + 136, 1},
                          {4608 * 2 + 1, 2},
                          {120, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, -v " << c.variable);
        Input in;
        in.frames = c.frames;
        Settings s;
        s.variable = c.variable;
        encode_and_check(in, s);
    }
}

TEST(Conformance, FullScaleNoiseFallsBackToVerbatimFrames) {
    // Louder than any predictor helps: the frames come out verbatim.
    for (const int variable : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "-v " << variable);
        Input in;
        in.signal = Signal::Noise;
        Settings s;
        s.level = 8;
        s.variable = variable;
        encode_and_check(in, s);
    }
}

// Settings, layouts and signals drawn at random (with a fixed seed), so that
// combinations no table lists get through the decoder too.
TEST(Conformance, RandomCombinations) {
    // Both generators are xorshift, which stays at 0 for ever once it is 0, so the seeds must not
    // be zero.
    uint32_t x = 20261222;
    uint32_t y = 20261224;
    // Gives a number from 0 to bound - 1; bound must not be 0. Each call moves the sequence on, so
    // a draw added or removed anywhere changes every later round.
    const auto next = [&x](uint32_t bound) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % bound;
    };
    const int levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 99};
    const int rates[] = {8000, 16000, 22050, 32000, 44100, 48000, 96000, 192000, 44101, 65535};
    const WavLayout layouts[] = {WavLayout::U8,     WavLayout::S16, WavLayout::S20,
                                 WavLayout::S24,    WavLayout::S32, WavLayout::Float32,
                                 WavLayout::Float64};
    for (int round = 0; round < 200; round++) {
        Input in;
        in.channels = 1 + static_cast<int>(next(8));
        in.rate = rates[next(10)];
        // About a third of the inputs are at most 300 frames, to meet short and single blocks
        // often; the others go up to 40000.
        in.frames = 1 + static_cast<int>(next(3) == 0 ? next(300) : next(40000));
        in.layout = next(2) ? WavLayout::S16 : layouts[next(7)];
        in.extensible = next(4) == 0;
        in.signal = static_cast<Signal>(next(6));
        in.seed = 1 + next(1000);
        Settings s;
        s.level = levels[next(14)];
        // Either any size from 16 to 20015 or a doubling of 192, from 192 to 6144.
        if (next(2)) s.block_size = next(2) ? 16 + static_cast<int>(next(20000)) : 192 << next(6);
        if (next(2)) s.variable = static_cast<int>(next(3));
        if (next(3) == 0) s.stereo = static_cast<int>(next(2));
        if (next(3) == 0) {
            s.prediction_type = static_cast<int>(next(3));
            // Fixed prediction stops at order 4, linear prediction at 32. Drawing the maximum from
            // what lies at or above the minimum keeps the pair in order: with a minimum of 30,
            // next(3) gives 30 to 32. The bound is at least 1 even when the minimum is already the
            // top.
            const int top = s.prediction_type == 1 ? 4 : 32;
            const int bottom = s.prediction_type == 1 ? 0 : 1;
            s.min_order = bottom + static_cast<int>(next(static_cast<uint32_t>(top - bottom + 1)));
            s.max_order =
                s.min_order + static_cast<int>(next(static_cast<uint32_t>(top - s.min_order + 1)));
            s.order_method = static_cast<int>(next(7));
        }
        if (next(3) == 0) {
            s.min_partition = static_cast<int>(next(9));
            // The same scheme with a top of 8: a minimum of 8 leaves next(1), which is 0, so the
            // maximum is 8 as well.
            s.max_partition = s.min_partition +
                              static_cast<int>(next(static_cast<uint32_t>(9 - s.min_partition)));
        }
        // The searches above level 12 from a generator of their own, so that
        // the draws above stay what they were.
        y ^= y << 13;
        y ^= y >> 17;
        y ^= y << 5;
        // Replaces the level drawn above in about one round in five, with one from 13 to 17. Each
        // choice below reads other bits of y, so one draw serves them all.
        if (y % 5 == 0) s.level = 13 + static_cast<int>((y >> 3) % 5);
        if ((y >> 5) % 4 == 0) s.windows = static_cast<int>((y >> 7) % kWindowSets);
        if ((y >> 9) % 4 == 0) {
            // -c always sets both ends: a lone maximum has no search below.
            s.max_precision = 5 + static_cast<int>((y >> 11) % 11);
            // The minimum is 0 or lies between 5 and the maximum: a maximum of 5 leaves only 5,
            // and one of 15 leaves 5 to 15.
            s.min_precision =
                (y >> 15) % 2 == 0 ? 5 + static_cast<int>((y >> 16) % (s.max_precision - 4)) : 0;
        }
        if ((y >> 20) % 4 == 0) s.exact_stereo = static_cast<int>((y >> 22) % 2);
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << in.channels << " ch, " << in.rate << " Hz, "
                     << in.frames << " frames, layout " << static_cast<int>(in.layout)
                     << ", signal " << static_cast<int>(in.signal) << "; level " << s.level
                     << " -b " << s.block_size << " -v " << s.variable << " -s " << s.stereo
                     << " -t " << s.prediction_type << " -l " << s.min_order << "," << s.max_order
                     << " -m " << s.order_method << " -r " << s.min_partition << ","
                     << s.max_partition << " -A " << s.windows << " -c " << s.min_precision << ","
                     << s.max_precision << " -M " << s.exact_stereo);
        encode_and_check(in, s);
        // A fatal failure ends only encode_and_check, so the loop stops itself. With fixed seeds,
        // the reported round comes out the same on the next run.
        if (HasFatalFailure()) return;
    }
}

// The file does not depend on the processor: every kernel level the
// machine runs writes the same bytes, and so does a second run.
TEST(Conformance, SameBytesOnEveryKernelLevel) {
    Input in;
    in.frames = 30000;
    // Made once, so that every run at every level encodes the same samples.
    const auto stored = stored_signal(in);
    for (const int level : {0, 5, 8, 12, 13, 14, 15, 16, 17, 99}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        Settings s;
        s.level = level;
        std::vector<uint8_t> reference;
        {
            // The scalar kernels give the reference. The block limits this setting to the one
            // call, so that it does not overlap the ones made in the loop below.
            const test::KernelsSetting scalar(KERNELS_SCALAR);
            reference = encode_file(in, s, stored);
        }
        // Without this, runs that all failed would return equal empty vectors and pass the
        // comparison.
        ASSERT_FALSE(reference.empty());
        for (const KernelLevel k : test::levels_run_here()) {
            SCOPED_TRACE(testing::Message() << "kernel level " << kernel_level_name(k));
            const test::KernelsSetting setting(k);
            EXPECT_EQ(encode_file(in, s, stored), reference);
        }
    }
}

}  // namespace
}  // namespace tavol
