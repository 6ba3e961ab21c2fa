/*
 * Checks MD5 digests in two ways: against fixed hex strings, and by feeding the same bytes along
 * different paths that must agree. A digest needs a context that is begun, then fed any number of
 * times, then finished into 16 bytes, and hex turns those into the text the tests compare. The
 * paths are raw bytes, interleaved 16-bit samples, wide samples of one to four bytes, and a pump
 * that takes whole blocks beside other work and then hands the state back to its context. Random
 * inputs come from generators with fixed seeds, so a failing round repeats on the next run.
 */
#include "bitstream/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream/cpu.h"
#include "bitstream/md5_pump.h"

namespace tavol {
namespace {

// The high four bits come first and the letters are lower case, which is the form of the expected
// strings below: the byte 0x0c gives "0c", and 16 bytes give 32 characters.
std::string hex(const uint8_t digest[16]) {
    static const char* const digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 15];
    }
    return s;
}

// Feeds everything in one call, which makes it the reference for the tests that feed the same
// bytes in pieces.
std::string md5_of_bytes(const std::vector<uint8_t>& bytes) {
    Md5Context ctx{};
    md5_begin(&ctx);
    md5_add_bytes(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint8_t digest[16];
    md5_finish(digest, &ctx);
    return hex(digest);
}

std::string md5_of_samples(const std::vector<int16_t>& samples, int channels) {
    Md5Context ctx{};
    md5_begin(&ctx);
    // The feed counts frames, not samples, so the total is divided by the channels: four samples
    // in two channels are two frames. The vector must hold whole frames, since the division would
    // drop a remainder.
    md5_add_samples(&ctx, samples.data(), channels, static_cast<int>(samples.size()) / channels);
    uint8_t digest[16];
    md5_finish(digest, &ctx);
    return hex(digest);
}

struct Rfc1321Case {
    const char* message;
    const char* digest;
};

class Md5Rfc1321 : public ::testing::TestWithParam<Rfc1321Case> {};

TEST_P(Md5Rfc1321, DigestOfTheTestSuiteMessage) {
    const std::string m = GetParam().message;
    EXPECT_EQ(md5_of_bytes(std::vector<uint8_t>(m.begin(), m.end())), GetParam().digest);
}

// The lengths matter as well as the texts. The 62-character message fills its block too far for
// the length field, so the padding runs into a second block, and the 80-character one is a whole
// block of 64 with 16 bytes pending.
INSTANTIATE_TEST_SUITE_P(
    TestSuite, Md5Rfc1321,
    ::testing::Values(Rfc1321Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
                      Rfc1321Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
                      Rfc1321Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                      Rfc1321Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                      Rfc1321Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                      Rfc1321Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                  "d174ab98d277d9f5a5611c2c9f419d9f"},
                      Rfc1321Case{"1234567890123456789012345678901234567890"
                                  "1234567890123456789012345678901234567890",
                                  "57edf4a22be3c955ac49da2e2107b67a"}));

TEST(Md5, NoSamplesGiveTheDigestOfTheEmptyMessage) {
    Md5Context ctx{};
    md5_begin(&ctx);
    // With zero frames there is nothing to read, so the feed must accept a null pointer and leave
    // the context as md5_begin made it.
    md5_add_samples(&ctx, nullptr, 2, 0);
    uint8_t digest[16];
    md5_finish(digest, &ctx);
    EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, SamplesAreFedAsLittleEndianInterleavedBytes) {
    // (1, -1) is 01 00 FF FF; (256, -256) adds 00 01 00 FF.
    EXPECT_EQ(md5_of_samples({1, -1}, 2), "937c58ede5c80464814a18be9e542be4");
    // The fixed digests and the byte feed back each other up: this line shows which bytes the
    // samples stand for, while the literals would catch a mistake that both feeds share.
    EXPECT_EQ(md5_of_samples({1, -1}, 2), md5_of_bytes({0x01, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(md5_of_samples({1, -1, 256, -256}, 2), "baeff32c62a6acdf366c6e10379b1380");
    EXPECT_EQ(md5_of_samples({1, -1, 256, -256}, 2),
              md5_of_bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0xFF}));
}

TEST(Md5, BlockOf4608StereoSamplesLeavesNothingPending) {
    std::vector<int16_t> samples(2 * 4608);
    // The term i / 2 is the frame and i % 2 the channel. The first frame is -32768 and -31767, the
    // second starts at -32731, and the remainder wraps later frames back into the 16-bit range.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(((i / 2) * 37 + (i % 2) * 1001) % 65536 - 32768);
    Md5Context ctx{};
    md5_begin(&ctx);
    md5_add_samples(&ctx, samples.data(), 2, 4608);
    // The count is in bytes: 4608 frames of 2 channels at 2 bytes a sample are 18432.
    EXPECT_EQ(ctx.byte_count_low, 18432u);
    EXPECT_EQ(ctx.byte_count_high, 0u);
    EXPECT_EQ(ctx.byte_count_low % 64, 0u);  // 288 whole blocks
    uint8_t digest[16];
    md5_finish(digest, &ctx);
    EXPECT_EQ(hex(digest), "480c76ab3888f1eaa2b9f2d062ac7862");
}

TEST(Md5, FeedingInRandomPiecesEqualsFeedingInOne) {
    std::mt19937 rng(1321);
    for (int round = 0; round < 50; round++) {
        const int channels = 1 + static_cast<int>(rng() % 8);
        // Zero frames are possible; the loop below is then skipped and the result must still match
        // the one-call feed of nothing.
        const int frames = static_cast<int>(rng() % 3000);
        std::vector<int16_t> samples(static_cast<size_t>(channels * frames));
        for (auto& s : samples) s = static_cast<int16_t>(rng());

        Md5Context ctx{};
        md5_begin(&ctx);
        int done = 0;
        while (done < frames) {
            // Mostly small pieces, so that every pending offset is crossed.
            const int piece = std::min(frames - done, static_cast<int>(rng() % 70));
            // Both done and piece count frames, so the pointer moves by done * channels samples. A
            // piece can be 0, and such a call must change nothing.
            md5_add_samples(&ctx, samples.data() + static_cast<size_t>(done * channels), channels,
                            piece);
            done += piece;
        }
        uint8_t digest[16];
        md5_finish(digest, &ctx);
        ASSERT_EQ(hex(digest), md5_of_samples(samples, channels)) << "round " << round;
    }
}

// Takes up to `most` whole blocks of the pump as a pass does, each beside a
// slice of other work (here a count of the pieces, which must come in order).
void take_blocks(Md5Pump* pump, uint32_t most) {
    // Read before any block is taken, because the pump's own count falls as the blocks go and the
    // checks at the end need the starting value.
    const uint32_t blocks = pump->blocks;
    int pieces = 0;
    bool in_order = true;
    uint32_t taken = 0;
    // Makes this the pump of the thread until the function returns, when the one before is put
    // back.
    const Md5PumpScope scope(pump);
// Sixteen pieces go with a block, k running from 0 to 15, so after 17 pieces the next k must be 1.
// One piece out of turn clears in_order for good.
#define TAVOL_COUNT_PIECE(k)                   \
    in_order = in_order && pieces % 16 == (k); \
    ++pieces
    TAVOL_MD5_BLOCKS_BESIDE(taken, 1u, most, TAVOL_COUNT_PIECE);
#undef TAVOL_COUNT_PIECE
    EXPECT_TRUE(in_order);
    // A pass may stop only between blocks, so the pieces come in whole groups of sixteen.
    EXPECT_EQ(pieces % 16, 0);
    // The smaller number wins: asking for 1000 blocks when the pump has 2 takes 2, and asking for
    // 0 takes none.
    EXPECT_EQ(taken, std::min(blocks, most));
    EXPECT_EQ(pump->blocks, blocks - taken);
}

TEST(Md5Pump, GivesTheDigestOfTheSameBytesWhateverThePassesTake) {
    std::mt19937 rng(2026);
    // The furthest read is offset 3 plus length 18439, which ends at 18442 and so stays inside the
    // 18632 bytes.
    std::vector<uint8_t> bytes(18432 + 200);
    for (auto& v : bytes) v = static_cast<uint8_t>(rng());
    // Bytes already pending in the context, the length fed, where it starts
    // (odd addresses too), and how many blocks passes take beside their work.
    for (const uint32_t pending : {0u, 1u, 37u, 63u}) {
        // Together with the pending bytes these lengths fall on both sides of a block's end: 37
        // pending and 26 more make 63, one short of a block, while 1 pending and 63 more make
        // exactly one.
        for (const uint32_t length : {0u, 1u, 26u, 63u, 64u, 65u, 127u, 128u, 1000u, 18432u + 7}) {
            for (const uint32_t offset : {0u, 1u, 3u}) {
                for (const uint32_t taken : {0u, 1u, 5u, 1000u}) {
                    SCOPED_TRACE(testing::Message()
                                 << pending << " " << length << " " << offset << " " << taken);
                    Md5Context plain{};
                    md5_begin(&plain);
                    md5_add_bytes(&plain, bytes.data() + 100, pending);
                    // Copied after the pending bytes went in and before the main feed, so both
                    // contexts start from the same state and differ only in the path the next
                    // bytes take.
                    Md5Context pumped = plain;
                    md5_add_bytes(&plain, bytes.data() + offset, length);

                    Md5Pump pump;
                    md5_pump_begin(&pump, &pumped, bytes.data() + offset, length);
                    take_blocks(&pump, taken);
                    // The finish must digest whatever blocks the pass left, which is the whole
                    // load when taken is 0, and put the state back in the context before
                    // md5_finish can use it.
                    md5_pump_finish(&pump, &pumped);
                    EXPECT_EQ(pump.blocks, 0u);
                    uint8_t want[16];
                    uint8_t got[16];
                    md5_finish(want, &plain);
                    md5_finish(got, &pumped);
                    ASSERT_EQ(hex(got), hex(want));
                }
            }
        }
    }
}

TEST(Md5Pump, ScopeSetsThePumpOfItsThreadAndRestoresTheOneBefore) {
    // Holds only if the scopes of earlier tests on this thread have put null back.
    EXPECT_EQ(md5_pump_of_thread(), nullptr);
    Md5Pump outer{};
    Md5Pump inner{};
    {
        const Md5PumpScope a(&outer);
        EXPECT_EQ(md5_pump_of_thread(), &outer);
        {
            const Md5PumpScope b(&inner);
            EXPECT_EQ(md5_pump_of_thread(), &inner);
        }
        EXPECT_EQ(md5_pump_of_thread(), &outer);
    }
    EXPECT_EQ(md5_pump_of_thread(), nullptr);
}

TEST(Md5, RawBytesInRandomPiecesEqualOnePiece) {
    std::mt19937 rng(99);
    std::vector<uint8_t> bytes(5000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 50; round++) {
        Md5Context ctx{};
        md5_begin(&ctx);
        size_t done = 0;
        while (done < bytes.size()) {
            // Pieces run from 0 to 199 bytes, so a call may add nothing, stay within a block, or
            // cover several blocks at once.
            const size_t piece = std::min(bytes.size() - done, static_cast<size_t>(rng() % 200));
            md5_add_bytes(&ctx, bytes.data() + done, static_cast<uint32_t>(piece));
            done += piece;
        }
        uint8_t digest[16];
        md5_finish(digest, &ctx);
        ASSERT_EQ(hex(digest), md5_of_bytes(bytes));
    }
}

// Wide samples of every byte width, values with bits above the width that
// the feed must drop, fed in random pieces (the vector steps' tails and
// every pending offset) through the plain feed and, where the CPU has
// AVX2, its twin: both digest exactly the little-endian bytes.
TEST(Md5, WideSamplesOfEveryWidthAreFedAsTheirLowBytes) {
    using Feed = void (*)(Md5Context*, const int32_t*, int, int, int);
    std::vector<Feed> feeds = {md5_add_samples_wide};
    // Calling the twin on a CPU without AVX2 would stop the whole test program at an illegal
    // instruction.
    if (cpu_features().avx2) feeds.push_back(md5_add_samples_wide_avx2);
    std::mt19937 rng(24);
    for (int round = 0; round < 200; round++) {
        // The width cycles through 1, 2, 3 and 4 bytes, giving 50 rounds to each.
        const int bytes = 1 + round % 4;
        const int channels = 1 + static_cast<int>(rng() % 8);
        const int frames = static_cast<int>(rng() % 2000);
        std::vector<int32_t> samples(static_cast<size_t>(channels * frames));
        std::vector<uint8_t> expected;
        for (auto& s : samples) {
            s = static_cast<int32_t>(rng());
            // Low byte first: at a width of 3 the value 0xFF123456 gives 56 34 12 and its top byte
            // is dropped. The cast to unsigned comes before the shift so that negative samples
            // shift in zeros.
            for (int b = 0; b < bytes; b++)
                expected.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * b)));
        }
        for (const Feed feed : feeds) {
            Md5Context ctx{};
            md5_begin(&ctx);
            int done = 0;
            while (done < frames) {
                const int piece = std::min(frames - done, static_cast<int>(rng() % 300));
                feed(&ctx, samples.data() + static_cast<size_t>(done * channels), channels, piece,
                     bytes);
                done += piece;
            }
            uint8_t digest[16];
            md5_finish(digest, &ctx);
            ASSERT_EQ(hex(digest), md5_of_bytes(expected))
                << "round " << round << ", " << bytes << " bytes";
        }
    }
}

// The bytes packed for a pump are those the feed digests, every width and
// length (the vector steps' tails among them), through the plain packer
// and, where the CPU has AVX2, its twin, which write nothing past the
// room they are given.
TEST(Md5, PackedSamplesAreTheBytesTheFeedTakes) {
    using Pack = void (*)(uint8_t*, const int32_t*, uint32_t, int);
    std::vector<Pack> packs = {md5_pack_samples_wide};
    if (cpu_features().avx2) packs.push_back(md5_pack_samples_wide_avx2);
    std::mt19937 rng(25);
    for (int round = 0; round < 400; round++) {
        const int bytes = 1 + round % 4;
        // The first 80 rounds pair each length from 0 to 19 with each of the four widths; round
        // 38, for example, packs 9 samples of 3 bytes. Later rounds draw longer random lengths.
        const uint32_t total = round < 80 ? static_cast<uint32_t>(round / 4) : rng() % 3000;
        std::vector<int32_t> samples(total);
        std::vector<uint8_t> expected;
        for (auto& v : samples) {
            v = static_cast<int32_t>(rng());
            for (int b = 0; b < bytes; b++)
                expected.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
        }
        for (const Pack pack : packs) {
            // The packer may write up to 4 bytes past the packed data, and 16 guard bytes follow
            // that room. Nine samples of 3 bytes take 27 bytes, the room ends at 31 and the guard
            // runs to 47.
            std::vector<uint8_t> out(size_t(total) * bytes + 4 + 16, 0xA5);
            pack(out.data(), samples.data(), total, bytes);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
                << "round " << round << ", " << bytes << " bytes, " << total << " samples";
            // Starts after the 4 spare bytes, whose contents are left open.
            for (size_t i = expected.size() + 4; i < out.size(); i++)
                ASSERT_EQ(out[i], 0xA5) << "a byte written past the room, round " << round;
        }
    }
}

TEST(Md5, PaddingBoundaries) {
    // 55 bytes leave room for the length in one block; 56 to 63 need a
    // second; 64 is one whole block.
    for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u}) {
        const std::vector<uint8_t> bytes(n, 'x');
        Md5Context ctx{};
        md5_begin(&ctx);
        // One byte a call moves the pending count through every position in a block. The context
        // must keep its own copy, as b is gone after its turn of the loop.
        for (uint8_t b : bytes) md5_add_bytes(&ctx, &b, 1);
        uint8_t digest[16];
        md5_finish(digest, &ctx);
        EXPECT_EQ(hex(digest), md5_of_bytes(bytes)) << n;
    }
    // 55 bytes: the 0x80 fills byte 55 and the length just fits.
    EXPECT_EQ(md5_of_bytes(std::vector<uint8_t>(55, 'x')), "04364420e25c512fd958a70738aa8f72");
    // With 56 bytes the 0x80 and the 8 length bytes would need 65, so the padding takes a second
    // block.
    EXPECT_EQ(md5_of_bytes(std::vector<uint8_t>(56, 'x')), "668a72d5ba17f08e62dabcafad6db14b");
    EXPECT_EQ(md5_of_bytes(std::vector<uint8_t>(64, 'x')), "c1bb4f81d892b2d57947682aeb252456");
}

TEST(Md5, ByteCountCarriesIntoTheHighWord) {
    Md5Context ctx{};
    md5_begin(&ctx);
    // Setting the count by hand saves feeding half a gigabyte. The value is a multiple of 64, so
    // it agrees with a context that has no bytes pending.
    ctx.byte_count_low = (1u << 29) - 64;  // 64 bytes before the low count wraps
    const std::vector<uint8_t> bytes(100, 0);
    md5_add_bytes(&ctx, bytes.data(), 100);
    // The first 64 of the 100 bytes reach 2^29, where the low count restarts and the high one goes
    // up; the other 36 remain.
    EXPECT_EQ(ctx.byte_count_low, 36u);
    EXPECT_EQ(ctx.byte_count_high, 1u);
}

TEST(Md5, ContextIsAllZeroAfterFinish) {
    Md5Context ctx{};
    md5_begin(&ctx);
    const std::vector<int16_t> samples = {1, 2, 3, -4, 5, -6, 7};
    // Seven samples are 14 bytes, less than a block, so input is still pending in the context when
    // the finish has to clear it.
    md5_add_samples(&ctx, samples.data(), 1, 7);
    uint8_t digest[16];
    md5_finish(digest, &ctx);
    Md5Context zero;
    // Set by memset rather than by an initializer so that any padding between the fields is zero
    // too, since memcmp looks at those bytes as well.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

}  // namespace
}  // namespace tavol
