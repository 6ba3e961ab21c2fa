/*
 * Feeds lists of writer operations to the bit writer and checks the stored bytes, the byte count
 * and the overflow flag. Hand-worked examples come first, then single tests of its internal state,
 * then random lists compared with a simple packer that handles one bit at a time. The random lists
 * run through a real buffer and through counting mode, which is a reset with a null buffer, and
 * both have to agree. Buffers are longer than the length given to the writer and filled with a
 * marker, so a stray write shows.
 */
#include "bitstream/bit_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavol {
namespace {

// Not zero, so that zero padding written past the end would show up too.
constexpr uint8_t kMarker = 0xEE;

enum class Op { Put, Signed, Rice, Flush };

struct Step {
    Op op;
    int n = 0;          // field width, or the Rice parameter
    // 64 bits wide so that one field can hold both 0xFFFFFFFF for Put and INT32_MIN for the signed
    // operations; apply narrows it to the type each call takes.
    int64_t value = 0;  // unsigned for Put, signed for Signed and Rice
};

void apply(BitWriter* w, const Step& s) {
    switch (s.op) {
        case Op::Put:
            writer_put(w, s.n, static_cast<uint32_t>(s.value));
            break;
        case Op::Signed:
            writer_put_signed(w, s.n, static_cast<int32_t>(s.value));
            break;
        case Op::Rice:
            writer_put_rice(w, s.n, static_cast<int32_t>(s.value));
            break;
        case Op::Flush:
            writer_flush(w);
            break;
    }
}

// Bytes the writer has stored so far.
std::vector<uint8_t> stored(const BitWriter& w) {
    // write_ptr is an address held as an integer, so its distance from the start is the number of
    // bytes stored. Bits still waiting in the accumulator are not included.
    const auto* start = w.buffer_start;
    return std::vector<uint8_t>(start, start + (w.write_ptr - reinterpret_cast<uintptr_t>(start)));
}

struct ByteCase {
    std::string name;
    int32_t length;  // buffer length given to the reset
    std::vector<Step> steps;
    // Without a flush, the last bits may still be pending and are missing here.
    std::vector<uint8_t> expected;  // bytes stored
    // Counts pending bits as well, rounded up to a byte: 3 + 32 bits store 4 bytes but count as 5.
    int32_t byte_count;
    int32_t overflowed;
};

class WriterBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(WriterBytes, StoresExactlyTheExpectedBytes) {
    const ByteCase& c = GetParam();
    // A larger buffer pre-filled with a marker shows any write past the end.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.length) + 16, kMarker);
    BitWriter w{};
    writer_reset(&w, buffer.data(), c.length);
    for (const Step& s : c.steps) apply(&w, s);
    EXPECT_EQ(stored(w), c.expected);
    EXPECT_EQ(writer_byte_count(&w), c.byte_count);
    EXPECT_EQ(w.overflowed, c.overflowed);
    // Starts at the end of the expected bytes, not of the buffer, so unused room inside the given
    // length has to be untouched too.
    for (size_t i = c.expected.size(); i < buffer.size(); i++)
        ASSERT_EQ(buffer[i], kMarker) << "byte " << i << " written past what was stored";
}

const Step kFlush{Op::Flush};

// Fields are packed from the highest bit down, and a flush pads with zeros. Rice values are folded
// first: e >= 0 becomes 2e and e < 0 becomes -2e - 1. In RiceCodesInARow, 3 with k = 2 folds to 6,
// giving one zero, the closing 1 and low bits 10; -1 with k = 0 gives 01 and 0 gives 1. Together
// that is 0110011, padded to 0x66. In SignedFields, -3 in five bits is 11101, followed by twelve
// ones, giving EF FF 80.
INSTANTIATE_TEST_SUITE_P(
    Examples, WriterBytes,
    ::testing::Values(
        ByteCase{"SyncCode", 64, {{Op::Put, 16, 0xFFF8}, kFlush}, {0xFF, 0xF8}, 2, 0},
        ByteCase{
            "ThirtyTwoBitsAtOnce", 64, {{Op::Put, 32, 0x12345678}}, {0x12, 0x34, 0x56, 0x78}, 4, 0},
        ByteCase{"ThreeThenThirtyTwo",
                 64,
                 {{Op::Put, 3, 5}, {Op::Put, 32, 0xFFFFFFFF}},
                 {0xBF, 0xFF, 0xFF, 0xFF},
                 5,
                 0},
        ByteCase{"ThreeThenThirtyTwoFlushed",
                 64,
                 {{Op::Put, 3, 5}, {Op::Put, 32, 0xFFFFFFFF}, kFlush},
                 {0xBF, 0xFF, 0xFF, 0xFF, 0xE0},
                 5,
                 0},
        ByteCase{"SignedFields",
                 64,
                 {{Op::Signed, 5, -3}, {Op::Signed, 12, -1}, kFlush},
                 {0xEF, 0xFF, 0x80},
                 3,
                 0},
        ByteCase{"SignedThirtyTwo",
                 64,
                 {{Op::Signed, 32, INT32_MIN}, {Op::Signed, 32, -1}},
                 {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                 8,
                 0},
        // The buffer is full (fewer than four bytes free), yet an empty
        // field is no write and leaves the flag alone.
        ByteCase{"EmptySignedFieldOnFullBuffer",
                 4,
                 {{Op::Put, 32, 0xCAFEF00D}, {Op::Signed, 0, 123}},
                 {0xCA, 0xFE, 0xF0, 0x0D},
                 4,
                 0},
        ByteCase{"FullBufferRejectsARealField",
                 4,
                 {{Op::Put, 32, 0xCAFEF00D}, {Op::Put, 1, 1}, {Op::Signed, 0, 1}},
                 {0xCA, 0xFE, 0xF0, 0x0D},
                 4,
                 1},
        ByteCase{"RiceCodesInARow",
                 64,
                 {{Op::Rice, 2, 3}, {Op::Rice, 0, -1}, {Op::Rice, 0, 0}, kFlush},
                 {0x66},
                 1,
                 0},
        ByteCase{"RiceWithLongUnaryPart",
                 64,
                 {{Op::Rice, 0, 20}, kFlush},
                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
                 6,
                 0},
        // u = 61 with k = 0: exactly 61 zeros, split 31 + 30, then the 1 bit.
        ByteCase{"RiceUnaryOfExactlyTwoFields",
                 64,
                 {{Op::Rice, 0, -31}, kFlush},
                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},
                 8,
                 0},
        // u = 62 with k = 0: 62 zeros are two whole 31-bit fields and a 1-bit one.
        ByteCase{"RiceUnaryOfTwoWholeFields",
                 64,
                 {{Op::Rice, 0, 31}, kFlush},
                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},
                 8,
                 0},
        ByteCase{"RiceLowBits",
                 64,
                 {{Op::Rice, 14, -8193}, kFlush},  // u = 16385: q = 1, low bits 1
                 {0x40, 0x01},
                 2,
                 0},
        ByteCase{"FourByteBufferAcceptsAByte", 4, {{Op::Put, 8, 0xAB}, kFlush}, {0xAB}, 1, 0},
        ByteCase{"ThreeByteBufferRejectsAByte", 3, {{Op::Put, 8, 0xAB}, kFlush}, {}, 0, 1},
        ByteCase{"SixByteBufferOverflowsAtTheFifthByte",
                 6,
                 {{Op::Put, 8, 1},
                  {Op::Put, 8, 2},
                  {Op::Put, 8, 3},
                  {Op::Put, 8, 4},
                  {Op::Put, 8, 5},
                  {Op::Put, 8, 6},
                  kFlush},
                 {0x01, 0x02, 0x03, 0x04},
                 4,
                 1},
        // A flush needs one free byte per byte it stores, where a put needs four.
        ByteCase{"FlushUsesTheLastBytes",
                 6,
                 {{Op::Put, 8, 1}, {Op::Put, 32, 0x02030405}, kFlush},
                 {0x01, 0x02, 0x03, 0x04, 0x05},
                 5,
                 0},
        ByteCase{"FlushStopsAtTheEnd",
                 4,
                 {{Op::Put, 8, 1}, {Op::Put, 32, 0x02030405}, kFlush},
                 {0x01, 0x02, 0x03, 0x04},
                 4,
                 1},
        ByteCase{"FlushOnAnEmptyWriterStoresNothing", 64, {kFlush, kFlush}, {}, 0, 0}),
    [](const ::testing::TestParamInfo<ByteCase>& info) { return info.param.name; });

// A put that exactly fills the word stores it at once, so free_bits is back at 32 instead of
// resting at 0 and the pointer has moved by four.
TEST(BitWriter, ThirtyTwoBitPutOnEmptyWriterKeepsTheWordFree) {
    uint8_t buffer[8] = {};
    BitWriter w{};
    writer_reset(&w, buffer, 8);
    writer_put(&w, 32, 0xA1B2C3D4);
    EXPECT_EQ(w.free_bits, 32);
    EXPECT_EQ(w.write_ptr, reinterpret_cast<uintptr_t>(buffer) + 4);
}

// With no buffer, write_ptr starts at zero and is itself the count. Five bytes make one whole
// word, so it stands at 4 with 8 bits pending and 24 free, and the byte count is 4 + 1. Flushing
// moves the pending byte over without changing the total.
TEST(BitWriter, CountingModeAdvancesWithoutStoring) {
    BitWriter w{};
    writer_reset(&w, nullptr, 100);
    for (int i = 0; i < 5; i++) writer_put(&w, 8, static_cast<uint32_t>(0x10 + i));
    EXPECT_EQ(w.buffer_start, nullptr);
    EXPECT_EQ(w.write_ptr, 4u);
    EXPECT_EQ(w.free_bits, 24);
    EXPECT_EQ(writer_byte_count(&w), 5);
    EXPECT_EQ(w.overflowed, 0);
    writer_flush(&w);
    EXPECT_EQ(writer_byte_count(&w), 5);
}

// After four bytes two are left, fewer than the four a put needs, so the fifth put sets the flag.
// The rejected bytes are not counted, which keeps the total at 4, the same as for a real buffer of
// six bytes.
TEST(BitWriter, CountingModeOverflowsAtItsLength) {
    BitWriter w{};
    writer_reset(&w, nullptr, 6);
    for (int i = 0; i < 6; i++) writer_put(&w, 8, 0xFF);
    EXPECT_EQ(w.overflowed, 1);
    EXPECT_EQ(writer_byte_count(&w), 4);
}

// A negative length makes the reset drop the buffer it was given, so even a one-bit put overflows
// and nothing reaches the memory.
TEST(BitWriter, NegativeLengthOverflowsAtTheFirstPut) {
    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), kMarker);
    BitWriter w{};
    writer_reset(&w, buffer, -1);
    EXPECT_EQ(w.buffer_start, nullptr);
    writer_put(&w, 1, 1);
    EXPECT_EQ(w.overflowed, 1);
    writer_flush(&w);
    EXPECT_EQ(writer_byte_count(&w), 0);
    for (uint8_t b : buffer) EXPECT_EQ(b, kMarker);
}

// Three bytes are too few for a put, so the first one overflows. Later puts and the flush must
// neither clear the flag nor leave bits in the accumulator; such bits would turn up in front of
// the next output.
TEST(BitWriter, OverflowIsStickyUntilReset) {
    uint8_t buffer[8] = {};
    BitWriter w{};
    writer_reset(&w, buffer, 3);
    writer_put(&w, 4, 0xF);
    EXPECT_EQ(w.overflowed, 1);
    writer_put(&w, 4, 0xF);
    writer_put_rice(&w, 3, 100);
    writer_flush(&w);
    EXPECT_EQ(w.overflowed, 1);
    EXPECT_EQ(w.free_bits, 32);
    EXPECT_EQ(w.accumulator, 0u);

    // The same writer is used again to show that the reset clears the flag and that 0x5A comes out
    // with nothing left over before it.
    writer_reset(&w, buffer, 8);
    EXPECT_EQ(w.overflowed, 0);
    writer_put(&w, 8, 0x5A);
    writer_flush(&w);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(writer_byte_count(&w), 1);
}

// The plainest possible packer: one bit at a time into a growing vector.
struct ReferencePacker {
    // One bit per element, in output order.
    std::vector<uint8_t> bits;

    void put(int n, uint32_t value) {
        // Goes from the highest bit of the field down. A width of 0 adds nothing, and bits of
        // value above the width are ignored.
        for (int i = n - 1; i >= 0; i--) bits.push_back(static_cast<uint8_t>((value >> i) & 1));
    }
    void put_rice(int k, int32_t e) {
        // The negation is done in 64 bits because -INT32_MIN does not fit 32. Its folded value is
        // then 2 * 2^31 - 1, which wraps to 2^32 - 1.
        const uint32_t u = e >= 0 ? 2u * static_cast<uint32_t>(e)
                                  : 2u * static_cast<uint32_t>(-(static_cast<int64_t>(e))) - 1u;
        for (uint32_t q = u >> k; q > 0; q--) bits.push_back(0);
        bits.push_back(1);
        put(k, u & ((1u << k) - 1u));
    }
    void flush() {
        while (bits.size() % 8) bits.push_back(0);
    }
    // Rounds up, so that a partly filled byte counts as one, as in the writer.
    int32_t byte_count() const { return static_cast<int32_t>((bits.size() + 7) / 8); }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++)
            out[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
        return out;
    }
};

// Of 16 kinds, one is a flush, five are unsigned fields, three are signed fields and seven are
// Rice codes. Flushes in the middle of a list test that later fields start on a byte boundary.
std::vector<Step> random_steps(std::mt19937& rng, int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; i++) {
        const uint32_t kind = rng() % 16;
        if (kind == 0) {
            steps.push_back(kFlush);
        } else if (kind < 6) {
            const int n = 1 + static_cast<int>(rng() % 32);
            // Shifting a 32-bit value by 32 is undefined, so the full width has its own mask.
            const uint32_t mask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
            steps.push_back({Op::Put, n, static_cast<int64_t>(rng() & mask)});
        } else if (kind < 9) {
            // Width 0 is included here, unlike for Put. The value is not cut to the width, so the
            // writer has to drop the upper bits itself.
            const int n = static_cast<int>(rng() % 33);
            steps.push_back({Op::Signed, n, static_cast<int32_t>(rng())});
        } else {
            // Mostly small residuals, some with long unary parts.
            const int k = static_cast<int>(rng() % 15);
            // Allows up to k + 7 bits, so the unary part can reach 255 zeros and span several
            // fields.
            const int magnitude_bits = static_cast<int>(rng() % (k + 8));
            const int32_t e =
                static_cast<int32_t>(rng() % (1u << magnitude_bits)) * (rng() % 2 ? 1 : -1);
            steps.push_back({Op::Rice, k, e});
        }
    }
    return steps;
}

ReferencePacker reference_for(const std::vector<Step>& steps) {
    ReferencePacker ref;
    for (const Step& s : steps) {
        switch (s.op) {
            case Op::Put:
                ref.put(s.n, static_cast<uint32_t>(s.value));
                break;
            case Op::Signed:
                // Negative values need no special case, since the low n bits of the two's
                // complement form are what a signed field stores.
                ref.put(s.n, static_cast<uint32_t>(s.value));
                break;
            case Op::Rice:
                ref.put_rice(s.n, static_cast<int32_t>(s.value));
                break;
            case Op::Flush:
                ref.flush();
                break;
        }
    }
    // Matches the closing flush that both random tests give the writer.
    ref.flush();
    return ref;
}

TEST(BitWriter, RandomFieldsMatchAReferencePackerInBothModes) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 200; round++) {
        const std::vector<Step> steps = random_steps(rng, 1 + static_cast<int>(rng() % 400));
        const ReferencePacker ref = reference_for(steps);

        // A put needs four free bytes even for a single bit, so the slack of 4 keeps the last
        // fields from overflowing.
        const int32_t length = ref.byte_count() + 4;
        std::vector<uint8_t> buffer(static_cast<size_t>(length) + 8, kMarker);
        BitWriter real{};
        BitWriter count{};
        writer_reset(&real, buffer.data(), length);
        writer_reset(&count, nullptr, length);
        for (const Step& s : steps) {
            apply(&real, s);
            apply(&count, s);
            // Compared after each step, so that a difference between the modes is caught where it
            // starts, pending bits included.
            ASSERT_EQ(writer_byte_count(&real), writer_byte_count(&count)) << "round " << round;
        }
        writer_flush(&real);
        writer_flush(&count);
        ASSERT_EQ(real.overflowed, 0);
        ASSERT_EQ(count.overflowed, 0);
        ASSERT_EQ(writer_byte_count(&real), ref.byte_count());
        ASSERT_EQ(writer_byte_count(&count), ref.byte_count());
        ASSERT_EQ(stored(real), ref.bytes()) << "round " << round;
        for (size_t i = static_cast<size_t>(ref.byte_count()); i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], kMarker);
    }
}

TEST(BitWriter, RandomFieldsIntoShortBuffersStoreAPrefixAndOverflowAlike) {
    std::mt19937 rng(77);
    for (int round = 0; round < 200; round++) {
        const std::vector<Step> steps = random_steps(rng, 1 + static_cast<int>(rng() % 200));
        const ReferencePacker ref = reference_for(steps);
        const std::vector<uint8_t> full = ref.bytes();

        // Runs from 0 to five bytes more than the full output, so both overflowing and fitting
        // lengths occur.
        const int32_t length = static_cast<int32_t>(rng() % (full.size() + 6));
        std::vector<uint8_t> buffer(static_cast<size_t>(length) + 8, kMarker);
        BitWriter real{};
        BitWriter count{};
        writer_reset(&real, buffer.data(), length);
        writer_reset(&count, nullptr, length);
        for (const Step& s : steps) {
            apply(&real, s);
            apply(&count, s);
        }
        writer_flush(&real);
        writer_flush(&count);
        ASSERT_EQ(real.overflowed, count.overflowed);
        ASSERT_EQ(writer_byte_count(&real), writer_byte_count(&count));
        const std::vector<uint8_t> got = stored(real);
        ASSERT_LE(got.size(), static_cast<size_t>(length));
        // What was stored before the overflow has to be the start of the full output, with no gap
        // or changed byte.
        ASSERT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << "round " << round;
        // Output longer than the buffer must set the flag, but the reverse does not hold: a put
        // into fewer than four free bytes overflows even if its bits would fit. The full output is
        // therefore required only when the flag is clear.
        if (static_cast<int32_t>(full.size()) > length) {
            ASSERT_EQ(real.overflowed, 1);
        }
        if (!real.overflowed) {
            ASSERT_EQ(got, full);
        }
        for (size_t i = static_cast<size_t>(length); i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], kMarker);
    }
}

TEST(BitWriter, LargestFoldedRiceValueIsNotAnEmptyCode) {
    // u = 2^32 - 1 with k = 14: q = 262143, one closing bit, 14 low bits.
    BitWriter w{};
    writer_reset(&w, nullptr, 1 << 20);
    writer_put_rice(&w, 14, INT32_MIN);
    writer_flush(&w);
    EXPECT_EQ(w.overflowed, 0);
    // 262158 bits round up to 32770 bytes, well within the 2^20 allowed; counting mode needs no
    // buffer for it.
    EXPECT_EQ(writer_byte_count(&w), (262143 + 1 + 14 + 7) / 8);

    // u = 2^32 - 1 with k = 0: four billion unary bits never fit.
    writer_reset(&w, nullptr, 1 << 20);
    // The limit of 2^20 bytes is 8388608 bits, far below the unary length.
    writer_put_rice(&w, 0, INT32_MIN);
    EXPECT_EQ(w.overflowed, 1);
}

}  // namespace
}  // namespace tavol
