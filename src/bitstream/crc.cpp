#include "bitstream/crc.h"

namespace tavol {

uint16_t crc8_table[256];
uint16_t crc16_table[256];

void build_crc_tables() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x80) ? (c << 1) ^ 0x107 : c << 1;
        crc8_table[i] = static_cast<uint16_t>(c & 0xFF);
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 8;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? (c << 1) ^ 0x18005 : c << 1;
        crc16_table[i] = static_cast<uint16_t>(c & 0xFFFF);
    }
}

uint16_t crc8(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    uint32_t c = 0;
    for (int32_t i = 0; i < length; i++) c = crc8_table[c ^ data[i]];
    return static_cast<uint16_t>(c);
}

uint16_t crc16(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    uint32_t c = 0;
    for (int32_t i = 0; i < length; i++)
        c = ((c << 8) ^ crc16_table[((c >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

}  // namespace tavol
