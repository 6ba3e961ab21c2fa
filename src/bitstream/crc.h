// The FLAC frame checksums: CRC-8 (poly 0x07) over the frame header and
// CRC-16 (poly 0x8005) over the whole frame, both MSB first, init 0.
#pragma once

#include <cstdint>

namespace tavol {

extern uint16_t crc8_table[256];
extern uint16_t crc16_table[256];

// Fills both tables; filling them again gives the same contents.
void build_crc_tables();

// CRC-8 of `length` bytes; 0 for a null pointer or a length of 0.
uint16_t crc8(const uint8_t* data, int32_t length);

// CRC-16 of `length` bytes; 0 for a null pointer or a length of 0.
uint16_t crc16(const uint8_t* data, int32_t length);

}  // namespace tavol
