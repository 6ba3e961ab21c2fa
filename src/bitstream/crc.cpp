#include "bitstream/crc.h"

#include "bitstream/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVOL_CRC_CLMUL 1
#endif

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

uint16_t crc16_bytewise(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    uint32_t c = 0;
    for (int32_t i = 0; i < length; i++) c = crc16_byte(c, data[i]);
    return static_cast<uint16_t>(c);
}

uint16_t crc16_table_driven(const uint8_t* data, int32_t length) {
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
    for (; i < length; i++) c = crc16_byte(c, data[i]);
    return static_cast<uint16_t>(c);
}

#if TAVOL_CRC_CLMUL
namespace {

#define TAVOL_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// The next 16 bytes as one 128-bit polynomial, the first byte highest.
TAVOL_CLMUL_TARGET inline __m128i load_block(const uint8_t* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// A block that stands `distance` bits before the end of the next one,
// folded onto it: its high half times x^(distance + 64) mod P and its low
// half times x^distance mod P, each under 80 bits, keep its remainder.
TAVOL_CLMUL_TARGET inline __m128i fold(__m128i block, __m128i constants, __m128i next) {
    const __m128i high = _mm_clmulepi64_si128(block, constants, 0x11);
    const __m128i low = _mm_clmulepi64_si128(block, constants, 0x00);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

}  // namespace

// Folding keeps a 16-byte block whose remainder, placed where the bytes it
// replaces stood, equals theirs: with an initial value of 0 the CRC of that
// block followed by the bytes not yet folded is the CRC of the whole. Four
// blocks fold side by side, so that the multiplies of one do not wait for
// another; at the end they fold into one, whose CRC the tables finish.
TAVOL_CLMUL_TARGET uint16_t crc16_clmul(const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return 0;
    if (length < 64) return crc16_table_driven(data, length);
    const __m128i by_512 = _mm_set_epi64x(static_cast<int64_t>(crc16_x_pow_mod(512 + 64)),
                                          static_cast<int64_t>(crc16_x_pow_mod(512)));
    const __m128i by_128 = _mm_set_epi64x(static_cast<int64_t>(crc16_x_pow_mod(128 + 64)),
                                          static_cast<int64_t>(crc16_x_pow_mod(128)));
    __m128i a0 = load_block(data);
    __m128i a1 = load_block(data + 16);
    __m128i a2 = load_block(data + 32);
    __m128i a3 = load_block(data + 48);
    int32_t i = 64;
    for (; i + 64 <= length; i += 64) {
        a0 = fold(a0, by_512, load_block(data + i));
        a1 = fold(a1, by_512, load_block(data + i + 16));
        a2 = fold(a2, by_512, load_block(data + i + 32));
        a3 = fold(a3, by_512, load_block(data + i + 48));
    }
    __m128i a = fold(fold(fold(a0, by_128, a1), by_128, a2), by_128, a3);
    for (; i + 16 <= length; i += 16) a = fold(a, by_128, load_block(data + i));
    alignas(16) uint8_t block[16];
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi8(a, reverse));
    // The folded block and the tail, through the tables in one pass.
    uint32_t c = crc16_table_driven(block, 16);
    for (; i < length; i++) c = crc16_byte(c, data[i]);
    return static_cast<uint16_t>(c);
}

bool crc16_clmul_available() {
    return cpu_features().clmul;
}

#else
uint16_t crc16_clmul(const uint8_t* data, int32_t length) {
    return crc16_table_driven(data, length);
}

bool crc16_clmul_available() {
    return false;
}

#endif

}  // namespace tavol
