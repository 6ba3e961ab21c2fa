#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "bitstream/cpu.h"
#include "tavol/wav_reader.h"
#include "wav/wav_io.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavol {

namespace {

// Samples converted per step: the scratch stays a fixed size whatever the
// header declares, so no allocation ever follows a header field.
constexpr size_t kStepSamples = 4096;
constexpr size_t kMaxSampleBytes = 8;

int32_t load_le32s(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) |
                                (static_cast<uint32_t>(p[3]) << 24));
}

uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// `x` is finite; the result has `Bits` bits. The tests come before the
// scaling, so that no value overflows or underflows on the way: x * 2^(B-1)
// > 2^(B-1) - 1 exactly when x > (2^(B-1) - 1) / 2^(B-1), and a magnitude
// below 1 / 2^(B-1) truncates to 0.
template <int Bits>
int32_t finite_to_width(double x) {
    constexpr double kFull = static_cast<double>(int64_t{1} << (Bits - 1));
    constexpr int32_t kHigh = static_cast<int32_t>((int64_t{1} << (Bits - 1)) - 1);
    if (x > (kFull - 1.0) / kFull) return kHigh;
    if (x <= -1.0) return -kHigh - 1;
    if (x > -1.0 / kFull && x < 1.0 / kFull) return 0;
    return static_cast<int32_t>(x * kFull);
}

// Infinities and NaNs are told apart by their bits, before any arithmetic:
// on a NaN even a comparison raises the invalid-operation exception.
template <int Bits>
int32_t float_bits_to_width(uint32_t u) {
    constexpr int32_t kHigh = static_cast<int32_t>((int64_t{1} << (Bits - 1)) - 1);
    if ((u & 0x7F800000u) != 0x7F800000u)
        return finite_to_width<Bits>(static_cast<double>(std::bit_cast<float>(u)));
    return u == 0x7F800000u ? kHigh : -kHigh - 1;  // +inf; -inf and every NaN
}

template <int Bits>
int32_t double_bits_to_width(uint64_t u) {
    constexpr int32_t kHigh = static_cast<int32_t>((int64_t{1} << (Bits - 1)) - 1);
    constexpr uint64_t kExponent = 0x7FF0000000000000u;
    if ((u & kExponent) != kExponent) return finite_to_width<Bits>(std::bit_cast<double>(u));
    return u == kExponent ? kHigh : -kHigh - 1;
}

int16_t float_bits_to_s16(uint32_t u) {
    return static_cast<int16_t>(float_bits_to_width<16>(u));
}

int16_t double_bits_to_s16(uint64_t u) {
    return static_cast<int16_t>(double_bits_to_width<16>(u));
}

void unpack_3byte(int32_t* __restrict dst, const uint8_t* __restrict src, size_t count,
                  int32_t bits) {
    const int32_t top = bits == 20 ? 0x7FFFF : 0x7FFFFF;
    const int32_t span = bits == 20 ? 0x100000 : 0x1000000;
    for (size_t i = 0; i < count; i++) {
        const uint8_t* p = src + 3 * i;
        int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        if (v > top) v -= span;
        dst[i] = v;
    }
}

// The stored layout that the bytes per sample and the header agree on, or
// SAMPLE_NONE when no conversion exists. `bad_width` reports a 3-byte layout
// whose width cannot be unpacked.
SampleFormat convertible_layout(const WavReader* r, int32_t bytes, bool* bad_width) {
    const SampleFormat f = r->sample_format;
    switch (bytes) {
        case 1:
            return f == SAMPLE_U8 ? f : SAMPLE_NONE;
        case 2:
            return f == SAMPLE_S16 ? f : SAMPLE_NONE;
        case 3:
            if (r->bits_per_sample != 20 && r->bits_per_sample != 24) {
                *bad_width = true;
                return SAMPLE_NONE;
            }
            return f == SAMPLE_S20 || f == SAMPLE_S24 ? f : SAMPLE_NONE;
        case 4:
            if (r->format_tag == 3) return f == SAMPLE_FLOAT32 ? f : SAMPLE_NONE;
            return f == SAMPLE_S32 ? f : SAMPLE_NONE;
        case 8:
            return r->format_tag == 3 && f == SAMPLE_FLOAT64 ? f : SAMPLE_NONE;
        default:
            return SAMPLE_NONE;
    }
}

// The request limited to the whole frames left in the declared data.
int32_t frames_left(const WavReader* reader, int32_t frames) {
    if (reader->unknown_length) return frames;
    const uint64_t align = static_cast<uint64_t>(reader->block_align);
    const uint64_t consumed = reader->position - reader->data_start;
    const uint64_t left = consumed < reader->data_size ? reader->data_size - consumed : 0;
    if (static_cast<uint64_t>(frames) * align >= left) return static_cast<int32_t>(left / align);
    return frames;
}

// Reads `total` samples of `bytes` bytes in fixed steps of whole samples
// (a step may end inside a frame, which the next one completes), handing
// each step's bytes to `convert(raw, count, first)`. Returns the samples read.
template <typename Convert>
uint64_t read_in_steps(WavReader* reader, int32_t bytes, uint64_t total, Convert convert) {
    uint8_t raw[kStepSamples * kMaxSampleBytes];
    uint64_t done = 0;
    while (done < total) {
        const size_t want =
            total - done < kStepSamples ? static_cast<size_t>(total - done) : kStepSamples;
        const size_t got = std::fread(raw, static_cast<size_t>(bytes), want, reader->stream);
        convert(raw, got, done);
        done += got;
        if (got < want) break;
    }
    return done;
}

bool is_float_layout(const WavReader* r) {
    return r->sample_format == SAMPLE_FLOAT32 || r->sample_format == SAMPLE_FLOAT64;
}

// Integer PCM as the 32-bit path reads it: plain or extensible PCM (tag 3
// with an integer width, as the 16-bit path takes it, too).
bool is_integer_layout(const WavReader* r) {
    return (r->format_tag == 1 || r->format_tag == 3) && !is_float_layout(r) &&
           r->bits_per_sample >= 1 && r->bits_per_sample <= 32;
}

}  // namespace

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t unpack_s24_avx2(int32_t* out, const uint8_t* raw,
                                                       size_t count, int32_t shift,
                                                       uint32_t* bits) {
    // Bytes 0 to 11 into the low lane, 12 to 23 into the high one; in each
    // lane every sample's three bytes go to the top of a dword, whose
    // arithmetic shift by 8 sign-extends it.
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
    const __m256i place = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                           0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i by = _mm_cvtsi32_si128(shift);
    __m256i seen = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + 3 * i));
        const __m256i v = _mm256_srai_epi32(
            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, spread), place), 8);
        seen = _mm256_or_si256(seen, v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sra_epi32(v, by));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), seen);
    for (const uint32_t lane : lanes) *bits |= lane;
    return i;
}
#else
size_t unpack_s24_avx2(int32_t*, const uint8_t*, size_t, int32_t, uint32_t*) {
    return 0;
}
#endif

int32_t wav_stream_width(const WavReader* reader) {
    if (!reader || reader->channels < 1) return 0;
    const int32_t bytes = reader->block_align / reader->channels;
    if (is_float_layout(reader)) return bytes == 4 || bytes == 8 ? 24 : 0;
    if (!is_integer_layout(reader) || bytes != (reader->bits_per_sample + 7) / 8) return 0;
    const int32_t valid = reader->valid_bits >= 1 && reader->valid_bits <= reader->bits_per_sample
                              ? reader->valid_bits
                              : reader->bits_per_sample;
    return std::max(valid, 4);
}

int wav_read_samples_s32(WavReader* reader, int32_t* buffer, int32_t frames) {
    if (!reader || !reader->stream || !buffer || reader->block_align < 1) return -1;
    if (reader->channels < 1 || frames < 0) return -1;
    if (reader->output_format != SAMPLE_S32) return -1;
    const int32_t width = wav_stream_width(reader);
    if (width == 0) return -1;

    const uint64_t align = static_cast<uint64_t>(reader->block_align);
    frames = frames_left(reader, frames);
    if (frames == 0) return 0;
    const uint64_t channels = static_cast<uint64_t>(reader->channels);
    const int32_t bytes = static_cast<int32_t>(align / channels);
    const bool is_float = is_float_layout(reader);
    // Integers are read as signed values of the whole container; WAVE keeps
    // the valid bits at the top of it.
    const int32_t drop = is_float ? 0 : 8 * bytes - width;
    const uint32_t dropped_mask = drop > 0 ? (1u << drop) - 1u : 0u;

    const uint64_t total = static_cast<uint64_t>(frames) * channels;
    uint32_t stray = 0;
    static const bool avx2 = kernel_level_detected() >= KERNELS_AVX2;
    // One step's samples: `Bytes` bytes each, loaded by `load`.
    const auto convert = [&](auto width, auto load) {
        return [&, load](const uint8_t* raw, size_t got, uint64_t first) {
            constexpr size_t kBytes = decltype(width)::value;
            // Local copies: a store through `out` could alias the captures.
            int32_t* const out = buffer + first;
            const int32_t shift = drop;
            uint32_t bits = 0;
            size_t i = 0;
            if constexpr (kBytes == 3) {
                // The step's buffer holds 8 bytes a sample: the vector
                // loads past the samples stay inside it.
                if (avx2) i = unpack_s24_avx2(out, raw, got, shift, &bits);
                // Four samples from three 4-byte words.
                for (; i + 4 <= got; i += 4) {
                    const uint8_t* p = raw + 3 * i;
                    const uint32_t w0 = static_cast<uint32_t>(load_le32s(p));
                    const uint32_t w1 = static_cast<uint32_t>(load_le32s(p + 4));
                    const uint32_t w2 = static_cast<uint32_t>(load_le32s(p + 8));
                    const int32_t v[4] = {
                        static_cast<int32_t>(w0 << 8) >> 8,
                        static_cast<int32_t>(((w0 >> 24) | (w1 << 8)) << 8) >> 8,
                        static_cast<int32_t>(((w1 >> 16) | (w2 << 16)) << 8) >> 8,
                        static_cast<int32_t>(w2) >> 8,
                    };
                    for (int k = 0; k < 4; k++) {
                        bits |= static_cast<uint32_t>(v[k]);
                        out[i + k] = v[k] >> shift;
                    }
                }
            }
            for (; i < got; i++) {
                const int32_t v = load(raw + kBytes * i);
                bits |= static_cast<uint32_t>(v);
                out[i] = v >> shift;
            }
            stray |= bits & dropped_mask;
        };
    };
    using One = std::integral_constant<size_t, 1>;
    using Two = std::integral_constant<size_t, 2>;
    using Three = std::integral_constant<size_t, 3>;
    using Four = std::integral_constant<size_t, 4>;
    using Eight = std::integral_constant<size_t, 8>;
    uint64_t done = 0;
    switch (bytes) {
        case 1:
            done = read_in_steps(reader, bytes, total,
                                 convert(One{}, [](const uint8_t* p) { return p[0] - 128; }));
            break;
        case 2:
            done = read_in_steps(
                reader, bytes, total, convert(Two{}, [](const uint8_t* p) {
                    return static_cast<int32_t>(static_cast<int16_t>(p[0] | (p[1] << 8)));
                }));
            break;
        case 3:
            done = read_in_steps(
                reader, bytes, total, convert(Three{}, [](const uint8_t* p) {
                    // One 4-byte load, the byte after the sample shifted out:
                    // the step's buffer holds 8 bytes a sample, so it is
                    // always there.
                    return static_cast<int32_t>(static_cast<uint32_t>(load_le32s(p)) << 8) >> 8;
                }));
            break;
        case 4:
            done = is_float ? read_in_steps(reader, bytes, total,
                                            convert(Four{},
                                                    [](const uint8_t* p) {
                                                        return float_bits_to_width<24>(
                                                            static_cast<uint32_t>(load_le32s(p)));
                                                    }))
                            : read_in_steps(reader, bytes, total, convert(Four{}, load_le32s));
            break;
        default:
            done = read_in_steps(reader, bytes, total, convert(Eight{}, [](const uint8_t* p) {
                                     return double_bits_to_width<24>(load_le64(p));
                                 }));
            break;
    }
    const uint64_t got_frames = done / channels;
    reader->position += got_frames * align;
    if (std::ferror(reader->stream)) return -1;
    if (stray != 0) {
        // Keeping these bits would need a wider stream than its header
        // announced, and dropping them would lose audio.
        std::fprintf(reader->messages ? reader->messages : stderr,
                     "samples wider than their %d valid bits\n", width);
        return -1;
    }
    return static_cast<int>(got_frames);
}

int convert_samples(SampleFormat out_format, void* dst, SampleFormat in_format, const void* src,
                    int32_t count) {
    if (out_format != SAMPLE_S16 || count < 0) return -1;
    if (count > 0 && (!dst || !src)) return -1;
    int16_t* __restrict out = static_cast<int16_t*>(dst);
    const size_t n = static_cast<size_t>(count);
    const uint8_t* __restrict bytes = static_cast<const uint8_t*>(src);
    const int32_t* __restrict unpacked = static_cast<const int32_t*>(src);

    switch (in_format) {
        case SAMPLE_U8:
            for (size_t i = 0; i < n; i++) out[i] = static_cast<int16_t>((bytes[i] - 128) * 256);
            return 0;
        case SAMPLE_S16:
            for (size_t i = 0; i < n; i++)
                out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            return 0;
        case SAMPLE_S20:
            for (size_t i = 0; i < n; i++) out[i] = static_cast<int16_t>(unpacked[i] >> 4);
            return 0;
        case SAMPLE_S24:
            for (size_t i = 0; i < n; i++) out[i] = static_cast<int16_t>(unpacked[i] >> 8);
            return 0;
        case SAMPLE_S32:
            for (size_t i = 0; i < n; i++)
                out[i] = static_cast<int16_t>(load_le32s(bytes + 4 * i) >> 16);
            return 0;
        case SAMPLE_FLOAT32:
            for (size_t i = 0; i < n; i++) {
                out[i] = float_bits_to_s16(static_cast<uint32_t>(load_le32s(bytes + 4 * i)));
            }
            return 0;
        case SAMPLE_FLOAT64:
            for (size_t i = 0; i < n; i++) out[i] = double_bits_to_s16(load_le64(bytes + 8 * i));
            return 0;
        default:
            return -1;
    }
}

int wav_read_samples(WavReader* reader, int16_t* buffer, int32_t frames) {
    if (!reader || !reader->stream || !buffer || reader->block_align < 1) return -1;
    if (reader->channels < 1 || frames < 0) return -1;
    // The buffer holds 16-bit values; nothing wider may be delivered into it.
    if (reader->output_format != SAMPLE_S16) return -1;

    const uint64_t align = static_cast<uint64_t>(reader->block_align);
    frames = frames_left(reader, frames);
    if (frames == 0) return 0;

    const uint64_t channels = static_cast<uint64_t>(reader->channels);
    const int32_t bytes = static_cast<int32_t>(align / channels);

    if (reader->sample_format == SAMPLE_S16) {
        if (align != 2 * channels) return -1;
        const size_t got = std::fread(buffer, static_cast<size_t>(align),
                                      static_cast<size_t>(frames), reader->stream);
        reader->position += got * align;
        // A failing disk ends the stream early too; only the end of the file
        // or of the data chunk is the end of the audio.
        if (std::ferror(reader->stream)) return -1;
        if constexpr (std::endian::native == std::endian::big) {
            const size_t n = got * static_cast<size_t>(channels);
            for (size_t i = 0; i < n; i++) {
                const uint16_t u = static_cast<uint16_t>(buffer[i]);
                buffer[i] = static_cast<int16_t>((u >> 8) | (u << 8));
            }
        }
        return static_cast<int>(got);
    }

    bool bad_width = false;
    const SampleFormat layout = convertible_layout(reader, bytes, &bad_width);
    const uint64_t frame_bytes = static_cast<uint64_t>(frames) * align;

    if (layout == SAMPLE_NONE) {
        // The frames of the call are consumed all the same.
        const uint64_t before = reader->position;
        const uint64_t dropped = wav_discard(reader, frame_bytes);
        reader->position = before + dropped / align * align;
        if (bad_width)
            std::fprintf(reader->messages ? reader->messages : stderr,
                         "unsupported bit width: %d\n", reader->bits_per_sample);
        return -1;
    }

    // Converted in fixed steps of whole samples; a step may end inside a
    // frame, which the next step completes.
    int32_t unpacked[kStepSamples];
    const uint64_t total = static_cast<uint64_t>(frames) * channels;
    const uint64_t done =
        read_in_steps(reader, bytes, total, [&](const uint8_t* raw, size_t got, uint64_t first) {
            int16_t* out = buffer + first;
            if (bytes == 3) {
                unpack_3byte(unpacked, raw, got, reader->bits_per_sample);
                convert_samples(SAMPLE_S16, out, layout, unpacked, static_cast<int32_t>(got));
            } else {
                convert_samples(SAMPLE_S16, out, layout, raw, static_cast<int32_t>(got));
            }
        });
    const uint64_t got_frames = done / channels;
    reader->position += got_frames * align;
    if (std::ferror(reader->stream)) return -1;
    return static_cast<int>(got_frames);
}

}  // namespace tavol
