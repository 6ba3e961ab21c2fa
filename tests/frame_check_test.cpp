// The forward frame check that -V runs: every frame Tavol writes, at every
// setting, width and channel count, is proven to decode to its block at
// every kernel level this CPU runs; and whatever bit of a frame is flipped,
// with the CRCs left to catch it or recomputed so that only the subframes
// can, the check proves the frame exactly when libFLAC-checked decoding
// gives the block back. The kernels agree with their scalar twins.
#include "decoder/frame_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream/crc.h"
#include "support/flac_oracle.h"
#include "support/kernel_levels.h"
#include "support/md5_pump_run.h"
#include "support/our_decoder.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

struct Frame {
    size_t offset = 0;
    size_t length = 0;
    uint64_t first = 0;  // its first sample
    FlacFrameInfo info;
};

struct Encoded {
    std::vector<uint8_t> flac;
    FlacStreamInfo info{};
    std::vector<Frame> frames;
};

// Audio that makes every kind of subframe: music-like signal, a silent
// stretch (constant), full-scale noise (verbatim, escaped partitions), a
// stretch whose low bits are zero (wasted bits) and one with the channels
// equal (side channel of zeros).
std::vector<int32_t> varied_audio(int channels, int frames, int bits, uint32_t seed) {
    std::vector<int32_t> v = test::test_audio(channels, frames, bits, seed);
    std::mt19937 rng(seed * 7 + 1);
    const int64_t top = (int64_t(1) << (bits - 1)) - 1;
    for (int i = 0; i < frames; i++) {
        const int part = (i * 8) / frames;
        for (int c = 0; c < channels; c++) {
            int32_t& s = v[size_t(i) * size_t(channels) + size_t(c)];
            if (part == 1) s = 0;
            if (part == 3) s = static_cast<int32_t>(int64_t(rng() % uint64_t(2 * top + 1)) - top);
            if (part == 5 && bits > 6) s = static_cast<int32_t>(uint32_t(s) & ~7u);
            if (part == 6 && c > 0) s = v[size_t(i) * size_t(channels)];
        }
    }
    return v;
}

Encoded encode(const std::vector<int32_t>& audio, int channels, int bits,
               const std::vector<std::string>& settings) {
    const std::string in = test::temp_path(".wav");
    const std::string out = test::temp_path(".flac");
    Encoded e;
    if (!test::write_file(in, test::wav_of_width(audio, channels, bits, 44100))) return e;
    std::vector<std::string> args = {"-q", "-w", "0", "-j", "1"};
    args.insert(args.end(), settings.begin(), settings.end());
    args.insert(args.end(), {in, "-o", out});
    const test::TavolRun run = test::run_tavol(args);
    std::remove(in.c_str());
    if (run.status != 0) return e;
    e.flac = test::read_file(out);
    std::remove(out.c_str());
    FlacStreamHeader header;
    DecodeError error;
    if (flac_parse_header(e.flac.data(), e.flac.size(), &header, &error) != DECODE_OK) return e;
    e.info = header.info;
    FlacFrameDecoderPtr d = flac_frame_decoder_new(e.info);
    std::vector<int32_t> out_samples(size_t(e.info.max_block_size) * e.info.channels);
    size_t at = static_cast<size_t>(header.audio_offset);
    uint64_t first = 0;
    while (at < e.flac.size()) {
        Frame f;
        f.offset = at;
        f.first = first;
        if (flac_decode_frame(d.get(), e.flac.data() + at, e.flac.size() - at, out_samples.data(),
                              &f.info, &f.length) != DECODE_OK)
            break;
        e.frames.push_back(f);
        at += f.length;
        first += f.info.block_size;
    }
    return e;
}

// What the full decoder says of `bytes` against the block: the frame's
// length when it decodes to the block, 0 otherwise.
size_t decodes_to(const FlacStreamInfo& info, const std::vector<uint8_t>& bytes,
                  const int32_t* block, uint32_t available) {
    FlacFrameDecoderPtr d = flac_frame_decoder_new(info);
    std::vector<int32_t> out(size_t(info.max_block_size) * info.channels);
    FlacFrameInfo f;
    size_t length = 0;
    if (flac_decode_frame(d.get(), bytes.data(), bytes.size(), out.data(), &f, &length) !=
        DECODE_OK)
        return 0;
    if (f.block_size > available) return 0;
    for (size_t i = 0; i < size_t(f.block_size) * info.channels; i++)
        if (out[i] != block[i]) return 0;
    return length;
}

struct Setting {
    int channels;
    int bits;
    std::vector<std::string> args;
};

class EveryFrame : public ::testing::TestWithParam<Setting> {};

TEST_P(EveryFrame, IsProvenAtEveryKernelLevel) {
    const Setting& s = GetParam();
    const std::vector<int32_t> audio = varied_audio(s.channels, 24000, s.bits, 5);
    const Encoded e = encode(audio, s.channels, s.bits, s.args);
    ASSERT_FALSE(e.frames.empty());
    const uint64_t total = audio.size() / size_t(s.channels);
    std::vector<int16_t> narrow(audio.begin(), audio.end());
    for (const KernelLevel level : test::levels_run_here()) {
        SCOPED_TRACE(kernel_level_name(level));
        FrameCheckerPtr checker = frame_checker_new(e.info, level);
        ASSERT_TRUE(checker);
        for (const Frame& f : e.frames) {
            const size_t at = size_t(f.first) * size_t(s.channels);
            const uint32_t available = static_cast<uint32_t>(total - f.first);
            FlacFrameInfo info;
            size_t length = 0;
            ASSERT_TRUE(frame_matches(checker.get(), e.flac.data() + f.offset,
                                      e.flac.size() - f.offset, audio.data() + at, available, &info,
                                      &length))
                << "frame at sample " << f.first;
            EXPECT_EQ(length, f.length);
            EXPECT_EQ(info.block_size, f.info.block_size);
            EXPECT_EQ(info.number, f.info.number);
            if (s.bits <= 16) {
                ASSERT_TRUE(frame_matches(checker.get(), e.flac.data() + f.offset,
                                          e.flac.size() - f.offset, narrow.data() + at, available,
                                          &info, &length));
            }
            // One sample of the block off by one: never proven.
            std::vector<int32_t> other(audio.begin() + std::ptrdiff_t(at),
                                       audio.begin() + std::ptrdiff_t(at) +
                                           std::ptrdiff_t(f.info.block_size * s.channels));
            const size_t victim = (f.first * 7919) % other.size();
            other[victim] += other[victim] > 0 ? -1 : 1;
            EXPECT_FALSE(frame_matches(checker.get(), e.flac.data() + f.offset,
                                       e.flac.size() - f.offset, other.data(), f.info.block_size,
                                       &info, &length))
                << "frame at sample " << f.first << ", value " << victim;
            if (s.bits <= 16) {
                const std::vector<int16_t> other16(other.begin(), other.end());
                EXPECT_FALSE(frame_matches(checker.get(), e.flac.data() + f.offset,
                                           e.flac.size() - f.offset, other16.data(),
                                           f.info.block_size, &info, &length))
                    << "frame at sample " << f.first << ", value " << victim << " (16 bits)";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EveryFrame,
    ::testing::Values(Setting{2, 16, {"-0"}}, Setting{2, 16, {"-5"}}, Setting{2, 16, {"-8"}},
                      Setting{2, 16, {"-8", "-b", "1152"}}, Setting{2, 16, {"-5", "-v", "1"}},
                      Setting{1, 16, {"-8"}}, Setting{2, 16, {"-12"}}, Setting{1, 16, {"-12"}},
                      Setting{2, 8, {"-8"}}, Setting{3, 12, {"-5"}}, Setting{6, 16, {"-8"}},
                      Setting{2, 20, {"-8"}}, Setting{2, 24, {"-5"}}, Setting{2, 24, {"-8"}},
                      Setting{2, 24, {"-12"}}, Setting{2, 32, {"-8"}}, Setting{1, 32, {"-5"}},
                      Setting{8, 24, {"-0"}}, Setting{2, 4, {"-8"}}));

void fix_crcs(std::vector<uint8_t>& frame, uint32_t header_bytes) {
    frame[header_bytes - 1] = static_cast<uint8_t>(crc8(frame.data(), int32_t(header_bytes - 1)));
    const int32_t body = static_cast<int32_t>(frame.size() - 2);
    const uint16_t crc = crc16_bytewise(frame.data(), body);
    frame[frame.size() - 2] = static_cast<uint8_t>(crc >> 8);
    frame[frame.size() - 1] = static_cast<uint8_t>(crc);
}

struct FlipCase {
    int channels;
    int bits;
    std::vector<std::string> args;
    int frames;  // audio length
};

class BitFlip : public ::testing::TestWithParam<FlipCase> {};

// Every bit of a few frames flipped, once as it is (the CRCs catch it) and
// once with both CRCs recomputed, so that only the subframe check stands
// between the flipped bit and a wrong proof: the check must prove exactly
// the frames the decoder decodes to the block.
TEST_P(BitFlip, ProvenExactlyWhenTheDecoderAgrees) {
    const FlipCase& c = GetParam();
    const std::vector<int32_t> audio = varied_audio(c.channels, c.frames, c.bits, 11);
    const Encoded e = encode(audio, c.channels, c.bits, c.args);
    ASSERT_FALSE(e.frames.empty());
    const uint64_t total = audio.size() / size_t(c.channels);
    // 16-bit blocks go their own way through the check (the residual from
    // the block's samples directly): both ways, where the width allows.
    const std::vector<int16_t> narrow(audio.begin(), audio.end());
    for (const KernelLevel level : {KERNELS_SCALAR, kernel_level_detected()}) {
        for (const bool narrow_block : {false, true}) {
            if (narrow_block && c.bits > 16) continue;
            SCOPED_TRACE(narrow_block ? "16-bit block" : "32-bit block");
            FrameCheckerPtr checker = frame_checker_new(e.info, level);
            int proven_flips = 0;
            for (const Frame& f : e.frames) {
                const size_t at = size_t(f.first) * size_t(c.channels);
                const int32_t* block = audio.data() + at;
                const uint32_t available = static_cast<uint32_t>(total - f.first);
                const std::vector<uint8_t> clean(
                    e.flac.begin() + std::ptrdiff_t(f.offset),
                    e.flac.begin() + std::ptrdiff_t(f.offset + f.length));
                for (size_t bit = 0; bit < clean.size() * 8; bit++) {
                    for (const bool fix : {false, true}) {
                        std::vector<uint8_t> bytes = clean;
                        bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                        if (fix) {
                            if (bit / 8 + 2 >= bytes.size()) continue;  // the CRC-16 itself
                            fix_crcs(bytes, f.info.header_bytes);
                        }
                        const size_t expected = decodes_to(e.info, bytes, block, available);
                        FlacFrameInfo info;
                        size_t length = 0;
                        const bool proven =
                            narrow_block
                                ? frame_matches(checker.get(), bytes.data(), bytes.size(),
                                                narrow.data() + at, available, &info, &length)
                                : frame_matches(checker.get(), bytes.data(), bytes.size(), block,
                                                available, &info, &length);
                        ASSERT_EQ(proven, expected != 0)
                            << "level " << kernel_level_name(level) << ", frame at sample "
                            << f.first << ", bit " << bit << (fix ? ", CRCs fixed" : "");
                        if (proven) {
                            EXPECT_EQ(length, expected);
                            proven_flips++;
                        }
                    }
                }
            }
            // Only bits that no decoder reads (the frame number, the padding
            // before the CRC-16) may flip unnoticed.
            EXPECT_LT(proven_flips, 64 * int(e.frames.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, BitFlip,
                         ::testing::Values(FlipCase{2, 16, {"-8", "-b", "192"}, 1600},
                                           FlipCase{2, 16, {"-5", "-b", "256", "-m", "0"}, 1200},
                                           // Long predictors, which 16-bit blocks take
                                           // through multiply-adds of sample pairs.
                                           FlipCase{2, 16, {"-12", "-b", "192"}, 800},
                                           FlipCase{1, 24, {"-8", "-b", "320"}, 1300},
                                           FlipCase{2, 32, {"-8", "-b", "192"}, 1000},
                                           FlipCase{6, 16, {"-0", "-b", "192"}, 800}));

// Random signals, coefficients, shifts and channel layouts, extreme values
// among them.
TEST(FrameCheck, KernelsAgreeWithTheirScalarTwins) {
    std::mt19937 rng(3);
    const FrameCheckKernels& scalar = frame_check_kernels_for(KERNELS_SCALAR);
    for (const KernelLevel level : test::levels_run_here()) {
        const FrameCheckKernels& k = frame_check_kernels_for(level);
        for (int round = 0; round < 300; round++) {
            const uint32_t n = 1 + rng() % 700;
            const uint32_t order = 1 + rng() % 32;
            if (order >= n) continue;
            const int bits = 4 + int(rng() % 29);
            const int precision = 1 + int(rng() % 15);
            const unsigned shift = rng() % 16;
            std::vector<int32_t> s(n), coefs(order);
            for (auto& v : s) {
                const uint32_t r = rng();
                v = static_cast<int32_t>(r << (32 - bits)) >> (32 - bits);
                if (rng() % 8 == 0) v = (rng() & 1) ? int32_t(-(int64_t(1) << (bits - 1))) : 0;
            }
            for (auto& c : coefs)
                c = static_cast<int32_t>(rng() << (32 - precision)) >> (32 - precision);
            std::vector<uint32_t> a(n - order), b(n - order);
            scalar.fold_residual(s.data(), n, order, coefs.data(), shift, a.data());
            k.fold_residual(s.data(), n, order, coefs.data(), shift, b.data());
            ASSERT_EQ(a, b) << kernel_level_name(level) << " order " << order;
            scalar.fold_residual_wide(s.data(), n, order, coefs.data(), shift, a.data());
            k.fold_residual_wide(s.data(), n, order, coefs.data(), shift, b.data());
            ASSERT_EQ(a, b) << kernel_level_name(level) << " order " << order << " (64 bits)";

            const uint32_t channels = 1 + rng() % 8;
            const uint32_t assignment = channels == 2 ? rng() % 11 : rng() % channels;
            std::vector<int32_t> wide(size_t(n) * channels);
            std::vector<int16_t> narrow(wide.size());
            for (size_t i = 0; i < wide.size(); i++) {
                wide[i] = static_cast<int32_t>(rng() << 1) >> 1;  // 31 bits
                narrow[i] = static_cast<int16_t>(rng());
            }
            const uint32_t ch = rng() % (assignment >= 8 ? 2 : channels);
            std::vector<int32_t> x(n), y(n);
            scalar.subframe_signal32(wide.data(), channels, n, assignment, ch, x.data());
            k.subframe_signal32(wide.data(), channels, n, assignment, ch, y.data());
            ASSERT_EQ(x, y) << kernel_level_name(level);
            scalar.subframe_signal16(narrow.data(), channels, n, assignment, ch, x.data());
            k.subframe_signal16(narrow.data(), channels, n, assignment, ch, y.data());
            ASSERT_EQ(x, y) << kernel_level_name(level);

            // Wasted bits: samples whose low bits are all zero, extreme
            // ones among them, and now and then one with a low bit set.
            const unsigned wasted = 1 + rng() % 31;
            std::vector<int32_t> w(n);
            for (auto& v : w) {
                v = static_cast<int32_t>(uint32_t(rng()) << wasted);
                if (rng() % 16 == 0) v = (rng() & 1) ? INT32_MIN : 0;
            }
            if (rng() % 3 == 0) w[rng() % n] |= int32_t(1) << (rng() % wasted);
            std::vector<int32_t> w2 = w;
            const bool strip_scalar = scalar.strip_wasted(w.data(), n, wasted);
            ASSERT_EQ(k.strip_wasted(w2.data(), n, wasted), strip_scalar)
                << kernel_level_name(level) << ", " << wasted << " wasted bits";
            if (strip_scalar) {
                ASSERT_EQ(w, w2) << kernel_level_name(level);
            }

            // The residual straight from the 16-bit block, extreme samples
            // among them, with coefficients of up to 15 bits.
            for (size_t i = 0; i < narrow.size(); i++)
                if (rng() % 8 == 0) narrow[i] = (rng() & 1) ? INT16_MIN : INT16_MAX;
            std::vector<int32_t> work(4 * (size_t(n) + 64));
            scalar.fold_residual16(narrow.data(), channels, n, assignment, ch, order, coefs.data(),
                                   shift, a.data(), work.data());
            k.fold_residual16(narrow.data(), channels, n, assignment, ch, order, coefs.data(),
                              shift, b.data(), work.data());
            ASSERT_EQ(a, b) << kernel_level_name(level) << " order " << order << ", " << channels
                            << " channels, assignment " << assignment << ", channel " << ch;
        }
    }
}

// The Rice codes of parameter k of u, most significant bit first, and 8
// bytes after them.
std::vector<uint8_t> rice_codes(const std::vector<uint32_t>& u, unsigned k, uint64_t* bits) {
    std::vector<uint8_t> out;
    uint64_t at = 0;
    const auto put = [&](uint32_t bit) {
        if (at % 8 == 0) out.push_back(0);
        if (bit) out.back() |= uint8_t(0x80 >> (at % 8));
        at++;
    };
    put(1);  // a bit before the first code: the run starts off a byte boundary
    for (const uint32_t v : u) {
        for (uint32_t q = v >> k; q > 0; q--) put(0);
        put(1);
        for (unsigned b = k; b-- > 0;) put((v >> b) & 1);
    }
    *bits = at;
    out.resize(out.size() + 8, 0);
    return out;
}

// True when the bits from *p on hold the Rice code of parameter k of v; *p
// moves past it. (One code at a time, of any length.)
bool rice_code_at(const std::vector<uint8_t>& data, uint64_t* p, uint32_t v, unsigned k) {
    const auto bit = [&](uint64_t at) {
        return at / 8 < data.size() && ((data[at / 8] >> (7 - at % 8)) & 1) != 0;
    };
    uint64_t q = 0;
    while (!bit(*p + q)) {
        if (++q > 64 * uint64_t(data.size())) return false;
    }
    uint64_t at = *p + q + 1;
    uint32_t low = 0;
    for (unsigned b = 0; b < k; b++) low = (low << 1) | (bit(at++) ? 1 : 0);
    if (q != (v >> k) || low != (v & ((uint64_t(1) << k) - 1))) return false;
    *p = at;
    return true;
}

// The codes of u proven by `k`'s kernel, each code it stops before proven
// by itself, as the check walks a partition: true when all are.
bool rice_run_proven(const FrameCheckKernels& k, const std::vector<uint8_t>& data, uint64_t* p,
                     const std::vector<uint32_t>& u, unsigned param) {
    const uint32_t count = static_cast<uint32_t>(u.size());
    uint32_t i = 0;
    while (i < count) {
        const int64_t done =
            k.rice_run_matches(data.data(), data.size(), p, u.data() + i, count - i, param);
        if (done < 0) return false;
        i += static_cast<uint32_t>(done);
        if (i == count) break;
        if (!rice_code_at(data, p, u[i], param)) return false;
        i++;
    }
    return true;
}

// A value near 2^32 under a small parameter makes a code far longer than
// any frame (as the residual of a damaged frame's predictor on the block
// can be): no kernel takes it for a short one and reads past the bytes,
// and no such run is proven.
TEST(FrameCheck, RiceKernelsTakeNoHugeCodeForAShortOne) {
    std::mt19937 rng(41);
    for (const KernelLevel level : test::levels_run_here()) {
        const FrameCheckKernels& k = frame_check_kernels_for(level);
        for (unsigned param = 0; param < 4; param++) {
            for (int round = 0; round < 100; round++) {
                std::vector<uint32_t> u(1 + rng() % 40);
                for (auto& v : u) v = rng() % 4 == 0 ? rng() % 16 : 0xFFFFFFFFu - rng() % 64;
                u[rng() % u.size()] = 0xFFFFFFFFu - rng() % 64;
                std::vector<uint8_t> data(40 + rng() % 64);
                for (auto& b : data) b = static_cast<uint8_t>(rng());
                uint64_t p = rng() % 16;
                EXPECT_FALSE(rice_run_proven(k, data, &p, u, param))
                    << kernel_level_name(level) << ", parameter " << param;
            }
        }
    }
}

// The kernels that advance the frame's MD5 beside their own work (when the
// stream encoder sets a pump around the check) give their results bit for
// bit, and the digest is that of the bytes, whether the pump runs dry
// inside them or not; a wrong code is still found with the pump running.
TEST(FrameCheck, KernelsAdvancingTheMd5GiveTheSameResultsAndDigest) {
    std::mt19937 rng(2207);
    const FrameCheckKernels& scalar = frame_check_kernels_for(KERNELS_SCALAR);
    for (const KernelLevel level : test::levels_run_here()) {
        const FrameCheckKernels& k = frame_check_kernels_for(level);
        for (const uint32_t n : {300u, 1153u, 4096u, 4608u}) {
            for (const uint32_t blocks : {0u, 1u, 3u, 400u}) {
                SCOPED_TRACE(testing::Message() << kernel_level_name(level) << " n " << n << ", "
                                                << blocks << " blocks");
                // Residuals of 16-bit stereo blocks, long predictors among
                // them (the multiply-adds of sample pairs), and of 24-bit
                // signals in 64-bit sums.
                std::vector<int16_t> block(2 * size_t(n));
                for (auto& v : block) v = static_cast<int16_t>(int32_t(rng()) >> (rng() % 8 + 16));
                std::vector<int32_t> s(n);
                for (auto& v : s) v = static_cast<int32_t>(rng()) >> 8;
                std::vector<int32_t> work(4 * (size_t(n) + 64));
                for (const uint32_t order : {2u, 8u, 9u, 12u, 13u, 32u}) {
                    int32_t coefs[32];
                    for (uint32_t j = 0; j < order; j++)
                        coefs[j] = static_cast<int32_t>(rng() << 17) >> 17;
                    const unsigned shift = rng() % 16;
                    const uint32_t assignment = 8 + rng() % 3;
                    const uint32_t ch = rng() % 2;
                    std::vector<uint32_t> a(n - order), b(n - order);
                    scalar.fold_residual16(block.data(), 2, n, assignment, ch, order, coefs, shift,
                                           a.data(), work.data());
                    test::with_md5_pump(rng, blocks, [&] {
                        k.fold_residual16(block.data(), 2, n, assignment, ch, order, coefs, shift,
                                          b.data(), work.data());
                    });
                    ASSERT_EQ(a, b) << "order " << order << ", assignment " << assignment;
                    scalar.fold_residual_wide(s.data(), n, order, coefs, shift, a.data());
                    test::with_md5_pump(rng, blocks, [&] {
                        k.fold_residual_wide(s.data(), n, order, coefs, shift, b.data());
                    });
                    ASSERT_EQ(a, b) << "order " << order << " (64 bits)";
                    scalar.fold_residual(s.data(), n, order, coefs, shift, a.data());
                    test::with_md5_pump(rng, blocks, [&] {
                        k.fold_residual(s.data(), n, order, coefs, shift, b.data());
                    });
                    ASSERT_EQ(a, b) << "order " << order << " (32 bits)";
                }
                // Rice runs of every length class: codes that fit sixteen
                // lanes, now and then a long one that stops a group, codes
                // of a parameter the 32-bit lanes do not take, and one
                // wrong code at a random place.
                for (const unsigned param : {0u, 4u, 11u, 20u, 26u}) {
                    std::vector<uint32_t> u(n);
                    for (auto& v : u) {
                        v = (rng() & ((1u << param) - 1)) | ((rng() % 4) << param);
                        if (rng() % 500 == 0) v += 40u << param;
                    }
                    uint64_t bits = 0;
                    const std::vector<uint8_t> data = rice_codes(u, param, &bits);
                    uint64_t p = 1;
                    bool proven = false;
                    test::with_md5_pump(rng, blocks,
                                        [&] { proven = rice_run_proven(k, data, &p, u, param); });
                    ASSERT_TRUE(proven) << "k " << param;
                    EXPECT_EQ(p, bits) << "k " << param;
                    std::vector<uint32_t> wrong = u;
                    wrong[rng() % n] ^= 1u << (rng() % (param + 1));
                    p = 1;
                    test::with_md5_pump(
                        rng, blocks, [&] { proven = rice_run_proven(k, data, &p, wrong, param); });
                    EXPECT_FALSE(proven) << "k " << param;
                }
            }
        }
    }
}

// Every length up to a few frames' worth, at every alignment, and frames
// of Tavol's largest sizes.
TEST(FrameCheck, Crc16AgreesWithTheBytewiseReference) {
    std::mt19937 rng(9);
    std::vector<uint8_t> bytes(70000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (const KernelLevel level : test::levels_run_here()) {
        const FrameCheckKernels& k = frame_check_kernels_for(level);
        for (int32_t length = 0; length < 2100; length++) {
            const size_t at = static_cast<size_t>(length) % 64;
            ASSERT_EQ(k.crc16(bytes.data() + at, length), crc16_bytewise(bytes.data() + at, length))
                << kernel_level_name(level) << ", " << length << " bytes";
        }
        for (const int32_t length : {4095, 4096, 4097, 16383, 65535, 69999}) {
            ASSERT_EQ(k.crc16(bytes.data() + 1, length), crc16_bytewise(bytes.data() + 1, length))
                << kernel_level_name(level) << ", " << length << " bytes";
        }
    }
}

}  // namespace
}  // namespace tavol
