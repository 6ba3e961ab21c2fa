/*
 * Checks the frame writers apart from the encoder: hand-filled FrameRecords go in, and the bits
 * that come out are compared with fixed bytes, with plain bit-by-bit writing, or with what libFLAC
 * decodes. A frame is made by resetting the BitWriter, then writing header, subframes and footer
 * in that order, because the footer's CRC-16 covers what came before. A null buffer makes the
 * writer count without storing. The stream tests build on this through HandStream, which turns a
 * FramePlan into channel records, writes the frame and keeps the audio that the decoder must give
 * back.
 */
#include "bitstream/frame_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"
#include "support/assembled_stream.h"
#include "support/flac_oracle.h"
#include "support/flac_stream_builder.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

using Bytes = std::vector<uint8_t>;

// What the writers are given, kept as the tests set it: the header's fields
// under the names the encoder gives them, and zero-filled channel records
// for up to eight channels of 65535 samples. Nothing of the encoder.
struct FrameRecords {
    int32_t channels = 0;
    int32_t channel_code = 0;
    int32_t sample_rate = 0;
    int32_t sample_rate_code = 0;
    int32_t sample_rate_value = 0;
    int32_t bits_per_sample = 0;
    int32_t bits_per_sample_code = 0;
    struct {
        int32_t variable_block_size = 0;
    } params;
    int32_t lpc_precision = 0;
    uint32_t frame_number = 0;
    int32_t frame_block_size = 0;
    int32_t block_size_code = 0;
    int32_t block_size_extra = 0;
    int32_t channel_mode = 0;
    // The pointers in these records lead into `memory`, so a copied FrameRecords would still point
    // at the original's samples. Fixture holds it by pointer and it is never copied.
    ChannelState channel_states[kMaxChannels] = {};
    BitWriter* bit_writer = nullptr;
    std::vector<int32_t> memory = std::vector<int32_t>(2 * kMaxChannels * kMaxBlockSize, 0);

    FrameRecords() {
        // The memory is cut into blocks of kMaxBlockSize, two per channel: channel c has its
        // samples in block 2c and its residual in block 2c + 1. Channel 3, for example, uses
        // blocks 6 and 7.
        for (size_t c = 0; c < kMaxChannels; c++) {
            channel_states[c].samples = memory.data() + 2 * c * kMaxBlockSize;
            channel_states[c].residual = memory.data() + (2 * c + 1) * kMaxBlockSize;
        }
    }
};

// Picks the channel assignment from two fields: a nonzero channel_mode wins, otherwise
// channel_code, the channel count less one, is used. Six channels have mode 0 and code 5. This
// function has to stand above the test class FrameHeader, which from its declaration on hides the
// writers' struct of that name.
FrameHeader header_of(const FrameRecords& r) {
    return FrameHeader{
        .variable_block_size = r.params.variable_block_size != 0,
        .number = r.frame_number,
        .block_size_code = r.block_size_code,
        .block_size_extra = r.block_size_extra,
        .sample_rate_code = r.sample_rate_code,
        .sample_rate_value = r.sample_rate_value,
        .channel_assignment = r.channel_mode != 0 ? r.channel_mode : r.channel_code,
        .bits_per_sample_code = r.bits_per_sample_code,
    };
}

// This and the next three functions overload the writers' own names for a FrameRecords, so that
// tests read like the encoder's sequence of calls. The inner calls reach the real writers through
// their argument types, and the kernels are those chosen for the running CPU.
void write_frame_header(FrameRecords* r) {
    write_frame_header(r->bit_writer, header_of(*r));
}
void write_subframes(FrameRecords* r) {
    write_subframes(test::cpu_kernels().bitstream, r->bit_writer, r->channel_states, r->channels,
                    r->frame_block_size, r->lpc_precision);
}
void write_frame_footer(FrameRecords* r) {
    write_frame_footer(test::cpu_kernels().bitstream, r->bit_writer);
}
void write_residual(FrameRecords* r, int channel) {
    write_residual(test::cpu_kernels().bitstream, r->bit_writer, r->channel_states[channel],
                   r->frame_block_size);
}

// The records with their own writer.
struct Fixture {
    std::unique_ptr<FrameRecords> state = std::make_unique<FrameRecords>();
    BitWriter writer{};
    Fixture() {
        state->bit_writer = &writer;
        state->bits_per_sample = 16;
        state->bits_per_sample_code = 4;
        state->block_size_extra = -1;
        state->lpc_precision = 12;
    }
};

// Gives the bytes that have left the accumulator. Bits still pending are not among them, so
// writer_flush has to come first unless the footer has just emptied the accumulator.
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

// Sets the fields that vary between headers; the sample size stays as Fixture left it.
void fill_header_fields(FrameRecords* st, const HeaderCase& c) {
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

// An encoder that measures a frame relies on the count being the same as when writing. With no
// stored bytes to run over, the checksum is put as zero, yet it still takes its eight bits.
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

// In the first case C9 holds block size code 12 and rate code 9, and 18 holds channel assignment 1
// and sample size code 4 shifted left by one. In the mid/side case sample number 70000 is 0x11170,
// which splits into the bits 000, 010001, 000101 and 110000 and so becomes F0 91 85 B0. The
// explicit block size follows as 999, or 03 E7, and the CRC-8 closes the header.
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

// A frame or sample number and its coded form, which works like UTF-8 stretched to seven bytes.
// Lengths one to six carry 7, 11, 16, 21, 26 and 31 bits, and seven bytes cover the rest of the
// 32-bit range.
struct CodedNumberCase {
    uint32_t value;
    Bytes coded;
};

class CodedNumber : public ::testing::TestWithParam<CodedNumberCase> {};

TEST_P(CodedNumber, EveryLength) {
    Fixture f;
    // Only the number varies. The name and the expected bytes are left empty because
    // fill_header_fields does not read them.
    fill_header_fields(f.state.get(), {"", 12, -1, 9, 0, 2, 1, GetParam().value, 0, {}});
    Bytes buffer(64);
    writer_reset(&f.writer, buffer.data(), 64);
    write_frame_header(f.state.get());
    writer_flush(&f.writer);
    const Bytes got = stored(f.writer);
    // The four bytes before the number are those of the stereo 4096-sample header above. The CRC-8
    // is computed here, since the header cases already pin it to fixed values.
    Bytes expected = {0xFF, 0xF8, 0xC9, 0x18};
    expected.insert(expected.end(), GetParam().coded.begin(), GetParam().coded.end());
    expected.push_back(static_cast<uint8_t>(crc8(expected.data(), int32_t(expected.size()))));
    EXPECT_EQ(got, expected);
}

// The values come in neighbours, the last of one length and the first of the next: 0x7F is one
// byte, and 0x80 becomes C2 80.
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
    // The value 5 in three bits is 101, which zero padding completes to 10100000, the 0xA0
    // expected below.
    writer_put(&f.writer, 3, 5);  // three bits of "subframe"
    write_frame_footer(f.state.get());
    // The footer leaves nothing pending, so the bytes can be read without a flush.
    EXPECT_EQ(f.writer.free_bits, 32);
    const Bytes got = stored(f.writer);
    ASSERT_EQ(got.size(), 6u + 1u + 2u);
    EXPECT_EQ(got[6], 0xA0);
    // The checksum covers the seven bytes ahead of it and is stored high byte first. Run over all
    // nine bytes it gives zero, which is how a decoder can check the frame.
    const uint16_t c = crc16_table_driven(got.data(), 7);
    EXPECT_EQ(got[7], c >> 8);
    EXPECT_EQ(got[8], c & 0xFF);
    EXPECT_EQ(crc16_table_driven(got.data(), 9), 0);
}

TEST(FrameFooter, AlignedSubframesGetNoPadding) {
    Fixture f;
    fill_header_fields(f.state.get(), {"", 12, -1, 9, 0, 2, 1, 0, 0, {}});
    Bytes buffer(64);
    writer_reset(&f.writer, buffer.data(), 64);
    write_frame_header(f.state.get());
    // With the CRC-8 pending, these 16 bits end on a byte boundary, so the CRC-16 has to follow at
    // once. A needless padding byte would make the frame eleven bytes long.
    writer_put(&f.writer, 16, 0xBEEF);
    write_frame_footer(f.state.get());
    const Bytes got = stored(f.writer);
    ASSERT_EQ(got.size(), 6u + 2u + 2u);
    EXPECT_EQ(got[6], 0xBE);
    EXPECT_EQ(got[7], 0xEF);
    EXPECT_EQ(crc16_table_driven(got.data(), 10), 0);

    // The same frame again without a buffer: the count has to be ten as well, though nothing is
    // stored.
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

// Returns the bytes of all subframes without header or footer. The count is taken before and after
// the flush because pending bits already count as a full byte, so padding must not change it.
Bytes subframe_bytes(Fixture* f) {
    Bytes buffer(4096);
    writer_reset(&f->writer, buffer.data(), 4096);
    write_subframes(f->state.get());
    const int32_t count = writer_byte_count(&f->writer);
    writer_flush(&f->writer);
    EXPECT_EQ(writer_byte_count(&f->writer), count);
    return stored(f->writer);
}

// One channel's subframe, bit by bit.
struct SubframeCase {
    const char* name;
    int32_t type;
    int32_t order;
    int32_t bits;
    int32_t n;
    std::vector<int32_t> residual;  // warm-up samples first
    int32_t partition_order;
    std::vector<int32_t> rice_params;
    int32_t shift;
    int32_t coef;  // the one coefficient of an order-1 predictor
    Bytes expected;
};

TEST(Subframes, Bytes) {
    // In the fixed order 2 case the warm-up samples 100 and 102 are stored plainly as 0064 and
    // 0066. After the six zero bits of method and partition order and the parameter 0001, the
    // residuals 0, 1, -1, 2, 0, -2 fold to 0, 2, 1, 4, 0, 3. With k = 1 they become 10, 010, 11,
    // 0010, 10 and 011, and zero padding fills the last byte: 00 65 94 C0.
    const SubframeCase cases[] = {
        {"constant -5", 0, 0, 16, 4096, {-5}, 0, {}, 0, 0, {0x00, 0xFF, 0xFB}},
        {"fixed order 2",
         8,
         2,
         16,
         8,
         {100, 102, 0, 1, -1, 2, 0, -2},
         0,
         {1},
         0,
         0,
         {0x14, 0x00, 0x64, 0x00, 0x66, 0x00, 0x65, 0x94, 0xC0}},
        // Precision 12, shift 9, a 17-bit side channel.
        {"LPC order 1 in a side channel",
         32,
         1,
         17,
         8,
         {-3, 0, -1, 1, 5, -6, 0, 3},
         1,
         {0, 2},
         9,
         500,
         {0x40, 0xFF, 0xFE, 0xDA, 0x47, 0xD0, 0x10, 0xA4, 0x8C, 0x78, 0xC0}},
        // n = 4, p = 1: s = 2 equals the order, so partition 0 is empty.
        // 0 001010 0 | FFFF 0001 | 00 0001 | 1001 | 0000 1 01
        {"empty first partition keeps its parameter",
         8,
         2,
         16,
         4,
         {-1, 1, 0, -1},
         1,
         {9, 0},
         0,
         0,
         {0x14, 0xFF, 0xFF, 0x00, 0x01, 0x06, 0x42, 0x80}},
        // 0 001000 0 | 00 0000 0000 | 1 | 001
        {"fixed order 0 has no warm-up", 8, 0, 16, 2, {0, 1}, 0, {0}, 0, 0, {0x10, 0x00, 0x24}},
    };
    for (const SubframeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.state->channels = 1;
        f.state->frame_block_size = c.n;
        ChannelState& cs = f.state->channel_states[0];
        set_channel(&cs, c.type, c.order, c.bits);
        std::copy(c.residual.begin(), c.residual.end(), cs.residual);
        cs.rice.partition_order = c.partition_order;
        std::copy(c.rice_params.begin(), c.rice_params.end(), cs.rice.rice_params);
        cs.shift = c.shift;
        // One coefficient is enough, as the LPC case has order 1; the other kinds do not write
        // any.
        cs.coefs[0] = c.coef;
        EXPECT_EQ(subframe_bytes(&f), c.expected);
    }
}

TEST(Subframes, VerbatimAndConstantSizes) {
    Fixture f;
    f.state->channels = 2;
    f.state->frame_block_size = 24;
    set_channel(&f.state->channel_states[0], 1, 0, 16);
    set_channel(&f.state->channel_states[1], 1, 0, 17);
    // The values start at the ends of their ranges, the lowest 16-bit and the highest 17-bit
    // number.
    for (int i = 0; i < 24; i++) {
        f.state->channel_states[0].residual[i] = -32768 + i;
        f.state->channel_states[1].residual[i] = 65535 - i;
    }
    writer_reset(&f.writer, nullptr, 4096);
    write_subframes(f.state.get());
    // Subframes follow one another without alignment, so the bits are summed before rounding: 8 +
    // 384 + 8 + 408 = 808 bits are 101 bytes. Of the last word 8 bits are used and 24 are free.
    EXPECT_EQ(writer_byte_count(&f.writer), (8 + 24 * 16 + 8 + 24 * 17 + 7) / 8);
    EXPECT_EQ(f.writer.free_bits, 32 - (8 + 24 * 16 + 8 + 24 * 17) % 32);

    // The same channels as constants need one value each: 8 + 16 + 8 + 17 = 49 bits, or 7 bytes,
    // with 15 bits free.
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
        // The block is a multiple of 2^p, so that all partitions have the same length s, from 1 to
        // 40. The order is at most s and at most 32; when it equals s, the first partition has no
        // residual at all.
        const int p = static_cast<int>(rng() % 9);
        const int32_t n = (1 + static_cast<int32_t>(rng() % 40)) << p;
        const int32_t s = n >> p;
        const int32_t order = static_cast<int32_t>(rng() % std::min<int32_t>(s + 1, 33));
        ChannelState& cs = f.state->channel_states[0];
        // The order is passed capped at 4, to keep the fixed type code in range, and then set to
        // its real value. Only the residual section is written here, and it needs the order just
        // to skip the warm-up.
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

        // A folded residual is below 2^(k + 12), so its unary part is shorter than 4096 bits and
        // the code takes little more than 512 bytes. At 1024 bytes a value the buffer cannot run
        // out.
        Bytes buffer(static_cast<size_t>(n) * 1024 + 64);
        const auto length = static_cast<int32_t>(buffer.size());
        writer_reset(&f.writer, buffer.data(), length);
        writer_put(&f.writer, static_cast<int>(1 + rng() % 31), 0);  // any alignment
        // Copied after the alignment bits, so that the reference starts with the same pending
        // bits. Its pointers are then moved to the same offset in a buffer of its own.
        const BitWriter start = f.writer;
        write_residual(f.state.get(), 0);
        writer_flush(&f.writer);

        Bytes expected_buffer(buffer.size());
        BitWriter ref = start;
        ref.buffer_start = expected_buffer.data();
        ref.write_ptr = reinterpret_cast<uintptr_t>(expected_buffer.data()) +
                        (start.write_ptr - reinterpret_cast<uintptr_t>(start.buffer_start));
        ref.buffer_end = reinterpret_cast<uintptr_t>(expected_buffer.data()) + buffer.size();
        // Two zero bits name the coding with four-bit Rice parameters, and the partition order
        // follows in four bits.
        writer_put(&ref, 2, 0);
        writer_put(&ref, 4, static_cast<uint32_t>(p));
        // The index runs on across partitions. Starting at the order shortens the first partition,
        // while its end stays at s.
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

// The folded value q * 2^k + low as the residual that folds to it.
int32_t value_with(int k, uint32_t q, uint32_t low) {
    const uint32_t u = (q << k) | low;
    return (u & 1) ? -static_cast<int32_t>((u - 1) / 2) - 1 : static_cast<int32_t>(u / 2);
}

// Writes `values` as one partition with parameter k after `align` bits
// (0 for a whole word), through the residual writer and through one
// writer_put_rice per value, and expects the same bytes. With
// `short_buffers`, also into every buffer length up to the full one: both
// must overflow alike and store nothing past the end.
void expect_plain_rice_codes(int k, const std::vector<int32_t>& values, bool short_buffers) {
    const auto write = [](BitWriter* w, uint8_t* buffer, int32_t length, int align, int k,
                          const std::vector<int32_t>& values, bool plain, Fixture* f) {
        writer_reset(w, buffer, length);
        // An alignment of zero means an empty accumulator, which is reached by filling one whole
        // word.
        writer_put(w, align == 0 ? 32 : align, 0);
        if (plain) {
            writer_put(w, 2, 0);
            writer_put(w, 4, 0);
            writer_put(w, 4, static_cast<uint32_t>(k));
            for (const int32_t v : values) writer_put_rice(w, k, v);
        } else {
            write_residual(f->state.get(), 0);  // through the state's writer, w
        }
        // More bits after the last code show whether it left the accumulator in a proper state,
        // and not only whether its own bits were right.
        writer_put(w, 16, 0);  // as the footer's CRC-16 would
        writer_flush(w);
    };
    Fixture f;
    f.state->channels = 1;
    ChannelState& cs = f.state->channel_states[0];
    set_channel(&cs, 8, 0, 16);
    // With one partition and order 0, no value is taken as warm-up, so all of them are Rice-coded.
    cs.rice.partition_order = 0;
    for (size_t i = 0; i < values.size(); i++) cs.residual[i] = values[i];
    f.state->frame_block_size = static_cast<int32_t>(values.size());
    cs.rice.rice_params[0] = k;
    for (int align = 0; align < 32; align++) {
        SCOPED_TRACE(testing::Message() << "k " << k << ", " << align << " bits pending");
        // Ample even for the two extreme values at k = 14: each has a unary part of 262143 bits,
        // about 32 KiB, against 256 KiB of room.
        const int32_t room = 1 << 18;
        Bytes got(room), want(room);
        BitWriter plain{};
        write(&f.writer, got.data(), room, align, k, values, false, &f);
        write(&plain, want.data(), room, align, k, values, true, &f);
        ASSERT_EQ(f.writer.overflowed, 0);
        ASSERT_EQ(stored(f.writer), stored(plain));
        if (!short_buffers) continue;
        const int32_t full = writer_byte_count(&plain);
        // The writer is told `length`, but the vectors are longer and filled with 0xEE, so that a
        // store past the end can be seen. Lengths beyond the full one are included because the
        // writer can need some spare room to finish.
        for (int32_t length = 0; length <= full + 4; length++) {
            Bytes a(static_cast<size_t>(full) + 8, 0xEE), b(a);
            write(&f.writer, a.data(), length, align, k, values, false, &f);
            write(&plain, b.data(), length, align, k, values, true, &f);
            ASSERT_EQ(f.writer.overflowed, plain.overflowed) << "length " << length;
            for (size_t i = static_cast<size_t>(length); i < a.size(); i++)
                ASSERT_EQ(a[i], 0xEE) << "length " << length;
        }
    }
}

// The residual writer codes a value in one field when its unary part,
// closing bit and low bits fill at most 32 bits (q <= 31 - k), and through
// the plain writer otherwise. Codes right at that limit and one past it, at
// every parameter and with every number of bits already pending, must give
// the plain writer's bits; so must the largest folds. In a short buffer both
// must overflow alike and store nothing past its end.
TEST(Subframes, RiceCodesAtTheSingleFieldLimitMatchPlainCodes) {
    for (int k = 0; k <= 14; k++) {
        // At k = 4 the limit is q = 27: 27 zeros, the closing bit and 4 low bits make 32. With q =
        // 28 the code needs 33 bits and has to be split.
        const uint32_t limit = static_cast<uint32_t>(31 - k);
        const uint32_t top = (1u << k) - 1;
        std::vector<int32_t> values;
        for (const uint32_t q :
             {limit, limit + 1, limit, limit - 1, limit + 1, limit + 1, 0u, limit})
            for (const uint32_t low : {0u, top}) values.push_back(value_with(k, q, low));
        if (k == 14) {
            values.push_back(INT32_MIN);
            values.push_back(INT32_MAX);
        }
        // The largest folds make the frame long.
        expect_plain_rice_codes(k, values, k != 14);
    }
}

// Codes of at most 28 bits (q <= 27 - k) go out two at a time: codes at
// that limit and one past it, first or second in a pair, pairs of two at the
// limit and of two past it (first, where the pairing is not yet shifted),
// and a last unpaired code at the limit or past it, must give the plain
// writer's bits and overflow as it does.
TEST(Subframes, RiceCodePairsAtTheirLimitMatchPlainCodes) {
    for (int k = 0; k <= 14; k++) {
        const uint32_t top = (1u << k) - 1;
        // At k = 4 this is q = 23, as 23 + 1 + 4 makes 28 bits.
        const uint32_t limit = 27u - k;
        for (const uint32_t last : {limit, limit + 1}) {
            // Six groups of three and the closing value make 19 codes. The odd total is what
            // leaves the last one without a partner.
            std::vector<int32_t> values;
            for (const auto& [first, second] :
                 std::vector<std::pair<uint32_t, uint32_t>>{{limit + 1, limit + 1},
                                                            {limit, limit},
                                                            {limit + 1, 0},
                                                            {0, limit + 1},
                                                            {limit, 1},
                                                            {1, limit}}) {
                values.push_back(value_with(k, first, top));
                values.push_back(value_with(k, second, 0));
                values.push_back(value_with(k, 0, 0));  // shifts the pairing by one
            }
            values.push_back(value_with(k, last, top));
            expect_plain_rice_codes(k, values, true);
        }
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
        // The range grows with the parameter, so that quotients reach 63 in each partition whether
        // k is 0, 3, 6 or 9.
        const uint32_t range = 64u << cs.rice.rice_params[i / 64];
        cs.residual[i] = static_cast<int32_t>(rng() % range) - static_cast<int32_t>(range / 2);
    }

    // A counting pass finds the full length, from which the buffer lengths to try are taken.
    writer_reset(&f.writer, nullptr, 1 << 20);
    write_frame_header(f.state.get());
    write_subframes(f.state.get());
    write_frame_footer(f.state.get());
    const int32_t full = writer_byte_count(&f.writer);
    // The loop goes past the full length on purpose. Lengths full and full + 1 hold the frame's
    // bytes but still count as overflowed, and from full + 2 on the frame must succeed.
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

// ---------------------------------------------------------------------------
// Whole streams through libFLAC. Each channel's subframe is chosen by hand
// and its residual computed here with a plain predictor, so the decoder must
// run the inverse prediction to get the samples back.

enum Kind { CONSTANT = 0, VERBATIM = 1, FIXED = 8, LPC = 32 };

// How one coded channel is to be written. The precision of the coefficients is not kept here: it
// belongs to the frame, so FramePlan's lpc_precision has to be wide enough for the coefs of all
// its channels.
struct ChannelPlan {
    Kind kind = VERBATIM;
    int32_t order = 0;
    int32_t shift = 0;
    std::vector<int32_t> coefs;  // LPC, coefs[0] weighs the latest sample
    int32_t partition_order = 0;
    int32_t rice_param = -1;  // -1: estimated per partition
};

// One frame before coding. `audio` holds the original channels even for stereo modes, and
// `channels` describes the coded ones: in mode 9 channels[0] is applied to the side signal.
struct FramePlan {
    int32_t channel_mode = 0;  // 0 (not stereo), 1, 8, 9 or 10
    int32_t lpc_precision = 12;
    std::vector<ChannelPlan> channels;
    std::vector<std::vector<int32_t>> audio;  // per channel, the block's samples
};

template <typename T>
size_t sz(T v) {
    return static_cast<size_t>(v);
}

ChannelPlan constant() {
    return {CONSTANT, 0, 0, {}, 0, -1};
}
ChannelPlan verbatim() {
    return {VERBATIM, 0, 0, {}, 0, -1};
}

// Predicts sample i from those before it, in 64 bits so that 32 products cannot overflow. It reads
// up to `order` samples back, so callers must not ask for a warm-up sample.
int64_t predict(const ChannelPlan& plan, const std::vector<int32_t>& x, size_t i) {
    if (plan.kind == LPC) {
        int64_t sum = 0;
        for (int32_t j = 0; j < plan.order; j++) sum += int64_t{plan.coefs[j]} * x[i - 1 - j];
        // The shift rounds towards minus infinity, as the decoder's does: -3 >> 1 is -2. Division
        // would round to -1 and lose the match.
        return sum >> plan.shift;
    }
    // Samples that the order does not use are taken as zero, which avoids reading before the start
    // of the block. Order 2 continues a straight line: after 100 and 102 it predicts 104.
    const int64_t a = plan.order > 0 ? x[i - 1] : 0, b = plan.order > 1 ? x[i - 2] : 0;
    const int64_t c = plan.order > 2 ? x[i - 3] : 0, d = plan.order > 3 ? x[i - 4] : 0;
    switch (plan.order) {
        case 1:
            return a;
        case 2:
            return 2 * a - b;
        case 3:
            return 3 * a - 3 * b + c;
        case 4:
            return 4 * a - 6 * b + 4 * c - d;
        default:
            return 0;
    }
}

// Fills a channel record the way the analysis would have left it.
void fill_channel(ChannelState* cs, const ChannelPlan& plan, const std::vector<int32_t>& x,
                  int32_t bits) {
    const auto n = static_cast<int32_t>(x.size());
    set_channel(cs, plan.kind, plan.kind == FIXED || plan.kind == LPC ? plan.order : 0, bits);
    cs->shift = plan.shift;
    for (size_t j = 0; j < plan.coefs.size(); j++) cs->coefs[j] = plan.coefs[j];
    if (plan.kind == CONSTANT) {
        // The subframe stores one value for the whole block, so a block that varies would be lost
        // without notice.
        for (int32_t v : x) ASSERT_EQ(v, x[0]) << "a constant subframe needs a constant block";
        cs->residual[0] = x[0];
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        // Verbatim samples and warm-up samples share the residual array with the prediction
        // errors, and are stored there unchanged.
        const bool warmup = plan.kind == VERBATIM || i < cs->order;
        const int64_t r = warmup ? x[sz(i)] : x[sz(i)] - predict(plan, x, sz(i));
        // The difference is formed in 64 bits but stored in 32, so it has to survive the
        // narrowing.
        ASSERT_EQ(r, int32_t(r));
        cs->residual[i] = static_cast<int32_t>(r);
    }
    const int32_t p = plan.partition_order;
    // Partitions have equal lengths, so the block has to divide evenly: 100 samples allow order 2,
    // with 25 each, but not order 3.
    ASSERT_EQ(n % (1 << p), 0);
    cs->rice.partition_order = p;
    const int32_t s = n >> p;
    for (int32_t part = 0; part < (1 << p); part++) {
        int32_t k = plan.rice_param;
        if (k < 0) {
            uint64_t sum = 0, count = 0;
            // Warm-up samples are not Rice-coded and are left out of the sum. Where they fill the
            // whole first partition, the count stays 0 and so does k.
            for (int32_t i = std::max(part * s, cs->order); i < (part + 1) * s; i++, count++)
                sum += 2 * static_cast<uint64_t>(std::abs(int64_t{cs->residual[i]}));
            k = 0;
            while (k < 14 && count > 0 && (uint64_t{2} << k) * count <= sum) k++;
        }
        cs->rice.rice_params[part] = k;
    }
}

// Gives the header code of a standard size, or -1 where the size has to be written out. Codes 1 to
// 5 are listed, and codes 8 to 14 double from 256, so that 4096 is code 12.
int32_t standard_block_size_code(int32_t n) {
    const int32_t sizes[] = {192, 576, 1152, 2304, 4608};
    for (int32_t i = 0; i < 5; i++)
        if (n == sizes[i]) return i + 1;
    for (int32_t code = 8; code <= 14; code++)
        if (n == (256 << (code - 8))) return code;
    return -1;
}

// Writes frames with write_frame_header, write_subframes and
// write_frame_footer and keeps the audio they carry.
class HandStream {
  public:
    HandStream(int32_t channels, int32_t sample_rate, int32_t rate_code, int32_t rate_value,
               int32_t variable_block_size = 0)
        : sample_rate_(sample_rate), written_(channels) {
        FrameRecords* st = f_.state.get();
        st->channels = channels;
        st->channel_code = channels - 1;
        st->sample_rate = sample_rate;
        st->sample_rate_code = rate_code;
        st->sample_rate_value = rate_value;
        st->params.variable_block_size = variable_block_size;
    }

    void add(const FramePlan& plan) {
        FrameRecords* st = f_.state.get();
        // A plan without exactly one entry per channel would make the loops below read past its
        // vectors.
        ASSERT_EQ(plan.audio.size(), sz(st->channels));
        ASSERT_EQ(plan.channels.size(), sz(st->channels));
        const auto n = static_cast<int32_t>(plan.audio[0].size());
        st->frame_block_size = n;
        st->lpc_precision = plan.lpc_precision;
        st->channel_mode = plan.channel_mode;
        // With variable block sizes the size is always written out, even a standard one: 256 gives
        // code 6 with 255, and 4096 gives code 7 with 4095.
        const int32_t code = st->params.variable_block_size ? -1 : standard_block_size_code(n);
        st->block_size_code = code > 0 ? code : n <= 256 ? 6 : 7;
        st->block_size_extra = code > 0 ? -1 : n - 1;
        // The header counts samples with variable block sizes and frames otherwise.
        st->frame_number = st->params.variable_block_size ? written_.samples() : written_.frames();

        // The coded channels: stereo decorrelation as the format defines it.
        std::vector<std::vector<int32_t>> coded = plan.audio;
        std::vector<int32_t> bits(plan.audio.size(), 16);
        if (plan.channel_mode >= 8) {
            const auto& l = plan.audio[0];
            const auto& r = plan.audio[1];
            std::vector<int32_t> side(sz(n)), mid(sz(n));
            for (size_t i = 0; i < sz(n); i++) {
                // The difference of two 16-bit samples needs 17 bits, as 32767 - (-32768) is
                // 65535. The average drops its lowest bit; the decoder gets it back from the side,
                // which is odd exactly when the sum is.
                side[i] = l[i] - r[i];
                mid[i] = (l[i] + r[i]) >> 1;
            }
            // The side signal comes second in modes 8 and 10 but first in mode 9, and its 17 bits
            // have to move with it.
            if (plan.channel_mode == 8) {
                coded = {l, side};
                bits = {16, 17};
            } else if (plan.channel_mode == 9) {
                coded = {side, r};
                bits = {17, 16};
            } else {
                coded = {mid, side};
                bits = {16, 17};
            }
        }
        for (size_t c = 0; c < coded.size(); c++) {
            fill_channel(&st->channel_states[c], plan.channels[c], coded[c], bits[c]);
            if (::testing::Test::HasFatalFailure()) return;
        }

        // Count first, then write into a buffer with the writer's margin.
        const Bytes frame = test::counted_frame(&f_.writer, [&] {
            write_frame_header(st);
            write_subframes(st);
            write_frame_footer(st);
        });
        ASSERT_FALSE(frame.empty());
        // Read before the frame is added, because adding moves the sample count past this frame.
        const uint32_t first = written_.samples();
        written_.add(frame, plan.audio);
        if (::testing::Test::HasFatalFailure()) return;
        block_sizes_.push_back(uint32_t(n));
        first_samples_.push_back(first);
        // libFLAC numbers left/side, right/side and mid/side as 1, 2 and 3, so modes 8 to 10 lose
        // 7. All else is independent, or 0.
        assignments_.push_back(plan.channel_mode >= 8 ? uint32_t(plan.channel_mode - 7) : 0);
    }

    // `claim_fixed` gives a variable-block-size stream equal minimum and
    // maximum block sizes, so that a decoder can tell the numbering only from
    // the frame headers.
    Bytes bytes(bool claim_fixed = false) const {
        test::StreamInfoFields info;
        // A fixed-block-size stream declares its block size, which its last
        // frame may fall short of.
        const bool variable = f_.state->params.variable_block_size != 0 && !claim_fixed;
        // A variable stream gives its true smallest block. For a fixed one that could be the short
        // last frame, so the largest stands in for both.
        info.min_block_size = variable ? written_.min_block() : written_.max_block();
        info.max_block_size = written_.max_block();
        info.sample_rate = uint32_t(sample_rate_);
        return written_.stream(info);
    }

    // Decodes the stream with libFLAC and checks every sample and frame.
    void expect_decodes(bool claim_fixed = false) const {
        const test::DecodedStream d = written_.expect_decodes(bytes(claim_fixed));
        EXPECT_EQ(d.block_sizes, block_sizes_);
        EXPECT_EQ(d.frame_first_sample, first_samples_);

        EXPECT_EQ(d.channel_assignments, assignments_);
    }

  private:
    Fixture f_;
    int32_t sample_rate_;
    test::AssembledStream written_;
    std::vector<uint32_t> block_sizes_;
    std::vector<uint64_t> first_samples_;
    std::vector<uint32_t> assignments_;
};

// A tone with a little noise, clipped to 16 bits.
std::vector<int32_t> tone(int32_t n, double freq, double amplitude, uint32_t seed,
                          int32_t noise = 64) {
    std::mt19937 rng(seed);
    std::vector<int32_t> x(sz(n));
    for (int32_t i = 0; i < n; i++) {
        const double v = amplitude * std::sin(2 * M_PI * freq * i / 44100.0 + seed) +
                         double(int32_t(rng() % uint32_t(2 * noise + 1)) - noise);
        x[sz(i)] = std::clamp(int32_t(std::lround(v)), -32768, 32767);
    }
    return x;
}

// LPC coefficients of a second-order resonator at `freq`, quantised with
// `shift`, with small extra taps up to `order`, all within `precision` bits.
std::vector<int32_t> resonator_coefs(int32_t order, int32_t shift, int32_t precision, double freq,
                                     uint32_t seed) {
    const int32_t hi = (1 << (precision - 1)) - 1, lo = -(1 << (precision - 1));
    const double w = 2 * M_PI * freq / 44100.0;
    std::vector<int32_t> c(sz(order), 0);
    const double scale = std::ldexp(1.0, shift);
    // With a large shift the tap can exceed the precision and is clamped. The prediction gets
    // worse, but the residual makes up for it, so the block still decodes exactly.
    c[0] = std::clamp(int32_t(std::lround(2 * std::cos(w) * scale)), lo, hi);
    if (order > 1) c[1] = std::clamp(int32_t(std::lround(-scale)), lo, hi);
    std::mt19937 rng(seed);
    // At least 1, so that the outer taps are not all forced to zero when the shift is small: shift
    // 0 would otherwise give a range of 0.
    const int32_t extra = std::max(1, (1 << shift) / 64);
    for (int32_t j = 2; j < order; j++)
        c[sz(j)] = std::clamp(int32_t(rng() % uint32_t(2 * extra + 1)) - extra, lo, hi);
    return c;
}

ChannelPlan fixed(int32_t order, int32_t partition_order = 0) {
    return {FIXED, order, 0, {}, partition_order, -1};
}

// `precision` only limits the coefficients. The frame that uses this plan has to name at least the
// same value as its lpc_precision.
ChannelPlan lpc(int32_t order, int32_t shift, int32_t precision, int32_t partition_order = 0,
                double freq = 441.0) {
    return {LPC,
            order,
            shift,
            resonator_coefs(order, shift, precision, freq, uint32_t(order)),
            partition_order,
            -1};
}

TEST(FrameWriterStream, EverySubframeKind) {
    HandStream s(2, 44100, 9, 0);
    const int32_t n = 4096;
    const std::vector<int32_t> silence(sz(n), 0), minus_five(sz(n), -5);
    s.add({1, 12, {constant(), constant()}, {silence, minus_five}});
    s.add({1, 12, {verbatim(), constant()}, {tone(n, 1000, 30000, 1, 2000), minus_five}});
    // The second channel runs through the orders backwards, so that neighbouring subframes mostly
    // differ in order.
    for (int32_t order = 0; order <= 4; order++)
        s.add({1,
               12,
               {fixed(order), fixed(4 - order)},
               {tone(n, 300, 20000, 2), tone(n, 90, 8000, 3)}});
    struct LpcCase {
        int32_t order, shift, precision;
    };
    // The cases reach both ends of the order (1 and 32) and shifts from 0 to 15, with precisions
    // from 7 to 15 bits.
    for (const LpcCase c : {LpcCase{1, 9, 12}, LpcCase{2, 12, 15}, LpcCase{3, 5, 7},
                            LpcCase{4, 0, 7}, LpcCase{8, 10, 13}, LpcCase{12, 14, 15},
                            LpcCase{16, 13, 14}, LpcCase{31, 11, 12}, LpcCase{32, 15, 15}}) {
        SCOPED_TRACE("LPC order " + std::to_string(c.order));
        s.add({1,
               c.precision,
               {lpc(c.order, c.shift, c.precision), lpc(c.order, c.shift, c.precision, 2)},
               {tone(n, 441, 16000, 4), tone(n, 441, 3000, 5, 5)}});
        // `add` cannot end the test by itself. Going on after its failure would only bury the
        // first message.
        if (HasFatalFailure()) return;
    }
    // A mixed frame and a short last frame (an explicit 8-bit block size).
    s.add({1, 14, {verbatim(), lpc(6, 12, 14, 1)}, {tone(n, 50, 9000, 6), tone(n, 441, 9000, 7)}});
    s.add(
        {1, 12, {fixed(2, 2), constant()}, {tone(100, 50, 9000, 8), std::vector<int32_t>(100, 7)}});
    s.expect_decodes();
}

TEST(FrameWriterStream, StereoModesWithSideChannelsOfSeventeenBits) {
    HandStream s(2, 44100, 9, 0);
    const int32_t n = 1152;
    // Full-scale opposite channels make the side channel use all 17 bits.
    std::vector<int32_t> hi(sz(n)), lo(sz(n));
    for (int32_t i = 0; i < n; i++) {
        hi[sz(i)] = i % 3 ? 32767 : 32000 - i;
        lo[sz(i)] = i % 5 ? -32768 : -31000 + i;
    }
    const auto a = tone(n, 500, 25000, 11, 300), b = tone(n, 510, 24000, 12, 300);
    for (const int32_t mode : {1, 8, 9, 10}) {
        SCOPED_TRACE("channel mode " + std::to_string(mode));
        s.add({mode, 12, {verbatim(), verbatim()}, {hi, lo}});
        s.add({mode, 12, {verbatim(), verbatim()}, {lo, hi}});
        s.add({mode, 12, {fixed(2, 3), fixed(3, 4)}, {a, b}});
        s.add({mode, 13, {lpc(2, 11, 13, 1, 500), lpc(8, 11, 13, 2, 10)}, {a, b}});
        s.add({mode, 12, {fixed(1), fixed(1)}, {hi, lo}});
        // Equal channels leave a constant zero side beside a verbatim
        // channel; constant channels leave constant coded channels.
        const std::vector<int32_t> c1(sz(n), -32768), c2(sz(n), 32767);
        if (mode == 8) s.add({mode, 12, {verbatim(), constant()}, {a, a}});
        if (mode == 9) s.add({mode, 12, {constant(), verbatim()}, {a, a}});
        if (mode == 10) s.add({mode, 12, {verbatim(), constant()}, {a, a}});
        s.add({mode, 12, {constant(), constant()}, {c1, c2}});
        if (HasFatalFailure()) return;
    }
    s.expect_decodes();
}

TEST(FrameWriterStream, PartitionOrdersZeroToEight) {
    HandStream s(1, 44100, 9, 0);
    const int32_t n = 4096;
    for (int32_t p = 0; p <= 8; p++) {
        s.add({0, 12, {fixed(2, p)}, {tone(n, 200 + 100 * p, 20000, uint32_t(20 + p), 50 << p)}});
        // At p = 8 a partition is 4096 / 256 = 16 samples, so order 16 fills the first one
        // completely. For smaller p the order is 10.
        s.add({0, 15, {lpc(p == 8 ? 16 : 10, 13, 15, p)}, {tone(n, 441, 20000, uint32_t(40 + p))}});
        if (HasFatalFailure()) return;
    }
    // s = order: the first partition holds no residual at all. (A short
    // frame may only end a fixed-block-size stream.)
    s.add({0, 12, {lpc(32, 12, 12, 7)}, {tone(4096, 441, 1000, 61)}});
    s.add({0, 12, {fixed(4, 3)}, {tone(32, 100, 1000, 60)}});
    s.expect_decodes();
}

TEST(FrameWriterStream, RiceCodesWithLongUnaryParts) {
    HandStream s(1, 44100, 9, 0);
    const int32_t n = 576;
    std::vector<int32_t> spikes(sz(n), 0);
    // Every seventh sample is a spike that grows along the block, with its sign set by whether i
    // is odd, and the rest are 0, 1 or 2. Small and very large quotients therefore stand side by
    // side.
    for (int32_t i = 0; i < n; i++) spikes[sz(i)] = i % 7 == 0 ? (i % 2 ? 15 : -16) * i : i % 3;
    // With k = 0 and order 0 this value folds to 65534 and so has that many zero bits in its code.
    spikes[100] = 32767;
    spikes[101] = -32768;
    for (const int32_t k : {0, 1, 2, 5}) {
        ChannelPlan plan = fixed(0, 1);
        plan.rice_param = k;  // far too small for the spikes
        s.add({0, 12, {plan}, {spikes}});
    }
    ChannelPlan plan = fixed(1, 2);
    // Order 1 turns the neighbouring extremes into a difference of -65535, which folds to 131069
    // and doubles the longest unary part.
    plan.rice_param = 0;
    s.add({0, 12, {plan}, {spikes}});
    s.expect_decodes();
}

TEST(FrameWriterStream, VariableBlockSizeFramesSitAtTheirSamples) {
    HandStream s(2, 44100, 9, 0, 1);
    // Enough samples for sample numbers of four bytes in the coded number.
    for (const int32_t n : {1000, 24, 4096, 256, 576, 16384, 16384, 16384, 16384, 4608, 8, 65535}) {
        const auto a = tone(n, 440, 12000, uint32_t(n)), b = tone(n, 660, 12000, uint32_t(n + 1));
        // Blocks under 32 samples use independent channels and simple predictors, as the order 8
        // LPC channel is kept for longer ones.
        s.add({n >= 32 ? 10 : 1,
               12,
               {fixed(n % 2 ? 1 : 2), n >= 32 ? lpc(8, 12, 12) : fixed(0)},
               {a, b}});
        if (HasFatalFailure()) return;
    }
    s.expect_decodes();
    // libFLAC takes the coded numbers of a stream whose STREAMINFO block
    // sizes differ as sample numbers whatever the header says; with equal
    // ones it must go by the blocking-strategy bit.
    s.expect_decodes(true);
}

TEST(FrameWriterStream, ManyFixedFramesUseTwoByteFrameNumbers) {
    HandStream s(1, 8000, 4, 0);
    // Frame numbers above 127 take two bytes, so the last 12 of the 140 frames have them. Blocks
    // of 192 samples keep the stream small.
    for (int32_t f = 0; f < 140; f++)
        s.add({0, 12, {fixed(f % 5)}, {tone(192, 50, 5000, uint32_t(f))}});
    s.expect_decodes();
}

TEST(FrameWriterStream, ChannelCountsAndRateForms) {
    struct RateCase {
        int32_t rate, code, value;
    };
    // The first three rates are written out in hertz, tens of hertz and kilohertz. 65535 Hz is
    // sent as code 0, which leaves the decoder to take the rate from STREAMINFO, and 96000 Hz has
    // a code of its own.
    for (const RateCase r :
         {RateCase{11025, 13, 11025}, RateCase{2050, 14, 205}, RateCase{192000, 12, 192},
          RateCase{65535, 0, 0}, RateCase{96000, 11, 0}}) {
        // Stereo is left out, having tests of its own above. The other counts use mode 0, so the
        // header takes the channel count less one.
        for (const int32_t channels : {1, 3, 6, 8}) {
            SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(channels) + " channels");
            HandStream s(channels, r.rate, r.code, r.value);
            for (int32_t frame = 0; frame < 2; frame++) {
                FramePlan plan;
                for (int32_t c = 0; c < channels; c++) {
                    // The kind goes by c % 3, so with three or more channels a frame holds fixed,
                    // LPC and verbatim subframes next to each other, and these have to join up at
                    // any bit position.
                    plan.channels.push_back(c % 3 == 0   ? fixed(c % 5, 1)
                                            : c % 3 == 1 ? lpc(4, 10, 12, 2)
                                                         : verbatim());
                    plan.audio.push_back(
                        tone(2048, 100.0 * (c + 1), 10000, uint32_t(c * 7 + frame)));
                }
                s.add(plan);
                if (HasFatalFailure()) return;
            }
            s.expect_decodes();
        }
    }
}

}  // namespace
}  // namespace tavol
