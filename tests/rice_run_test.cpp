#include "bitstream/rice_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/bit_writer.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

using RunFn = bool (*)(BitWriter*, int, const int32_t*, int32_t);

// One run of codes written from a given start: the writer's state after it
// and every byte of its buffer, which starts filled with a marker.
struct Written {
    bool ok;
    BitWriter writer;
    std::vector<uint8_t> bytes;
};

// `pending` bits of `pending_bits` are already in the writer, after
// `stored_words` whole words; `room` bytes of buffer, or counting mode.
// Without a run the plain writer codes the values: Rice codes with
// parameter k, or with `raw` fields of k bits.
Written write_run(RunFn run, int k, const std::vector<int32_t>& values, int pending,
                  uint32_t pending_bits, int32_t stored_words, int32_t room, bool counting,
                  bool raw = false) {
    Written out{false, {}, std::vector<uint8_t>(static_cast<size_t>(room) + 16, 0xEE)};
    BitWriter& w = out.writer;
    writer_reset(&w, counting ? nullptr : out.bytes.data(), room);
    for (int32_t i = 0; i < stored_words; i++) writer_put(&w, 32, 0x5A5A5A5Au + i);
    if (pending > 0) writer_put(&w, pending, pending_bits & ((1u << pending) - 1u));
    if (run) {
        out.ok = run(&w, k, values.data(), static_cast<int32_t>(values.size()));
    } else if (raw) {
        for (const int32_t v : values) writer_put_signed(&w, k, v);
        out.ok = !w.overflowed;
    } else {
        for (const int32_t v : values) writer_put_rice(&w, k, v);
        out.ok = !w.overflowed;
    }
    // As a frame ends: the CRC-16 and the flush.
    writer_put(&w, 16, 0xC0DE);
    writer_flush(&w);
    return out;
}

// The same frame end: overflowed or not alike, the same length and bytes
// when it fits, and nothing stored past the end of the buffer.
void expect_same_frame(const Written& a, const Written& b) {
    ASSERT_EQ(a.writer.overflowed, b.writer.overflowed);
    if (!a.writer.overflowed) {
        ASSERT_EQ(writer_byte_count(&a.writer), writer_byte_count(&b.writer));
    }
    if (!a.writer.buffer_start) return;
    const size_t end = a.writer.buffer_end - reinterpret_cast<uintptr_t>(a.writer.buffer_start);
    for (size_t i = end; i < a.bytes.size(); i++) ASSERT_EQ(a.bytes[i], 0xEE) << "byte " << i;
    if (a.writer.overflowed) return;
    const auto length = static_cast<size_t>(writer_byte_count(&a.writer));
    for (size_t i = 0; i < length; i++) ASSERT_EQ(a.bytes[i], b.bytes[i]) << "byte " << i;
}

// Random runs at every parameter, alignment and pending content, into
// buffers from ample down to far too short and in counting mode, each
// closed as a frame is: the reference and the portable version against one
// writer_put_rice per value, and the AVX2 version against the portable one.
TEST(RiceRun, VersionsAgreeWithEachOtherAndWithThePlainWriter) {
    std::mt19937 rng(2024);
    const bool avx2 = rice_run_avx2_available();
    // Where CI requires the AVX2 level, the twin must run.
    if (!avx2) {
        ASSERT_LT(test::required_kernel_level(), KERNELS_AVX2) << "no AVX2 Rice runs here";
    }
    for (int round = 0; round < 4000; round++) {
        // The 4-bit parameters, and now and then the 5-bit ones of wide
        // streams up to the runs' largest.
        const int k = static_cast<int>(rng() % (round % 4 == 0 ? kMaxRunRiceParam + 1 : 15));
        const auto count = static_cast<int32_t>(rng() % (round % 10 == 0 ? 2000 : 80));
        std::vector<int32_t> values(static_cast<size_t>(count));
        // Mostly codes around the parameter, some with long unary parts,
        // and now and then the extremes.
        const int spread = static_cast<int>(rng() % 10);
        for (auto& v : values) {
            const int bits = std::min(31, static_cast<int>(rng() % (k + 2 + spread)));
            v = static_cast<int32_t>(rng() % (1u << bits)) * (rng() % 2 ? 1 : -1);
            if (rng() % 500 == 0) v = rng() % 2 ? INT32_MIN : INT32_MAX;
        }
        const int pending = static_cast<int>(rng() % 32);
        const uint32_t pending_bits = static_cast<uint32_t>(rng());
        const auto stored_words = static_cast<int32_t>(rng() % 3);
        const bool counting = rng() % 8 == 0;
        // Roughly what the codes need, then cut to any length below it.
        int64_t need = 4 * stored_words + 4 + count * (k + 4) / 8;
        for (const int32_t v : values) {
            const uint32_t u = (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
            need += (u >> k) / 8;
        }
        auto room = static_cast<int32_t>(std::min<int64_t>(need * 2 + 64, 1 << 22));
        if (rng() % 3 == 0) room = static_cast<int32_t>(rng() % (room + 1));
        SCOPED_TRACE(testing::Message() << "round " << round << ", k " << k << ", " << count
                                        << " values, room " << room);
        const Written plain =
            write_run(nullptr, k, values, pending, pending_bits, stored_words, room, counting);
        const Written reference = write_run(put_rice_run_reference, k, values, pending,
                                            pending_bits, stored_words, room, counting);
        ASSERT_EQ(reference.ok, plain.ok);
        expect_same_frame(reference, plain);
        const Written portable = write_run(put_rice_run_portable, k, values, pending, pending_bits,
                                           stored_words, room, counting);
        expect_same_frame(portable, plain);
        if (!avx2) continue;
        const Written fast = write_run(put_rice_run_avx2, k, values, pending, pending_bits,
                                       stored_words, room, counting);
        // The twins make the same tests: the same result as well. Past the
        // position each may leave different scratch, which no frame holds.
        ASSERT_EQ(fast.ok, portable.ok);
        expect_same_frame(fast, portable);
    }
}

// Escaped partitions: raw fields of every width (33 included, which goes
// through the writer), with any pending bits, into buffers from ample to far
// too short and in counting mode, against one writer_put_signed per value.
TEST(RiceRun, RawRunAgreesWithThePlainWriter) {
    std::mt19937 rng(17);
    for (int round = 0; round < 3000; round++) {
        const int bits = static_cast<int>(rng() % 34);
        const auto count = static_cast<int32_t>(rng() % (round % 10 == 0 ? 3000 : 90));
        std::vector<int32_t> values(static_cast<size_t>(count));
        for (auto& v : values) {
            // Values of the width, and now and then bits above it that the
            // field must drop (the sign of a negative value).
            v = static_cast<int32_t>(rng());
            if (bits < 32 && rng() % 4 != 0) v >>= 32 - std::max(bits, 1);
        }
        const int pending = static_cast<int>(rng() % 32);
        const uint32_t pending_bits = static_cast<uint32_t>(rng());
        const auto stored_words = static_cast<int32_t>(rng() % 3);
        const bool counting = rng() % 8 == 0;
        const int64_t need = 4 * stored_words + 8 + (static_cast<int64_t>(count) * bits + 7) / 8;
        auto room = static_cast<int32_t>(need + 16);
        if (rng() % 3 == 0) room = static_cast<int32_t>(rng() % (room + 1));
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << bits << " bits, " << count
                                        << " values, room " << room);
        const Written plain = write_run(nullptr, bits, values, pending, pending_bits, stored_words,
                                        room, counting, true);
        const Written fast = write_run(put_raw_run, bits, values, pending, pending_bits,
                                       stored_words, room, counting, true);
        ASSERT_EQ(fast.ok, plain.ok);
        expect_same_frame(fast, plain);
    }
}

// A writer that has overflowed stays so: no version stores again.
TEST(RiceRun, OverflowedWriterStoresNothing) {
    const std::vector<int32_t> values(100, 3);
    for (const RunFn run :
         {put_rice_run_reference, put_rice_run_portable, put_rice_run_avx2, put_raw_run}) {
        if (run == put_rice_run_avx2 && !rice_run_avx2_available()) continue;
        std::vector<uint8_t> buffer(1024, 0xEE);
        BitWriter w{};
        writer_reset(&w, buffer.data(), 1024);
        w.overflowed = 1;
        EXPECT_FALSE(run(&w, 2, values.data(), 100));
        EXPECT_EQ(buffer, std::vector<uint8_t>(1024, 0xEE));
    }
}

}  // namespace
}  // namespace tavol
