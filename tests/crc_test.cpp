#include "bitstream/crc.h"

#include <gtest/gtest.h>

namespace tavol {
namespace {

TEST(Crc, CheckValuesOfTheNineDigits) {
    build_crc_tables();
    const uint8_t digits[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8(digits, 9), 0xF4);
    EXPECT_EQ(crc16(digits, 9), 0xFEE8);
}

}  // namespace
}  // namespace tavol
