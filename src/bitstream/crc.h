// The FLAC frame checksums: CRC-8 (poly 0x07) over the frame header and
// CRC-16 (poly 0x8005) over the whole frame, both MSB first, init 0.
#pragma once

#include <cstdint>

namespace tavol {

// The byte-wise tables, constant (computed at compile time).
extern const uint16_t (&crc8_table)[256];
extern const uint16_t (&crc16_table)[256];

// CRC-8 of `length` bytes; 0 for a null pointer or a length of 0.
uint16_t crc8(const uint8_t* data, int32_t length);

// CRC-16 of `length` bytes, 0 for a null pointer or a length of 0, in three
// versions that give the same result: the byte-at-a-time reference, the
// eight-bytes-at-a-time tables, and carry-less multiply folding, only where
// crc16_clmul_available() says so. An encoder's kernel table
// (bitstream_kernels.h) picks one for its level.
uint16_t crc16_bytewise(const uint8_t* data, int32_t length);
uint16_t crc16_table_driven(const uint8_t* data, int32_t length);
uint16_t crc16_clmul(const uint8_t* data, int32_t length);
bool crc16_clmul_available();

// One byte into a running CRC-16 through the byte-wise table: the
// reference's loop, and the tail of the folding versions.
inline uint32_t crc16_byte(uint32_t c, uint8_t byte) {
    return ((c << 8) ^ crc16_table[((c >> 8) ^ byte) & 0xFF]) & 0xFFFF;
}

// x^n mod P for the CRC-16 polynomial P = x^16 + x^15 + x^2 + 1: the
// constants by which the folding versions move a block n bits on.
constexpr uint64_t crc16_x_pow_mod(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    return r;
}

}  // namespace tavol
