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

}  // namespace tavol
