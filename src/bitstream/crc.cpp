#include "bitstream/crc.h"

namespace tavol {

namespace {

// The tables are computed at compile time: they are constant from the first
// instruction on, so encoders on any number of threads share them freely.
struct CrcTables {
    uint16_t crc8[256];
    uint16_t crc16[256];
    // slices[k][b] is the CRC-16 of byte b followed by k + 1 zero bytes.
    // With them eight bytes cost eight independent lookups, instead of eight
    // lookups each waiting for the one before: the CRC-16 runs over every
    // byte of every frame.
    uint16_t slices[7][256];
};

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x80) ? (c << 1) ^ 0x107 : c << 1;
        t.crc8[i] = static_cast<uint16_t>(c & 0xFF);
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 8;
        for (int bit = 0; bit < 8; bit++) c = (c & 0x8000) ? (c << 1) ^ 0x18005 : c << 1;
        t.crc16[i] = static_cast<uint16_t>(c & 0xFFFF);
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = t.crc16[i];
        for (auto& slice : t.slices) {
            c = ((c << 8) ^ t.crc16[c >> 8]) & 0xFFFF;
            slice[i] = static_cast<uint16_t>(c);
        }
    }
    return t;
}

constexpr CrcTables kTables = make_crc_tables();
constexpr auto& crc16_slices = kTables.slices;

}  // namespace

const uint16_t (&crc8_table)[256] = kTables.crc8;
const uint16_t (&crc16_table)[256] = kTables.crc16;

uint16_t crc8(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    uint32_t c = 0;
    for (int32_t i = 0; i < length; i++) c = crc8_table[c ^ data[i]];
    return static_cast<uint16_t>(c);
}

uint16_t crc16(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    uint32_t c = 0;
    int32_t i = 0;
    // The running CRC enters the first two bytes of each group of eight.
    for (; i + 8 <= length; i += 8) {
        const uint8_t* const d = data + i;
        c = static_cast<uint32_t>(crc16_slices[6][d[0] ^ (c >> 8)]) ^
            crc16_slices[5][d[1] ^ (c & 0xFF)] ^ crc16_slices[4][d[2]] ^ crc16_slices[3][d[3]] ^
            crc16_slices[2][d[4]] ^ crc16_slices[1][d[5]] ^ crc16_slices[0][d[6]] ^
            crc16_table[d[7]];
    }
    for (; i < length; i++) c = ((c << 8) ^ crc16_table[((c >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

}  // namespace tavol
