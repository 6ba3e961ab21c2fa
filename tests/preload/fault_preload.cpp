// Faults for the executable's tests, loaded with LD_PRELOAD: a disk that
// fails with EIO part way through, and memory that runs out for large
// arrays. Each is off unless its environment variable is set.
//   INJECT_EIO_AFTER=K   fread delivers K bytes in all, then fails
//   INJECT_EIO_NAME=NAME   with INJECT_EIO_AFTER: only files whose path
//                              ends in NAME fail, each stream past its byte
//                              K, however many times and on whatever
//                              thread it is read
//   INJECT_NOMEM_ABOVE=N    new (std::nothrow) T[] of more than N bytes
//                              gives nullptr (through malloc when the
//                              executable carries its own C++ runtime)
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

long long env_limit(const char* name) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoll(text) : -1;
}

using FreadFn = size_t (*)(void*, size_t, size_t, std::FILE*);

long long bytes_delivered = 0;

// True when `stream` reads a file whose path ends in `name`.
bool reads_file(std::FILE* stream, const char* name) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    const size_t length = std::strlen(name);
    return static_cast<size_t>(n) >= length && std::strcmp(path + n - length, name) == 0;
}

}  // namespace

extern "C" size_t fread(void* dst, size_t size, size_t count, std::FILE* stream) {
    static const auto real = reinterpret_cast<FreadFn>(dlsym(RTLD_NEXT, "fread"));
    static const long long limit = env_limit("INJECT_EIO_AFTER");
    static const char* const name = std::getenv("INJECT_EIO_NAME");
    if (limit < 0 || size == 0) return real(dst, size, count, stream);
    if (name && !reads_file(stream, name)) return real(dst, size, count, stream);
    // Per stream, by its position: the same file fails at the same byte
    // each time it is read.
    const long long done = name ? static_cast<long long>(ftello(stream)) : bytes_delivered;
    const unsigned long long left =
        done < limit ? static_cast<unsigned long long>(limit - done) : 0;
    const size_t allowed = left / size < count ? static_cast<size_t>(left / size) : count;
    const size_t got = real(dst, size, allowed, stream);
    if (!name) bytes_delivered += static_cast<long long>(got * size);
    if (got == allowed && allowed < count) {
        // What a failing device leaves behind: a short count, the stream's
        // error indicator, and errno.
        stream->_flags |= _IO_ERR_SEEN;
        errno = EIO;
    }
    return got;
}

#if TAVOL_STATIC_CXX_RUNTIME
// glibc's own allocator under another name: dlsym itself may allocate, so
// it cannot be used to find the next malloc from inside malloc.
extern "C" void* __libc_malloc(size_t bytes);

extern "C" void* malloc(size_t bytes) {
    // Read once, before any thread starts; getenv does not allocate.
    static long long limit = -2;
    if (limit == -2) limit = env_limit("INJECT_NOMEM_ABOVE");
    if (limit >= 0 && bytes > static_cast<unsigned long long>(limit)) return nullptr;
    return __libc_malloc(bytes);
}
#else
// A sanitizer's runtime owns malloc; the shared C++ runtime's operator new
// is interposed instead.
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept {
    using NewArrayFn = void* (*)(size_t, const std::nothrow_t&);
    static const auto real = reinterpret_cast<NewArrayFn>(dlsym(RTLD_NEXT, "_ZnamRKSt9nothrow_t"));
    static const long long limit = env_limit("INJECT_NOMEM_ABOVE");
    if (limit >= 0 && bytes > static_cast<unsigned long long>(limit)) return nullptr;
    return real(bytes, tag);
}
#endif
