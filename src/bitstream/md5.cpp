#include "bitstream/md5.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavol {
namespace {

inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The chain through a step runs from x, the value the previous step made.
// Everything that does not depend on it (the old w, the message word and
// the constant, and for G and H the half of the function made of y and z
// alone) is summed first, so that only the last few operations wait for x.
// G's two halves have no bit in common, so they combine with an add; H's
// two older inputs combine first.
#define MD5_STEP(f, w, x, y, z, mk, s) w = x + rotl(w + (mk) + f(x, y, z), s)
#define MD5_STEP_G(w, x, y, z, mk, s) w = x + rotl(w + (mk) + (y & ~z) + (x & z), s)
#define MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define MD5_H(x, y, z) (x ^ (y ^ z))
#define MD5_I(x, y, z) (y ^ (x | ~z))

void md5_transform(Md5Context* ctx, const uint8_t* data) {
    uint32_t m[16];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(m, data, 64);
    } else {
        for (int i = 0; i < 16; i++)
            m[i] = static_cast<uint32_t>(data[4 * i]) |
                   static_cast<uint32_t>(data[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(data[4 * i + 2]) << 16 |
                   static_cast<uint32_t>(data[4 * i + 3]) << 24;
    }
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;

    MD5_STEP(MD5_F, a, b, c, d, m[0] + 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, m[1] + 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, m[2] + 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, m[3] + 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, m[4] + 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, m[5] + 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, m[6] + 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, m[7] + 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, m[8] + 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, m[9] + 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, m[10] + 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, m[11] + 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, m[12] + 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, m[13] + 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, m[14] + 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, m[15] + 0x49b40821, 22);

    MD5_STEP_G(a, b, c, d, m[1] + 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, m[6] + 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, m[11] + 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, m[0] + 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, m[5] + 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, m[10] + 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, m[15] + 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, m[4] + 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, m[9] + 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, m[14] + 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, m[3] + 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, m[8] + 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, m[13] + 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, m[2] + 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, m[7] + 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, m[12] + 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, m[5] + 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, m[8] + 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, m[11] + 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, m[14] + 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, m[1] + 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, m[4] + 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, m[7] + 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, m[10] + 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, m[13] + 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, m[0] + 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, m[3] + 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, m[6] + 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, m[9] + 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, m[12] + 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, m[15] + 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, m[2] + 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, m[0] + 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, m[7] + 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, m[14] + 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, m[5] + 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, m[12] + 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, m[3] + 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, m[10] + 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, m[1] + 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, m[8] + 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, m[15] + 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, m[6] + 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, m[13] + 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, m[4] + 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, m[11] + 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, m[2] + 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, m[9] + 0xeb86d391, 21);

    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_STEP_G
#undef MD5_H
#undef MD5_I

}  // namespace

void md5_begin(Md5Context* ctx) {
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->byte_count_low = 0;
    ctx->byte_count_high = 0;
}

void md5_add_bytes(Md5Context* ctx, const uint8_t* data, uint32_t length) {
    // An empty feed may come with a null pointer, which memcpy must not see.
    if (length == 0) return;
    const uint32_t used = ctx->byte_count_low & 63;
    const uint32_t before = ctx->byte_count_low;
    ctx->byte_count_low = (before + length) & 0x1FFFFFFF;
    if (ctx->byte_count_low < before) ctx->byte_count_high++;
    ctx->byte_count_high += length >> 29;

    if (used > 0) {
        const uint32_t room = 64 - used;
        if (length < room) {
            std::memcpy(ctx->pending + used, data, length);
            return;
        }
        std::memcpy(ctx->pending + used, data, room);
        md5_transform(ctx, ctx->pending);
        data += room;
        length -= room;
    }
    while (length >= 64) {
        md5_transform(ctx, data);
        data += 64;
        length -= 64;
    }
    if (length) std::memcpy(ctx->pending, data, length);
}

void md5_add_samples(Md5Context* ctx, const int16_t* samples, int channels, int count) {
    if (channels <= 0 || count <= 0) return;
    const uint32_t total = static_cast<uint32_t>(channels) * static_cast<uint32_t>(count);
    if constexpr (std::endian::native == std::endian::little) {
        // Host order already is the stream's byte order.
        md5_add_bytes(ctx, reinterpret_cast<const uint8_t*>(samples), total * 2);
    } else {
        uint8_t chunk[512];
        uint32_t done = 0;
        while (done < total) {
            const uint32_t n = total - done < 256 ? total - done : 256;
            for (uint32_t i = 0; i < n; i++) {
                const uint16_t v = static_cast<uint16_t>(samples[done + i]);
                chunk[2 * i] = static_cast<uint8_t>(v);
                chunk[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            md5_add_bytes(ctx, chunk, n * 2);
            done += n;
        }
    }
}

namespace {

// The samples' low `Bytes` bytes, little-endian, in steps that fill whole
// 64-byte blocks.
template <int Bytes>
void add_samples_of_width(Md5Context* ctx, const int32_t* samples, uint32_t total) {
    // Room for one more byte: each sample is stored as four bytes, the next
    // sample's store overwriting the one too many.
    uint8_t chunk[64 * Bytes + 4];
    constexpr uint32_t kPerChunk = 64;
    uint32_t done = 0;
    while (done < total) {
        const uint32_t n = total - done < kPerChunk ? total - done : kPerChunk;
        uint32_t i = 0;
        if constexpr (Bytes == 3 && std::endian::native == std::endian::little) {
            // Four samples into three 4-byte words.
            for (; i + 4 <= n; i += 4) {
                const uint32_t* v = reinterpret_cast<const uint32_t*>(samples + done + i);
                const uint32_t w[3] = {(v[0] & 0xFFFFFFu) | (v[1] << 24),
                                       ((v[1] >> 8) & 0xFFFFu) | (v[2] << 16),
                                       ((v[2] >> 16) & 0xFFu) | (v[3] << 8)};
                std::memcpy(chunk + 3 * i, w, 12);
            }
        }
        for (; i < n; i++) {
            uint32_t v = static_cast<uint32_t>(samples[done + i]);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
            std::memcpy(chunk + Bytes * i, &v, 4);
        }
        md5_add_bytes(ctx, chunk, n * Bytes);
        done += n;
    }
}

}  // namespace

#if defined(__x86_64__)
namespace {

// Three bytes of each sample, eight samples a step: vpshufb packs the four
// of each 128-bit lane into its low twelve bytes, and a dword permute joins
// the lanes' twelve into 24 contiguous bytes. Each step stores 32 bytes, the
// last eight of which the next step overwrites.
__attribute__((target("avx2"))) void add_samples_3_avx2(Md5Context* ctx, const int32_t* samples,
                                                        uint32_t total) {
    alignas(32) uint8_t chunk[64 * 3 + 32];
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    uint32_t done = 0;
    while (total - done >= 64) {
        for (int g = 0; g < 8; g++) {
            const __m256i v =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + done + 8 * g));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(chunk + 24 * g),
                                _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), join));
        }
        md5_add_bytes(ctx, chunk, 64 * 3);
        done += 64;
    }
    if (done < total) add_samples_of_width<3>(ctx, samples + done, total - done);
}

}  // namespace

void md5_add_samples_wide_avx2(Md5Context* ctx, const int32_t* samples, int channels, int count,
                               int bytes) {
    if (bytes != 3 || channels <= 0 || count <= 0) {
        md5_add_samples_wide(ctx, samples, channels, count, bytes);
        return;
    }
    add_samples_3_avx2(ctx, samples,
                       static_cast<uint32_t>(channels) * static_cast<uint32_t>(count));
}
#else
void md5_add_samples_wide_avx2(Md5Context* ctx, const int32_t* samples, int channels, int count,
                               int bytes) {
    md5_add_samples_wide(ctx, samples, channels, count, bytes);
}
#endif

void md5_add_samples_wide(Md5Context* ctx, const int32_t* samples, int channels, int count,
                          int bytes) {
    if (channels <= 0 || count <= 0) return;
    const uint32_t total = static_cast<uint32_t>(channels) * static_cast<uint32_t>(count);
    switch (bytes) {
        case 1:
            add_samples_of_width<1>(ctx, samples, total);
            break;
        case 2:
            add_samples_of_width<2>(ctx, samples, total);
            break;
        case 3:
            add_samples_of_width<3>(ctx, samples, total);
            break;
        case 4:
            add_samples_of_width<4>(ctx, samples, total);
            break;
        default:
            break;
    }
}

void md5_finish(uint8_t digest[16], Md5Context* ctx) {
    uint32_t used = ctx->byte_count_low & 63;
    ctx->pending[used++] = 0x80;
    if (used > 56) {
        std::memset(ctx->pending + used, 0, 64 - used);
        md5_transform(ctx, ctx->pending);
        used = 0;
    }
    std::memset(ctx->pending + used, 0, 56 - used);
    const uint32_t bits_low = ctx->byte_count_low << 3;
    const uint32_t bits_high = ctx->byte_count_high;
    for (int i = 0; i < 4; i++) {
        ctx->pending[56 + i] = static_cast<uint8_t>(bits_low >> (8 * i));
        ctx->pending[60 + i] = static_cast<uint8_t>(bits_high >> (8 * i));
    }
    md5_transform(ctx, ctx->pending);
    const uint32_t words[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++) digest[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
    std::memset(ctx, 0, sizeof *ctx);
}

}  // namespace tavol
