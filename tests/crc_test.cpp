#include "bitstream/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "support/kernel_levels.h"

namespace tavol {
namespace {

// Bit-at-a-time CRC, MSB first, initial value 0, no final XOR.
uint32_t bitwise_crc(const std::vector<uint8_t>& data, int width, uint32_t poly) {
    const uint32_t top = 1u << (width - 1);
    const uint32_t mask = (top << 1) - 1u;
    uint32_t c = 0;
    for (uint8_t b : data) {
        c ^= static_cast<uint32_t>(b) << (width - 8);
        for (int i = 0; i < 8; i++) c = (c & top) ? ((c << 1) ^ poly) & mask : (c << 1) & mask;
    }
    return c;
}

TEST(Crc, CheckValuesOfTheNineDigits) {
    const uint8_t digits[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8(digits, 9), 0xF4);
    EXPECT_EQ(crc16_table_driven(digits, 9), 0xFEE8);
}

TEST(Crc, TablesBeginWithTheFlacPolynomials) {
    const std::array<uint16_t, 4> crc8_start = {0x00, 0x07, 0x0E, 0x09};
    const std::array<uint16_t, 4> crc16_start = {0x0000, 0x8005, 0x800F, 0x000A};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(crc8_table[i], crc8_start[i]) << i;
        EXPECT_EQ(crc16_table[i], crc16_start[i]) << i;
    }
    for (uint16_t v : crc8_table) EXPECT_LT(v, 256);
}

TEST(Crc, EveryTableEntryIsTheBitwiseCrcOfItsByte) {
    for (uint32_t b = 0; b < 256; b++) {
        const std::vector<uint8_t> one = {static_cast<uint8_t>(b)};
        EXPECT_EQ(crc8_table[b], bitwise_crc(one, 8, 0x07)) << b;
        EXPECT_EQ(crc16_table[b], bitwise_crc(one, 16, 0x8005)) << b;
    }
}

TEST(Crc, EmptyInputGivesZeroWithoutReading) {
    const uint8_t byte = 0xFF;
    EXPECT_EQ(crc8(&byte, 0), 0);
    EXPECT_EQ(crc16_table_driven(&byte, 0), 0);
    // Counting mode passes a null buffer with a real length.
    EXPECT_EQ(crc8(nullptr, 0), 0);
    EXPECT_EQ(crc16_table_driven(nullptr, 0), 0);
    EXPECT_EQ(crc8(nullptr, 1234), 0);
    EXPECT_EQ(crc16_table_driven(nullptr, 1234), 0);
}

TEST(Crc, SingleBytes) {
    const uint8_t zero = 0x00, one = 0x01;
    EXPECT_EQ(crc8(&zero, 1), 0);
    EXPECT_EQ(crc16_table_driven(&zero, 1), 0);
    EXPECT_EQ(crc8(&one, 1), 0x07);
    EXPECT_EQ(crc16_table_driven(&one, 1), 0x8005);
    for (int b = 0; b < 256; b++) {
        const std::vector<uint8_t> data = {static_cast<uint8_t>(b)};
        EXPECT_EQ(crc8(data.data(), 1), bitwise_crc(data, 8, 0x07)) << b;
        EXPECT_EQ(crc16_table_driven(data.data(), 1), bitwise_crc(data, 16, 0x8005)) << b;
    }
}

TEST(Crc, TablesAgreeWithBitwiseCrcOnRandomData) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; round++) {
        // Every remainder of the eight-byte groups, and whole frames.
        std::vector<uint8_t> data(1 + rng() % (round < 200 ? 40 : 20000));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const auto n = static_cast<int32_t>(data.size());
        ASSERT_EQ(crc8(data.data(), n), bitwise_crc(data, 8, 0x07));
        ASSERT_EQ(crc16_table_driven(data.data(), n), bitwise_crc(data, 16, 0x8005));
        ASSERT_EQ(crc16_bytewise(data.data(), n), bitwise_crc(data, 16, 0x8005));
    }
}

// The carry-less multiply version against the table version, bit for bit:
// every length around the 16- and 64-byte steps, whole frames, and every
// alignment of the start.
TEST(Crc, CarryLessMultiplyTwinAgreesWithTheTables) {
    if (!crc16_clmul_available()) {
        // Where CI requires the AVX2 level, every twin of it must run.
        ASSERT_LT(test::required_kernel_level(), KERNELS_AVX2) << "no carry-less multiply here";
        GTEST_SKIP() << "no carry-less multiply here";
    }
    std::mt19937 rng(11);
    std::vector<uint8_t> data(40000 + 16);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (int32_t n = 0; n <= 400; n++) {
        const uint8_t* p = data.data() + n % 16;
        ASSERT_EQ(crc16_clmul(p, n), crc16_table_driven(p, n)) << n;
    }
    for (int round = 0; round < 200; round++) {
        const auto n = static_cast<int32_t>(rng() % 40000);
        const uint8_t* p = data.data() + rng() % 16;
        ASSERT_EQ(crc16_clmul(p, n), crc16_table_driven(p, n)) << n;
    }
    // All ones drive every product to its widest.
    const std::vector<uint8_t> ones(1000, 0xFF);
    EXPECT_EQ(crc16_clmul(ones.data(), 1000), crc16_table_driven(ones.data(), 1000));
    EXPECT_EQ(crc16_table_driven(ones.data(), 1000), bitwise_crc(ones, 16, 0x8005));
    EXPECT_EQ(crc16_clmul(nullptr, 100), 0);
}

TEST(Crc, AppendingTheCrcGivesZero) {
    // The property a decoder checks a frame by: the CRC over data and its
    // big-endian CRC is 0.
    std::vector<uint8_t> data = {0xFF, 0xF8, 0xC9, 0x18, 0x00};
    data.push_back(static_cast<uint8_t>(crc8(data.data(), 5)));
    EXPECT_EQ(crc8(data.data(), 6), 0);
    const uint16_t c = crc16_table_driven(data.data(), 6);
    data.push_back(static_cast<uint8_t>(c >> 8));
    data.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(crc16_table_driven(data.data(), 8), 0);
}

}  // namespace
}  // namespace tavol
