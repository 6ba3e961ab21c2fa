/*
 * Assembles PNG, JPEG and GIF bytes in a growing vector, each maker appending its fields in file
 * order. PNG and JPEG numbers go through the big-endian helpers, while GIF sizes are pushed low
 * byte first. PNG parts pass through one chunk function that adds length and checksum. Arguments
 * are written without checks, so a test can ask for odd headers.
 */
#include "support/image_writer.h"

#include <initializer_list>

namespace tavol::test {
namespace {

void put_be16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    put_be16(v, x >> 16);
    put_be16(v, x & 0xFFFF);
}

// Pushed one by one: g++ 12 warns wrongly about inserting a brace list.
void add(std::vector<uint8_t>& v, std::initializer_list<int> bytes) {
    for (const int b : bytes) v.push_back(static_cast<uint8_t>(b));
}

// Bitwise reflected CRC-32, as PNG chunks use it: the register starts as all ones and is inverted
// at the end.
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length counts the body alone, but the checksum covers type and body, hence the joined copy.
// `type` must have at least four characters.
void put_png_chunk(std::vector<uint8_t>& v, const char* type, const std::vector<uint8_t>& body) {
    put_be32(v, static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    v.insert(v.end(), typed.begin(), typed.end());
    put_be32(v, crc32(typed.data(), typed.size()));
}

}  // namespace

std::vector<uint8_t> make_png(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                              int palette, size_t extra) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.push_back(static_cast<uint8_t>(bit_depth));
    ihdr.push_back(static_cast<uint8_t>(colour_type));
    add(ihdr, {0, 0, 0});
    put_png_chunk(v, "IHDR", ihdr);
    if (palette > 0) {
        std::vector<uint8_t> plte;
        for (int i = 0; i < 3 * palette; i++) plte.push_back(static_cast<uint8_t>(i * 7));
        put_png_chunk(v, "PLTE", plte);
    }
    std::vector<uint8_t> idat = {0x78, 0x01};
    for (size_t i = 0; i < extra; i++) idat.push_back(static_cast<uint8_t>(i * 31 + 5));
    put_png_chunk(v, "IDAT", idat);
    put_png_chunk(v, "IEND", {});
    return v;
}

std::vector<uint8_t> make_jpeg(uint32_t width, uint32_t height, int precision, int components) {
    std::vector<uint8_t> v = {0xFF, 0xD8, 0xFF, 0xE0};
    put_be16(v, 16);
    add(v, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    add(v, {0xFF, 0xC0});
    // The segment length includes its own two bytes: 8 fixed ones plus 3 per component, so 17 for
    // three components.
    put_be16(v, static_cast<uint32_t>(8 + 3 * components));
    v.push_back(static_cast<uint8_t>(precision));
    // JPEG stores the height before the width.
    put_be16(v, height);
    put_be16(v, width);
    v.push_back(static_cast<uint8_t>(components));
    for (int c = 0; c < components; c++) add(v, {c + 1, 0x11, 0});
    add(v, {0xFF, 0xD9});
    return v;
}

std::vector<uint8_t> make_gif(uint32_t width, uint32_t height, int size_code) {
    std::vector<uint8_t> v = {'G', 'I', 'F', '8', '9', 'a'};
    v.push_back(static_cast<uint8_t>(width));
    v.push_back(static_cast<uint8_t>(width >> 8));
    v.push_back(static_cast<uint8_t>(height));
    v.push_back(static_cast<uint8_t>(height >> 8));
    // The top bit announces a global colour table and the low three bits hold its size code, so
    // `size_code` must not exceed 7.
    v.push_back(size_code >= 0 ? static_cast<uint8_t>(0xF0 | size_code) : 0x70);
    add(v, {0, 0});
    if (size_code >= 0) v.insert(v.end(), static_cast<size_t>(3) << (size_code + 1), 0x40);
    v.push_back(';');
    return v;
}

}  // namespace tavol::test
