// A fuzz input read as a stream: the bytes of a buffer behind a FILE*, as
// a file (positioning may pass the end; reading there gives nothing) or, with
// no seek, as a pipe. The fuzz targets that read a stream share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace fuzz {

struct Source {
    const uint8_t* data;
    int64_t size;
    int64_t pos;
};

inline ssize_t source_read(void* cookie, char* buf, size_t n) {
    auto* s = static_cast<Source*>(cookie);
    if (s->pos >= s->size) return 0;
    const size_t take = std::min(n, static_cast<size_t>(s->size - s->pos));
    std::copy_n(s->data + s->pos, take, buf);
    s->pos += static_cast<int64_t>(take);
    return static_cast<ssize_t>(take);
}

inline int source_seek(void* cookie, off64_t* offset, int whence) {
    auto* s = static_cast<Source*>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
    if (*offset > INT64_MAX / 2 || base + *offset < 0) return -1;
    s->pos = base + *offset;
    *offset = s->pos;
    return 0;
}

// The stream over `s`, which must outlive it; null when none can be made.
inline std::FILE* open_source(Source* s, bool seekable) {
    cookie_io_functions_t io{};
    io.read = source_read;
    io.seek = seekable ? source_seek : nullptr;
    return fopencookie(s, "rb", io);
}

}  // namespace fuzz
