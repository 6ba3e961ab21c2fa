// Reading the stream header from memory or from a stream through one
// parser: a source that hands over (or skips) the next bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tavol/decoder.h"

namespace tavol {

// Bytes from a stdio stream, counted, with read errors told apart from
// the end of the stream.
struct FileSource {
    std::FILE* file;
    uint64_t consumed = 0;
    bool take(uint8_t* to, size_t n) {
        uint8_t scratch[4096];
        while (n > 0) {
            const size_t m = to ? n : (n < sizeof scratch ? n : sizeof scratch);
            const size_t got = std::fread(to ? to : scratch, 1, m, file);
            consumed += got;
            if (got != m) return false;
            if (to) to += m;
            n -= m;
        }
        return true;
    }
    bool failed() const { return std::ferror(file) != 0; }
};

// Parses the marker and every metadata block from `src`, leaving it at the
// first frame. Returns DECODE_OK or the fault, with `error` filled.
template <typename Source>
int32_t read_stream_header(Source& src, FlacStreamHeader* header, DecodeError* error);

}  // namespace tavol
