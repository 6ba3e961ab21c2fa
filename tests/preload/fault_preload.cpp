// Faults for the executable's tests, loaded with LD_PRELOAD: a disk that
// fails with EIO part way through, and memory that runs out for large
// arrays. Each is off unless its environment variable is set.
//   INJECT_EIO_AFTER=K   fread delivers K bytes in all, then fails
//   INJECT_NOMEM_ABOVE=N    new (std::nothrow) T[] of more than N bytes
//                              gives nullptr
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

long long env_limit(const char* name) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoll(text) : -1;
}

using FreadFn = size_t (*)(void*, size_t, size_t, std::FILE*);
using NewArrayFn = void* (*)(size_t, const std::nothrow_t&);

long long bytes_delivered = 0;

}  // namespace

extern "C" size_t fread(void* dst, size_t size, size_t count, std::FILE* stream) {
    static const auto real = reinterpret_cast<FreadFn>(dlsym(RTLD_NEXT, "fread"));
    static const long long limit = env_limit("INJECT_EIO_AFTER");
    if (limit < 0 || size == 0) return real(dst, size, count, stream);
    const unsigned long long left = static_cast<unsigned long long>(limit - bytes_delivered);
    const size_t allowed = left / size < count ? static_cast<size_t>(left / size) : count;
    const size_t got = real(dst, size, allowed, stream);
    bytes_delivered += static_cast<long long>(got * size);
    if (got == allowed && allowed < count) {
        // What a failing device leaves behind: a short count, the stream's
        // error indicator, and errno.
        stream->_flags |= _IO_ERR_SEEN;
        errno = EIO;
    }
    return got;
}

void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept {
    static const auto real = reinterpret_cast<NewArrayFn>(dlsym(RTLD_NEXT, "_ZnamRKSt9nothrow_t"));
    static const long long limit = env_limit("INJECT_NOMEM_ABOVE");
    if (limit >= 0 && bytes > static_cast<unsigned long long>(limit)) return nullptr;
    return real(bytes, tag);
}
