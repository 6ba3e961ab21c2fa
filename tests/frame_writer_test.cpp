#include "bitstream/frame_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"
#include "encoder/encoder_state.h"
#include "support/flac_oracle.h"
#include "support/flac_stream_builder.h"

namespace tavol {
namespace {

using Bytes = std::vector<uint8_t>;

// A zero-filled state (it is megabytes large, so on the heap) with its own
// writer, as the encoder would hold them.
struct Fixture {
    std::unique_ptr<EncoderState> state = std::make_unique<EncoderState>();
    BitWriter writer{};
    Fixture() {
        build_crc_tables();
        state->bit_writer = &writer;
        state->bits_per_sample = 16;
        state->bits_per_sample_code = 4;
        state->block_size_extra = -1;
        state->lpc_precision = 12;
    }
};

Bytes stored(const BitWriter& w) {
    return Bytes(w.buffer_start,
                 w.buffer_start + (w.write_ptr - reinterpret_cast<uintptr_t>(w.buffer_start)));
}

// ---------------------------------------------------------------------------
// Frame header

struct HeaderCase {
    std::string name;
    int32_t block_size_code;
    int32_t block_size_extra;
    int32_t sample_rate_code;
    int32_t sample_rate_value;
    int32_t channels;
    int32_t channel_mode;
    uint32_t frame_number;
    int32_t variable_block_size;
    Bytes expected;
};

void fill_header_fields(EncoderState* st, const HeaderCase& c) {
    st->block_size_code = c.block_size_code;
    st->block_size_extra = c.block_size_extra;
    st->sample_rate_code = c.sample_rate_code;
    st->sample_rate_value = c.sample_rate_value;
    st->channels = c.channels;
    st->channel_code = c.channels - 1;
    st->channel_mode = c.channel_mode;
    st->frame_number = c.frame_number;
    st->params.variable_block_size = c.variable_block_size;
}

class FrameHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeader, Bytes) {
    const HeaderCase& c = GetParam();
    Fixture f;
    fill_header_fields(f.state.get(), c);
    Bytes buffer(64, 0xEE);
    writer_reset(&f.writer, buffer.data(), 64);
    write_frame_header(f.state.get());
    // The CRC-8 is left pending for the first subframe to follow.
    EXPECT_EQ(f.writer.free_bits, 24);
    EXPECT_EQ(writer_byte_count(&f.writer), static_cast<int32_t>(c.expected.size()));
    writer_flush(&f.writer);
    EXPECT_EQ(stored(f.writer), c.expected);
}

TEST_P(FrameHeader, CountingModeHasTheSameLengthAndAZeroCrc) {
    const HeaderCase& c = GetParam();
    Fixture f;
    fill_header_fields(f.state.get(), c);
    writer_reset(&f.writer, nullptr, 64);
    write_frame_header(f.state.get());
    EXPECT_EQ(writer_byte_count(&f.writer), static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(f.writer.free_bits, 24);
    EXPECT_EQ(f.writer.accumulator & 0xFF, 0u);
    EXPECT_EQ(f.writer.overflowed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, FrameHeader,
    ::testing::Values(
        HeaderCase{
            "Stereo44100Block4096", 12, -1, 9, 0, 2, 1, 0, 0, {0xFF, 0xF8, 0xC9, 0x18, 0x00, 0xC2}},
        HeaderCase{"Mono22050Block4608Frame1",
                   5,
                   -1,
                   6,
                   0,
                   1,
                   0,
                   1,
                   0,
                   {0xFF, 0xF8, 0x56, 0x08, 0x01, 0x7C}},
        // With a variable block size the coded number is a sample number,
        // which the format marks with the blocking-strategy bit: FF F9.
        HeaderCase{"VariableBlock1000AtSample70000MidSide",
                   7,
                   999,
                   9,
                   0,
                   2,
                   10,
                   70000,
                   1,
                   {0xFF, 0xF9, 0x79, 0xA8, 0xF0, 0x91, 0x85, 0xB0, 0x03, 0xE7, 0x15}},
        HeaderCase{"VariableMethodTwoAlsoMarksSampleNumbers",
                   6,
                   23,
                   9,
                   0,
                   2,
                   1,
                   0,
                   2,
                   {0xFF, 0xF9, 0x69, 0x18, 0x00, 0x17, 0xB8}},
        HeaderCase{"EightBitBlockSize",
                   6,
                   99,
                   9,
                   0,
                   1,
                   0,
                   0,
                   0,
                   {0xFF, 0xF8, 0x69, 0x08, 0x00, 0x63, 0x33}},
        HeaderCase{"Rate11025InHertz",
                   12,
                   -1,
                   13,
                   11025,
                   1,
                   0,
                   0,
                   0,
                   {0xFF, 0xF8, 0xCD, 0x08, 0x00, 0x2B, 0x11, 0x61}},
        HeaderCase{"Rate2050InTensOfHertz",
                   12,
                   -1,
                   14,
                   205,
                   1,
                   0,
                   0,
                   0,
                   {0xFF, 0xF8, 0xCE, 0x08, 0x00, 0x00, 0xCD, 0xE4}},
        HeaderCase{"Rate192000InKilohertz",
                   12,
                   -1,
                   12,
                   192,
                   2,
                   1,
                   0,
                   0,
                   {0xFF, 0xF8, 0xCC, 0x18, 0x00, 0xC0, 0x40}},
        HeaderCase{
            "Rate65535HasNoCode", 12, -1, 0, 0, 1, 0, 0, 0, {0xFF, 0xF8, 0xC0, 0x08, 0x00, 0xAF}},
        HeaderCase{
            "Block256HasItsOwnCode", 8, -1, 9, 0, 2, 1, 0, 0, {0xFF, 0xF8, 0x89, 0x18, 0x00, 0x44}},
        HeaderCase{
            "Block257", 7, 256, 9, 0, 2, 1, 0, 0, {0xFF, 0xF8, 0x79, 0x18, 0x00, 0x01, 0x00, 0x13}},
        HeaderCase{"Block32768",
                   7,
                   32767,
                   9,
                   0,
                   2,
                   1,
                   0,
                   0,
                   {0xFF, 0xF8, 0x79, 0x18, 0x00, 0x7F, 0xFF, 0x94}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

struct CodedNumberCase {
    uint32_t value;
    Bytes coded;
};

class CodedNumber : public ::testing::TestWithParam<CodedNumberCase> {};

TEST_P(CodedNumber, EveryLength) {
    Fixture f;
    fill_header_fields(f.state.get(), {"", 12, -1, 9, 0, 2, 1, GetParam().value, 0, {}});
    Bytes buffer(64);
    writer_reset(&f.writer, buffer.data(), 64);
    write_frame_header(f.state.get());
    writer_flush(&f.writer);
    const Bytes got = stored(f.writer);
    Bytes expected = {0xFF, 0xF8, 0xC9, 0x18};
    expected.insert(expected.end(), GetParam().coded.begin(), GetParam().coded.end());
    expected.push_back(static_cast<uint8_t>(crc8(expected.data(), int32_t(expected.size()))));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CodedNumber,
    ::testing::Values(CodedNumberCase{0x7F, {0x7F}}, CodedNumberCase{0x80, {0xC2, 0x80}},
                      CodedNumberCase{0x7FF, {0xDF, 0xBF}},
                      CodedNumberCase{0x800, {0xE0, 0xA0, 0x80}},
                      CodedNumberCase{0xFFFF, {0xEF, 0xBF, 0xBF}},
                      CodedNumberCase{0x10000, {0xF0, 0x90, 0x80, 0x80}},
                      CodedNumberCase{0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
                      CodedNumberCase{0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
                      CodedNumberCase{0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
                      CodedNumberCase{0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
                      CodedNumberCase{0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
                      CodedNumberCase{0x80000000, {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}},
                      CodedNumberCase{0xFFFFFFFF, {0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}}));

// ---------------------------------------------------------------------------
// Footer

TEST(FrameFooter, PadsAndAppendsTheFrameCrc) {
    Fixture f;
    fill_header_fields(f.state.get(), {"", 12, -1, 9, 0, 2, 1, 0, 0, {}});
    Bytes buffer(64);
    writer_reset(&f.writer, buffer.data(), 64);
    write_frame_header(f.state.get());
    writer_put(&f.writer, 3, 5);  // three bits of "subframe"
    write_frame_footer(f.state.get());
    EXPECT_EQ(f.writer.free_bits, 32);
    const Bytes got = stored(f.writer);
    ASSERT_EQ(got.size(), 6u + 1u + 2u);
    EXPECT_EQ(got[6], 0xA0);
    const uint16_t c = crc16(got.data(), 7);
    EXPECT_EQ(got[7], c >> 8);
    EXPECT_EQ(got[8], c & 0xFF);
    EXPECT_EQ(crc16(got.data(), 9), 0);
}

TEST(FrameFooter, AlignedSubframesGetNoPadding) {
    Fixture f;
    fill_header_fields(f.state.get(), {"", 12, -1, 9, 0, 2, 1, 0, 0, {}});
    Bytes buffer(64);
    writer_reset(&f.writer, buffer.data(), 64);
    write_frame_header(f.state.get());
    writer_put(&f.writer, 16, 0xBEEF);
    write_frame_footer(f.state.get());
    const Bytes got = stored(f.writer);
    ASSERT_EQ(got.size(), 6u + 2u + 2u);
    EXPECT_EQ(got[6], 0xBE);
    EXPECT_EQ(got[7], 0xEF);
    EXPECT_EQ(crc16(got.data(), 10), 0);

    writer_reset(&f.writer, nullptr, 64);
    write_frame_header(f.state.get());
    writer_put(&f.writer, 16, 0xBEEF);
    write_frame_footer(f.state.get());
    EXPECT_EQ(writer_byte_count(&f.writer), 10);
    EXPECT_EQ(f.writer.overflowed, 0);
}

// ---------------------------------------------------------------------------
// Subframes

void set_channel(ChannelState* cs, int32_t type, int32_t order, int32_t bits) {
    cs->subframe_type = type;
    cs->order = order;
    cs->sample_bits = bits;
    cs->type_code = type == 8 ? 8 + order : type == 32 ? 32 + order - 1 : type;
}

Bytes subframe_bytes(Fixture* f) {
    Bytes buffer(4096);
    writer_reset(&f->writer, buffer.data(), 4096);
    write_subframes(f->state.get());
    const int32_t count = writer_byte_count(&f->writer);
    writer_flush(&f->writer);
    EXPECT_EQ(writer_byte_count(&f->writer), count);
    return stored(f->writer);
}

TEST(Subframes, ConstantMinusFive) {
    Fixture f;
    f.state->channels = 1;
    f.state->frame_block_size = 4096;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 0, 0, 16);
    cs.residual[0] = -5;
    EXPECT_EQ(subframe_bytes(&f), (Bytes{0x00, 0xFF, 0xFB}));
}

TEST(Subframes, FixedOrderTwo) {
    Fixture f;
    f.state->channels = 1;
    f.state->frame_block_size = 8;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 8, 2, 16);
    const int32_t values[8] = {100, 102, 0, 1, -1, 2, 0, -2};
    std::copy(values, values + 8, cs.residual);
    cs.rice.partition_order = 0;
    cs.rice.rice_params[0] = 1;
    EXPECT_EQ(subframe_bytes(&f), (Bytes{0x14, 0x00, 0x64, 0x00, 0x66, 0x00, 0x65, 0x94, 0xC0}));
}

TEST(Subframes, LpcOrderOneInASideChannel) {
    Fixture f;
    f.state->channels = 1;
    f.state->frame_block_size = 8;
    f.state->lpc_precision = 12;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 32, 1, 17);
    cs.shift = 9;
    cs.coefs[0] = 500;
    const int32_t values[8] = {-3, 0, -1, 1, 5, -6, 0, 3};
    std::copy(values, values + 8, cs.residual);
    cs.rice.partition_order = 1;
    cs.rice.rice_params[0] = 0;
    cs.rice.rice_params[1] = 2;
    EXPECT_EQ(subframe_bytes(&f),
              (Bytes{0x40, 0xFF, 0xFE, 0xDA, 0x47, 0xD0, 0x10, 0xA4, 0x8C, 0x78, 0xC0}));
}

TEST(Subframes, EmptyFirstPartitionStillHasItsParameter) {
    // Order 2, n = 4, p = 1: s = 2 equals the order, so partition 0 is empty.
    Fixture f;
    f.state->channels = 1;
    f.state->frame_block_size = 4;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 8, 2, 16);
    const int32_t values[4] = {-1, 1, 0, -1};
    std::copy(values, values + 4, cs.residual);
    cs.rice.partition_order = 1;
    cs.rice.rice_params[0] = 9;
    cs.rice.rice_params[1] = 0;
    // 0 001010 0 | FFFF 0001 | 00 0001 | 1001 | 0000 1 01
    EXPECT_EQ(subframe_bytes(&f), (Bytes{0x14, 0xFF, 0xFF, 0x00, 0x01, 0x06, 0x42, 0x80}));
}

TEST(Subframes, FixedOrderZeroHasNoWarmup) {
    Fixture f;
    f.state->channels = 1;
    f.state->frame_block_size = 2;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 8, 0, 16);
    cs.residual[0] = 0;
    cs.residual[1] = 1;
    cs.rice.partition_order = 0;
    cs.rice.rice_params[0] = 0;
    // 0 001000 0 | 00 0000 0000 | 1 | 001
    EXPECT_EQ(subframe_bytes(&f), (Bytes{0x10, 0x00, 0x24}));
}

TEST(Subframes, VerbatimAndConstantSizes) {
    Fixture f;
    f.state->channels = 2;
    f.state->frame_block_size = 24;
    set_channel(&f.state->channel_states[0], 1, 0, 16);
    set_channel(&f.state->channel_states[1], 1, 0, 17);
    for (int i = 0; i < 24; i++) {
        f.state->channel_states[0].residual[i] = -32768 + i;
        f.state->channel_states[1].residual[i] = 65535 - i;
    }
    writer_reset(&f.writer, nullptr, 4096);
    write_subframes(f.state.get());
    EXPECT_EQ(writer_byte_count(&f.writer), (8 + 24 * 16 + 8 + 24 * 17 + 7) / 8);
    EXPECT_EQ(f.writer.free_bits, 32 - (8 + 24 * 16 + 8 + 24 * 17) % 32);

    set_channel(&f.state->channel_states[0], 0, 0, 16);
    set_channel(&f.state->channel_states[1], 0, 0, 17);
    writer_reset(&f.writer, nullptr, 4096);
    write_subframes(f.state.get());
    EXPECT_EQ(writer_byte_count(&f.writer), (8 + 16 + 8 + 17 + 7) / 8);
    EXPECT_EQ(f.writer.free_bits, 32 - (8 + 16 + 8 + 17) % 32);
}

// The residual section against the plainest writing of it, one
// writer_put_rice per value, on random residuals of every size.
TEST(Subframes, ResidualSectionMatchesPlainRiceCodes) {
    std::mt19937 rng(4242);
    Fixture f;
    for (int round = 0; round < 300; round++) {
        const int p = static_cast<int>(rng() % 9);
        const int32_t n = (1 + static_cast<int32_t>(rng() % 40)) << p;
        const int32_t s = n >> p;
        const int32_t order = static_cast<int32_t>(rng() % std::min<int32_t>(s + 1, 33));
        ChannelState& cs = f.state->channel_states[0];
        set_channel(&cs, 8, std::min(order, 4), 16);
        cs.order = order;
        cs.rice.partition_order = p;
        for (int i = 0; i < (1 << p); i++)
            cs.rice.rice_params[i] = static_cast<int32_t>(rng() % 15);
        // Magnitudes around each partition's parameter, so that unary parts
        // run from nothing to thousands of bits.
        for (int32_t i = 0; i < n; i++) {
            const int bits = static_cast<int>(rng() % (cs.rice.rice_params[i / s] + 12));
            cs.residual[i] = static_cast<int32_t>(rng() % (1u << bits)) * (rng() % 2 ? 1 : -1);
        }
        f.state->channels = 1;
        f.state->frame_block_size = n;

        Bytes buffer(static_cast<size_t>(n) * 1024 + 64);
        const auto length = static_cast<int32_t>(buffer.size());
        writer_reset(&f.writer, buffer.data(), length);
        writer_put(&f.writer, static_cast<int>(1 + rng() % 31), 0);  // any alignment
        const BitWriter start = f.writer;
        write_residual(f.state.get(), 0);
        writer_flush(&f.writer);

        Bytes expected_buffer(buffer.size());
        BitWriter ref = start;
        ref.buffer_start = expected_buffer.data();
        ref.write_ptr = reinterpret_cast<uintptr_t>(expected_buffer.data()) +
                        (start.write_ptr - reinterpret_cast<uintptr_t>(start.buffer_start));
        ref.buffer_end = reinterpret_cast<uintptr_t>(expected_buffer.data()) + buffer.size();
        writer_put(&ref, 2, 0);
        writer_put(&ref, 4, static_cast<uint32_t>(p));
        int32_t j = order;
        for (int i = 0; i < (1 << p); i++) {
            const int k = cs.rice.rice_params[i];
            writer_put(&ref, 4, static_cast<uint32_t>(k));
            for (const int32_t end = (i + 1) * s; j < end; j++)
                writer_put_rice(&ref, k, cs.residual[j]);
        }
        writer_flush(&ref);
        ASSERT_EQ(f.writer.overflowed, 0);
        ASSERT_EQ(writer_byte_count(&f.writer), writer_byte_count(&ref)) << "round " << round;
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + writer_byte_count(&f.writer),
                               expected_buffer.begin()))
            << "round " << round;
    }
}

// A frame too large for its buffer leaves the writer overflowed, with
// nothing stored past the end, whichever way the codes split into puts.
TEST(Subframes, FrameThatDoesNotFitOverflowsAtAnyLength) {
    Fixture f;
    fill_header_fields(f.state.get(), {"", 12, -1, 9, 0, 1, 0, 0, 0, {}});
    f.state->frame_block_size = 256;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 8, 1, 16);
    std::mt19937 rng(3);
    cs.rice.partition_order = 2;
    for (int i = 0; i < 4; i++) cs.rice.rice_params[i] = i * 3;
    // Some unary parts longer than 31 bits in every partition.
    for (int i = 0; i < 256; i++) {
        const uint32_t range = 64u << cs.rice.rice_params[i / 64];
        cs.residual[i] = static_cast<int32_t>(rng() % range) - static_cast<int32_t>(range / 2);
    }

    writer_reset(&f.writer, nullptr, 1 << 20);
    write_frame_header(f.state.get());
    write_subframes(f.state.get());
    write_frame_footer(f.state.get());
    const int32_t full = writer_byte_count(&f.writer);
    for (int32_t length = 0; length < full + 8; length++) {
        Bytes buffer(static_cast<size_t>(full) + 16, 0xEE);
        writer_reset(&f.writer, buffer.data(), length);
        write_frame_header(f.state.get());
        write_subframes(f.state.get());
        write_frame_footer(f.state.get());
        // The footer's last put needs four free bytes after the frame's
        // first full - 2 bytes.
        ASSERT_EQ(f.writer.overflowed, length < full + 2 ? 1 : 0) << length;
        for (size_t i = static_cast<size_t>(length); i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], 0xEE) << length;
    }
}

}  // namespace
}  // namespace tavol
