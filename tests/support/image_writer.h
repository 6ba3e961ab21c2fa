// Test fixtures: small JPEG, PNG and GIF files, built in memory, whose
// headers say what a test asks of them. Only the headers are real images'
// headers; the picture code reads nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavol::test {

// A PNG of IHDR (with this colour type and bit depth), a PLTE chunk of
// `palette` entries when given, a small IDAT and IEND; `extra` bytes of
// image data make the file as large as a test needs.
std::vector<uint8_t> make_png(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                              int palette = 0, size_t extra = 0);

// A baseline JPEG header: SOI, an APP0, SOF0 with this precision and
// component count, then EOI.
std::vector<uint8_t> make_jpeg(uint32_t width, uint32_t height, int precision, int components);

// A GIF89a with a global colour table of 2^(size_code + 1) entries, or none
// for a size_code of -1, then the trailer.
std::vector<uint8_t> make_gif(uint32_t width, uint32_t height, int size_code);

}  // namespace tavol::test
