/*
 * Computes the MD5 of audio samples fed in pieces. A context holds the four state words, the count
 * of bytes fed and a partly filled block; the low six bits of the count say how much of that block
 * is in use. Samples are laid out as little-endian bytes of their width, then cut into 64-byte
 * blocks that are hashed in order. A feed can also be split: md5_pump_begin hands whole blocks to
 * a pump record, and md5_pump_finish must bring the state back before the context is fed again or
 * finished.
 */
#include "bitstream/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitstream/md5_pump.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavol {
namespace {

// Hashes one 64-byte block into the state. Copying it to words first means `data` needs no
// alignment. The byte count is left to the callers, because padding and pumped blocks must not be
// counted here.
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
    const md5_rounds::WordArray words{m};
    md5_rounds::all_steps(a, b, c, d, words);
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
}

// Counts `length` more bytes fed.
void count_bytes(Md5Context* ctx, uint32_t length) {
    const uint32_t before = ctx->byte_count_low;
    // The low part keeps 29 bits, so the high part counts units of 2^29 bytes, which are 2^32
    // bits. A sum smaller than before means a wrap: 0x1FFFFFC0 plus 0x80 leaves 0x40 and carries
    // one.
    ctx->byte_count_low = (before + length) & 0x1FFFFFFF;
    if (ctx->byte_count_low < before) ctx->byte_count_high++;
    ctx->byte_count_high += length >> 29;
}

}  // namespace

// `pending` needs no clearing, as a count of 0 marks all of it as unused.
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
    // Must be read before count_bytes moves the count.
    const uint32_t used = ctx->byte_count_low & 63;
    count_bytes(ctx, length);

    // Top up the partial block first. With 60 bytes pending and 10 fed, 4 complete the block and
    // the other 6 start the next one.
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
    // The pending block is empty here, so the rest goes to its start, and its length matches the
    // low six bits of the new count.
    if (length) std::memcpy(ctx->pending, data, length);
}

void md5_add_samples(Md5Context* ctx, const int16_t* samples, int channels, int count) {
    if (channels <= 0 || count <= 0) return;
    const uint32_t total = static_cast<uint32_t>(channels) * static_cast<uint32_t>(count);
    if constexpr (std::endian::native == std::endian::little) {
        // Host order already is the stream's byte order.
        md5_add_bytes(ctx, reinterpret_cast<const uint8_t*>(samples), total * 2);
    } else {
        // 256 samples of two bytes fill eight whole blocks.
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

// The samples' low `Bytes` bytes, little-endian, at `out`, which has room
// for four bytes more: each sample is stored as four bytes, the next
// sample's store overwriting the ones too many.
template <int Bytes>
void pack_samples_of_width(uint8_t* out, const int32_t* samples, uint32_t n) {
    uint32_t i = 0;
    if constexpr (Bytes == 3 && std::endian::native == std::endian::little) {
        // Four samples into three 4-byte words.
        for (; i + 4 <= n; i += 4) {
            const uint32_t* v = reinterpret_cast<const uint32_t*>(samples + i);
            // The masks and shifts drop each sample's top byte. Samples 0x030201, 0x060504,
            // 0x090807 and 0x0C0B0A become 0x04030201, 0x08070605 and 0x0C0B0A09, which lie in
            // memory as bytes 1 to 12.
            const uint32_t w[3] = {(v[0] & 0xFFFFFFu) | (v[1] << 24),
                                   ((v[1] >> 8) & 0xFFFFu) | (v[2] << 16),
                                   ((v[2] >> 16) & 0xFFu) | (v[3] << 8)};
            std::memcpy(out + 3 * i, w, 12);
        }
    }
    // Must run upwards, since each store spills into the next sample's place. The last one spills
    // 4 - Bytes bytes past the packed data.
    for (; i < n; i++) {
        uint32_t v = static_cast<uint32_t>(samples[i]);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
        std::memcpy(out + Bytes * i, &v, 4);
    }
}

// The same fed in steps that fill whole 64-byte blocks.
template <int Bytes>
void add_samples_of_width(Md5Context* ctx, const int32_t* samples, uint32_t total) {
    // 64 samples make exactly `Bytes` blocks, so on a block boundary each full chunk is hashed
    // without passing through `pending`. The four extra bytes take the last store's spill.
    uint8_t chunk[64 * Bytes + 4];
    constexpr uint32_t kPerChunk = 64;
    uint32_t done = 0;
    while (done < total) {
        const uint32_t n = total - done < kPerChunk ? total - done : kPerChunk;
        pack_samples_of_width<Bytes>(chunk, samples + done, n);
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
// last eight of which the next step overwrites; `out` has room for eight
// bytes past the 3 * total. Returns how many samples it packed (a multiple
// of eight).
__attribute__((target("avx2"))) uint32_t pack_samples_3_avx2(uint8_t* out, const int32_t* samples,
                                                             uint32_t total) {
    // An index of -1 writes a zero byte, so the top dword of each lane ends up zero.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    // Dwords 3 and 7 are the zeroed ones: 3 is left out, and 7 fills the eight surplus bytes.
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    uint32_t i = 0;
    for (; i + 8 <= total; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i),
                            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), join));
    }
    return i;
}

__attribute__((target("avx2"))) void add_samples_3_avx2(Md5Context* ctx, const int32_t* samples,
                                                        uint32_t total) {
    // The last step of a 64-sample chunk starts at byte 168 and stores up to byte 200, past the
    // 192 that are fed but inside the array.
    alignas(32) uint8_t chunk[64 * 3 + 32];
    uint32_t done = 0;
    while (total - done >= 64) {
        pack_samples_3_avx2(chunk, samples + done, 64);
        md5_add_bytes(ctx, chunk, 64 * 3);
        done += 64;
    }
    if (done < total) add_samples_of_width<3>(ctx, samples + done, total - done);
}

}  // namespace

void md5_add_samples_wide_avx2(Md5Context* ctx, const int32_t* samples, int channels, int count,
                               int bytes) {
    // Counts of zero or less must be turned away before the casts below would make them huge; the
    // plain version returns on them.
    if (bytes != 3 || channels <= 0 || count <= 0) {
        md5_add_samples_wide(ctx, samples, channels, count, bytes);
        return;
    }
    add_samples_3_avx2(ctx, samples,
                       static_cast<uint32_t>(channels) * static_cast<uint32_t>(count));
}

void md5_pack_samples_wide_avx2(uint8_t* out, const int32_t* samples, uint32_t total, int bytes) {
    // Fewer than eight samples would make total - 8 wrap around.
    if (bytes != 3 || total < 8) {
        md5_pack_samples_wide(out, samples, total, bytes);
        return;
    }
    // Each vector step stores eight bytes past its samples' and the room
    // holds four: at least the last eight samples go the plain way.
    const uint32_t vector = pack_samples_3_avx2(out, samples, total - 8);
    // Leaves 8 to 15 samples for the plain version. Of 20 samples, the limit of 12 lets the vector
    // loop pack 8, and the other 12 follow from byte 24.
    md5_pack_samples_wide(out + 3 * vector, samples + vector, total - vector, 3);
}
#else
void md5_add_samples_wide_avx2(Md5Context* ctx, const int32_t* samples, int channels, int count,
                               int bytes) {
    md5_add_samples_wide(ctx, samples, channels, count, bytes);
}

void md5_pack_samples_wide_avx2(uint8_t* out, const int32_t* samples, uint32_t total, int bytes) {
    md5_pack_samples_wide(out, samples, total, bytes);
}
#endif

void md5_pack_samples_wide(uint8_t* out, const int32_t* samples, uint32_t total, int bytes) {
    switch (bytes) {
        case 1:
            pack_samples_of_width<1>(out, samples, total);
            break;
        case 2:
            pack_samples_of_width<2>(out, samples, total);
            break;
        case 3:
            pack_samples_of_width<3>(out, samples, total);
            break;
        case 4:
            pack_samples_of_width<4>(out, samples, total);
            break;
        // Any other width writes nothing to `out`.
        default:
            break;
    }
}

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

// Splits a feed into a head that completes the pending block, whole blocks for the pump, and a
// tail. With 20 bytes pending and 310 fed, the head takes 44, the pump gets 4 blocks and the tail
// has 10. The pump points into `data`, which must stay valid and unchanged until md5_pump_finish.
void md5_pump_begin(Md5Pump* pump, Md5Context* ctx, const uint8_t* data, uint32_t length) {
    const uint32_t used = ctx->byte_count_low & 63;
    const uint32_t head = used == 0 ? 0 : std::min(length, 64 - used);
    md5_add_bytes(ctx, data, head);
    data += head;
    length -= head;
    // On a big-endian host no blocks are pumped, and everything after the head becomes the tail.
    const uint32_t whole = std::endian::native == std::endian::little ? length & ~63u : 0;
    // The pumped blocks are counted now, as they bypass md5_add_bytes. The tail is not, because
    // md5_add_bytes counts it at the finish.
    count_bytes(ctx, whole);
    *pump = Md5Pump{.state = {ctx->a, ctx->b, ctx->c, ctx->d},
                    .data = data,
                    .blocks = whole / 64,
                    .tail = data + whole,
                    .tail_length = length - whole};
}

namespace {
// One pointer per thread, so a pump set on one thread is not seen by another.
thread_local Md5Pump* thread_pump = nullptr;
}  // namespace

Md5Pump* md5_pump_of_thread() {
    return thread_pump;
}

// Remembers the pump set before, so that scopes can nest; they must end in reverse order on the
// thread that opened them.
Md5PumpScope::Md5PumpScope(Md5Pump* pump) : before_(thread_pump) {
    thread_pump = pump;
}

Md5PumpScope::~Md5PumpScope() {
    thread_pump = before_;
}

// Takes the state back from the pump, hashes the blocks still left, then feeds the tail. Call it
// once per md5_pump_begin: pump->state does not advance with the blocks hashed here, so a second
// call could set the context back.
void md5_pump_finish(Md5Pump* pump, Md5Context* ctx) {
    ctx->a = pump->state[0];
    ctx->b = pump->state[1];
    ctx->c = pump->state[2];
    ctx->d = pump->state[3];
    for (; pump->blocks != 0; pump->blocks--, pump->data += 64) md5_transform(ctx, pump->data);
    md5_add_bytes(ctx, pump->tail, pump->tail_length);
    pump->tail_length = 0;
}

void md5_finish(uint8_t digest[16], Md5Context* ctx) {
    uint32_t used = ctx->byte_count_low & 63;
    ctx->pending[used++] = 0x80;
    // The length needs the last eight bytes of a block. With 60 bytes pending, the marker makes
    // 61, so three zeros close this block and the length goes into another. With 55 pending, one
    // block is enough.
    if (used > 56) {
        std::memset(ctx->pending + used, 0, 64 - used);
        md5_transform(ctx, ctx->pending);
        used = 0;
    }
    std::memset(ctx->pending + used, 0, 56 - used);
    // Shifting the 29-bit count by three gives the low 32 bits of the length in bits; the high
    // part already counts units of 2^32 bits. For 2^29 + 1 bytes these are 8 and 1.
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
    // The context is blank after this and needs md5_begin before another use.
    std::memset(ctx, 0, sizeof *ctx);
}

}  // namespace tavol
