#include "decoder/frame_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "bitstream/crc.h"
#include "decoder/bit_reader.h"

namespace tavol {
namespace {

constexpr uint32_t kRateByCode[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                      22050, 24000, 32000,  44100,  48000, 96000};
constexpr uint32_t kBitsByCode[8] = {0, 8, 12, 0, 16, 20, 24, 32};

// The UTF-8-like coded number: up to 7 bytes for 36 bits. Returns the bytes
// it took, 0 when malformed, -1 when `length` ends inside it.
int read_coded_number(const uint8_t* p, size_t length, uint64_t* value) {
    if (length < 1) return -1;
    const uint8_t first = p[0];
    int extra;
    uint64_t v;
    if (first < 0x80) {
        *value = first;
        return 1;
    } else if ((first & 0xE0) == 0xC0) {
        extra = 1, v = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        extra = 2, v = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        extra = 3, v = first & 0x07;
    } else if ((first & 0xFC) == 0xF8) {
        extra = 4, v = first & 0x03;
    } else if ((first & 0xFE) == 0xFC) {
        extra = 5, v = first & 0x01;
    } else if (first == 0xFE) {
        extra = 6, v = 0;
    } else {
        return 0;
    }
    if (length < static_cast<size_t>(extra) + 1) return -1;
    for (int i = 1; i <= extra; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    *value = v;
    return extra + 1;
}

// ---- Restoring the signal from the residual ----
//
// Samples of frames up to 32 bits wide (side channels of frames up to 31
// bits) live in int32_t; the side channel of a 32-bit frame needs 33 bits
// and lives in int64_t. The predictions are summed in 64 bits, where no
// valid stream can overflow; a hostile one only wraps, in unsigned
// arithmetic, and then fails its CRC or its MD5.

template <typename T>
inline T wrap_add(T a, int64_t b) {
    if constexpr (sizeof(T) == 4) {
        return static_cast<T>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    } else {
        return static_cast<T>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }
}

template <typename T>
void restore_fixed(T* s, uint32_t n, uint32_t order) {
    // In unsigned 64-bit arithmetic: exact for every valid stream.
    using U = uint64_t;
    switch (order) {
        case 0:
            break;
        case 1:
            for (uint32_t i = 1; i < n; i++) s[i] = wrap_add(s[i], static_cast<int64_t>(s[i - 1]));
            break;
        case 2:
            for (uint32_t i = 2; i < n; i++)
                s[i] = wrap_add(s[i], static_cast<int64_t>(2 * U(s[i - 1]) - U(s[i - 2])));
            break;
        case 3:
            for (uint32_t i = 3; i < n; i++)
                s[i] = wrap_add(
                    s[i], static_cast<int64_t>(3 * U(s[i - 1]) - 3 * U(s[i - 2]) + U(s[i - 3])));
            break;
        case 4:
            for (uint32_t i = 4; i < n; i++)
                s[i] = wrap_add(s[i], static_cast<int64_t>(4 * U(s[i - 1]) - 6 * U(s[i - 2]) +
                                                           4 * U(s[i - 3]) - U(s[i - 4])));
            break;
    }
}

// The order is a template parameter up to 12, so that the inner sum
// unrolls; longer predictors take the loop.
// The sum is taken in `Acc`: 64 bits in general, 32 where the stream's own
// bounds keep it there (see restore_lpc).
template <typename T, int kOrder, typename Acc>
void restore_lpc_order(T* s, uint32_t n, const int32_t* coefs, unsigned shift) {
    using Signed = std::make_signed_t<Acc>;
    Acc c[kOrder];
    for (int j = 0; j < kOrder; j++) c[j] = static_cast<Acc>(coefs[j]);
    for (uint32_t i = kOrder; i < n; i++) {
        // The older samples first: only the last product waits for the
        // sample just restored, which keeps the chain from one sample to
        // the next short.
        Acc sum = 0;
        for (int j = kOrder - 1; j > 0; j--) sum += c[j] * static_cast<Acc>(Signed(s[i - 1 - j]));
        sum += c[0] * static_cast<Acc>(Signed(s[i - 1]));
        s[i] = wrap_add(s[i], static_cast<int64_t>(static_cast<Signed>(sum) >> shift));
    }
}

template <typename T>
void restore_lpc_any(T* s, uint32_t n, uint32_t order, const int32_t* coefs, unsigned shift) {
    for (uint32_t i = order; i < n; i++) {
        uint64_t sum = 0;
        for (uint32_t j = 0; j < order; j++)
            sum += static_cast<uint64_t>(int64_t(coefs[j])) *
                   static_cast<uint64_t>(int64_t(s[i - 1 - j]));
        s[i] = wrap_add(s[i], static_cast<int64_t>(sum) >> shift);
    }
}

template <typename T, typename Acc>
bool restore_lpc_unrolled(T* s, uint32_t n, uint32_t order, const int32_t* coefs, unsigned shift) {
    switch (order) {
        // clang-format off
        case 1: restore_lpc_order<T, 1, Acc>(s, n, coefs, shift); return true;
        case 2: restore_lpc_order<T, 2, Acc>(s, n, coefs, shift); return true;
        case 3: restore_lpc_order<T, 3, Acc>(s, n, coefs, shift); return true;
        case 4: restore_lpc_order<T, 4, Acc>(s, n, coefs, shift); return true;
        case 5: restore_lpc_order<T, 5, Acc>(s, n, coefs, shift); return true;
        case 6: restore_lpc_order<T, 6, Acc>(s, n, coefs, shift); return true;
        case 7: restore_lpc_order<T, 7, Acc>(s, n, coefs, shift); return true;
        case 8: restore_lpc_order<T, 8, Acc>(s, n, coefs, shift); return true;
        case 9: restore_lpc_order<T, 9, Acc>(s, n, coefs, shift); return true;
        case 10: restore_lpc_order<T, 10, Acc>(s, n, coefs, shift); return true;
        case 11: restore_lpc_order<T, 11, Acc>(s, n, coefs, shift); return true;
        case 12: restore_lpc_order<T, 12, Acc>(s, n, coefs, shift); return true;
        default: return false;
            // clang-format on
    }
}

// `bits` is the width of the subframe's samples. In a valid stream every
// sample fits it and every coefficient its `precision`, so the sum of
// `order` products stays below 2^(bits + precision + floor(log2(order)) - 1):
// within 32 bits up to a total of 32, where it is taken in 32 bits.
template <typename T>
void restore_lpc(T* s, uint32_t n, uint32_t order, const int32_t* coefs, unsigned shift,
                 uint32_t bits, uint32_t precision) {
    const uint32_t log2_order = 31u - static_cast<uint32_t>(__builtin_clz(order));
    if (sizeof(T) == 4 && bits + precision + log2_order <= 32) {
        if (restore_lpc_unrolled<T, uint32_t>(s, n, order, coefs, shift)) return;
    } else if (restore_lpc_unrolled<T, uint64_t>(s, n, order, coefs, shift)) {
        return;
    }
    restore_lpc_any(s, n, order, coefs, shift);
}

// The residual section of a fixed or LPC subframe into s[order..n-1].
// Residuals are 32-bit values whatever the sample type.
template <typename T>
int32_t read_residual(BitReader& br, T* s, uint32_t n, uint32_t order) {
    const uint32_t method = br.read(2);
    if (method > 1) return DECODE_BAD_RESIDUAL;
    const unsigned param_bits = method == 0 ? 4 : 5;
    const uint32_t escape = method == 0 ? 15 : 31;
    const uint32_t partition_order = br.read(4);
    const uint32_t partitions = 1u << partition_order;
    if ((n & (partitions - 1)) != 0) return DECODE_BAD_RESIDUAL;
    const uint32_t per_partition = n >> partition_order;
    if (per_partition < order) return DECODE_BAD_RESIDUAL;
    uint32_t i = order;
    for (uint32_t p = 0; p < partitions; p++) {
        const uint32_t count = p == 0 ? per_partition - order : per_partition;
        const uint32_t k = br.read(param_bits);
        if (br.overrun()) return DECODE_TRUNCATED;
        if (k == escape) {
            const uint32_t bits = br.read(5);
            for (uint32_t j = 0; j < count; j++) s[i + j] = bits ? br.read_signed(bits) : 0;
            if (br.overrun()) return DECODE_TRUNCATED;
        } else if constexpr (sizeof(T) == 4) {
            if (!br.read_rice(s + i, count, k))
                return br.overrun() ? DECODE_TRUNCATED : DECODE_BAD_RESIDUAL;
        } else {
            // The 33-bit side channel: residuals through a 32-bit staging run.
            int32_t run[256];
            for (uint32_t j = 0; j < count;) {
                const uint32_t m = std::min<uint32_t>(256, count - j);
                if (!br.read_rice(run, m, k))
                    return br.overrun() ? DECODE_TRUNCATED : DECODE_BAD_RESIDUAL;
                for (uint32_t t = 0; t < m; t++) s[i + j + t] = run[t];
                j += m;
            }
        }
        i += count;
    }
    return DECODE_OK;
}

// A subframe's prediction, read but not yet applied: the frame restores its
// channels two by two, side by side, each sample of either
// waiting only for the one before it in its own channel, so that the two
// chains overlap.
struct Restoration {
    bool pending = false;
    uint32_t order = 0;
    int32_t coefs[32] = {};
    unsigned shift = 0;
    uint32_t wasted = 0;
    bool narrow = false;  // the sum fits 32 bits (a fixed predictor's is taken modulo 2^32)
    uint32_t sbits = 0;
    uint32_t precision = 0;
    bool fixed = false;
};

constexpr int32_t kFixedAsLpc[5][4] = {{0}, {1}, {2, -1}, {3, -3, 1}, {4, -6, 4, -1}};

template <int kOrder, typename Acc>
void restore_pair_order(int32_t* a, int32_t* b, uint32_t n, const Restoration& ra,
                        const Restoration& rb) {
    using Signed = std::make_signed_t<Acc>;
    Acc ca[kOrder] = {}, cb[kOrder] = {};
    for (uint32_t j = 0; j < ra.order; j++) ca[j] = static_cast<Acc>(Signed(ra.coefs[j]));
    for (uint32_t j = 0; j < rb.order; j++) cb[j] = static_cast<Acc>(Signed(rb.coefs[j]));
    // The samples whose padded window would reach before the first, each
    // channel on its own.
    const auto one = [n](int32_t* s, const Acc* c, const Restoration& r) {
        const uint32_t head = n < kOrder ? n : kOrder;
        for (uint32_t i = r.order; i < head; i++) {
            Acc sum = 0;
            for (uint32_t j = 0; j < r.order; j++)
                sum += c[j] * static_cast<Acc>(Signed(s[i - 1 - j]));
            s[i] = wrap_add(s[i], static_cast<int64_t>(static_cast<Signed>(sum) >> r.shift));
        }
    };
    one(a, ca, ra);
    one(b, cb, rb);
    const unsigned sa = ra.shift, sb = rb.shift;
    for (uint32_t i = kOrder; i < n; i++) {
        Acc suma = 0, sumb = 0;
        for (int j = kOrder - 1; j > 0; j--) {
            suma += ca[j] * static_cast<Acc>(Signed(a[i - 1 - j]));
            sumb += cb[j] * static_cast<Acc>(Signed(b[i - 1 - j]));
        }
        suma += ca[0] * static_cast<Acc>(Signed(a[i - 1]));
        sumb += cb[0] * static_cast<Acc>(Signed(b[i - 1]));
        a[i] = wrap_add(a[i], static_cast<int64_t>(static_cast<Signed>(suma) >> sa));
        b[i] = wrap_add(b[i], static_cast<int64_t>(static_cast<Signed>(sumb) >> sb));
    }
}

template <typename Acc>
bool restore_pair_in(int32_t* a, int32_t* b, uint32_t n, const Restoration& ra,
                     const Restoration& rb) {
    switch (std::max(ra.order, rb.order)) {
        // clang-format off
        case 1: restore_pair_order<1, Acc>(a, b, n, ra, rb); return true;
        case 2: restore_pair_order<2, Acc>(a, b, n, ra, rb); return true;
        case 3: restore_pair_order<3, Acc>(a, b, n, ra, rb); return true;
        case 4: restore_pair_order<4, Acc>(a, b, n, ra, rb); return true;
        case 5: restore_pair_order<5, Acc>(a, b, n, ra, rb); return true;
        case 6: restore_pair_order<6, Acc>(a, b, n, ra, rb); return true;
        case 7: restore_pair_order<7, Acc>(a, b, n, ra, rb); return true;
        case 8: restore_pair_order<8, Acc>(a, b, n, ra, rb); return true;
        case 9: restore_pair_order<9, Acc>(a, b, n, ra, rb); return true;
        case 10: restore_pair_order<10, Acc>(a, b, n, ra, rb); return true;
        case 11: restore_pair_order<11, Acc>(a, b, n, ra, rb); return true;
        case 12: restore_pair_order<12, Acc>(a, b, n, ra, rb); return true;
        default: return false;
            // clang-format on
    }
}

// Restores both channels side by side when each prediction is at most 12
// long and both sum in the width the decoder takes for each alone (a fixed
// predictor's result, taken modulo 2^32, is the same in either); false,
// with nothing done, otherwise.
bool restore_pair(int32_t* a, int32_t* b, uint32_t n, const Restoration& ra,
                  const Restoration& rb) {
    if (ra.order == 0 || rb.order == 0) return false;
    const bool narrow = (ra.narrow || ra.fixed) && (rb.narrow || rb.fixed);
    const bool wide = (!ra.narrow || ra.fixed) && (!rb.narrow || rb.fixed);
    if (narrow) return restore_pair_in<uint32_t>(a, b, n, ra, rb);
    if (wide) return restore_pair_in<uint64_t>(a, b, n, ra, rb);
    return false;
}

template <typename T>
void apply_wasted(T* s, uint32_t n, uint32_t wasted) {
    if (wasted == 0) return;
    using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    for (uint32_t i = 0; i < n; i++) s[i] = static_cast<T>(static_cast<U>(s[i]) << wasted);
}

// A deferred prediction applied to one channel alone.
void restore_one(int32_t* s, uint32_t n, const Restoration& r) {
    if (r.fixed) {
        restore_fixed(s, n, r.order);
    } else {
        restore_lpc(s, n, r.order, r.coefs, r.shift, r.sbits, r.precision);
    }
    apply_wasted(s, n, r.wasted);
}

// One subframe of `bits` bits per sample (the frame's, plus one for a side
// channel) into s[0..n-1]. With `defer`, a fixed or LPC subframe of 32-bit
// samples is left with its residual and warm-up samples, its prediction
// and wasted bits in *defer for the caller to apply.
template <typename T>
int32_t read_subframe(BitReader& br, T* s, uint32_t n, uint32_t bits,
                      Restoration* defer = nullptr) {
    if (br.read(1) != 0) return DECODE_BAD_SUBFRAME;
    const uint32_t type = br.read(6);
    uint32_t wasted = 0;
    if (br.read(1) != 0) {
        uint32_t zeros;
        if (!br.read_unary(&zeros)) return DECODE_TRUNCATED;
        if (zeros >= bits - 1) return DECODE_BAD_SUBFRAME;
        wasted = zeros + 1;
    }
    if (br.overrun()) return DECODE_TRUNCATED;
    const uint32_t sbits = bits - wasted;

    const auto read_sample = [&br, sbits]() -> T {
        if constexpr (sizeof(T) == 4) {
            return br.read_signed(sbits);
        } else {
            return br.read_signed_wide(sbits);
        }
    };

    if (type == 0) {
        const T value = read_sample();
        std::fill(s, s + n, value);
    } else if (type == 1) {
        for (uint32_t i = 0; i < n; i++) s[i] = read_sample();
    } else if (type >= 8 && type <= 12) {
        const uint32_t order = type - 8;
        if (order > n) return DECODE_BAD_SUBFRAME;
        for (uint32_t i = 0; i < order; i++) s[i] = read_sample();
        if (br.overrun()) return DECODE_TRUNCATED;
        const int32_t status = read_residual(br, s, n, order);
        if (status != DECODE_OK) return status;
        if (defer && sizeof(T) == 4) {
            if (br.overrun()) return DECODE_TRUNCATED;
            defer->pending = true;
            defer->fixed = true;
            defer->order = order;
            for (uint32_t j = 0; j < order; j++) defer->coefs[j] = kFixedAsLpc[order][j];
            defer->shift = 0;
            defer->narrow = true;
            defer->wasted = wasted;
            return DECODE_OK;
        }
        restore_fixed(s, n, order);
    } else if (type >= 32) {
        const uint32_t order = type - 31;
        if (order > n) return DECODE_BAD_SUBFRAME;
        for (uint32_t i = 0; i < order; i++) s[i] = read_sample();
        const uint32_t precision = br.read(4) + 1;
        if (precision == 16) return DECODE_BAD_SUBFRAME;
        const int32_t shift = br.read_signed(5);
        if (shift < 0) return DECODE_BAD_SUBFRAME;
        int32_t coefs[32];
        for (uint32_t j = 0; j < order; j++) coefs[j] = br.read_signed(precision);
        if (br.overrun()) return DECODE_TRUNCATED;
        const int32_t status = read_residual(br, s, n, order);
        if (status != DECODE_OK) return status;
        if (defer && sizeof(T) == 4) {
            if (br.overrun()) return DECODE_TRUNCATED;
            const uint32_t log2_order = 31u - static_cast<uint32_t>(__builtin_clz(order));
            defer->pending = true;
            defer->fixed = false;
            defer->order = order;
            for (uint32_t j = 0; j < order; j++) defer->coefs[j] = coefs[j];
            defer->shift = static_cast<unsigned>(shift);
            defer->narrow = sbits + precision + log2_order <= 32;
            defer->sbits = sbits;
            defer->precision = precision;
            defer->wasted = wasted;
            return DECODE_OK;
        }
        restore_lpc(s, n, order, coefs, static_cast<unsigned>(shift), sbits, precision);
    } else {
        return DECODE_BAD_SUBFRAME;
    }
    if (br.overrun()) return DECODE_TRUNCATED;
    apply_wasted(s, n, wasted);
    return DECODE_OK;
}

}  // namespace

int32_t parse_frame_header(const uint8_t* data, size_t length, const FlacStreamInfo& info,
                           FlacFrameInfo* frame) {
    if (length < 2) return length == 0 || data[0] == 0xFF ? DECODE_TRUNCATED : DECODE_LOST_SYNC;
    if (!frame_sync_at(data, length)) return DECODE_LOST_SYNC;
    if (length < 4) return DECODE_TRUNCATED;
    FlacFrameInfo f;
    f.variable_block_size = (data[1] & 1) != 0;
    const uint32_t size_code = data[2] >> 4;
    const uint32_t rate_code = data[2] & 0x0F;
    const uint32_t assignment = data[3] >> 4;
    const uint32_t bits_code = (data[3] >> 1) & 7;
    if (size_code == 0 || rate_code == 15 || assignment > 10 || bits_code == 3 ||
        (data[3] & 1) != 0)
        return DECODE_BAD_FRAME_HEADER;
    const int coded = read_coded_number(data + 4, length - 4, &f.number);
    if (coded < 0) return DECODE_TRUNCATED;
    if (coded == 0 || (!f.variable_block_size && coded > 6)) return DECODE_BAD_FRAME_HEADER;
    size_t pos = 4 + static_cast<size_t>(coded);
    const size_t extra = (size_code == 6   ? 1
                          : size_code == 7 ? 2
                                           : 0) +
                         (rate_code == 12   ? 1
                          : rate_code >= 13 ? 2
                                            : 0);
    if (length < pos + extra + 1) return DECODE_TRUNCATED;

    if (size_code == 1) {
        f.block_size = 192;
    } else if (size_code <= 5) {
        f.block_size = 576u << (size_code - 2);
    } else if (size_code == 6) {
        f.block_size = data[pos++] + 1u;
    } else if (size_code == 7) {
        f.block_size = ((uint32_t(data[pos]) << 8) | data[pos + 1]) + 1u;
        pos += 2;
    } else {
        f.block_size = 256u << (size_code - 8);
    }
    if (rate_code == 0) {
        f.sample_rate = info.sample_rate;
    } else if (rate_code < 12) {
        f.sample_rate = kRateByCode[rate_code];
    } else if (rate_code == 12) {
        f.sample_rate = data[pos++] * 1000u;
    } else {
        const uint32_t v = (uint32_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        f.sample_rate = rate_code == 13 ? v : v * 10;
    }
    if (crc8(data, static_cast<int32_t>(pos)) != data[pos]) return DECODE_HEADER_CRC;
    f.header_bytes = static_cast<uint32_t>(pos + 1);

    f.channel_assignment = assignment;
    f.channels = assignment < 8 ? assignment + 1 : 2;
    f.bits_per_sample = bits_code == 0 ? info.bits_per_sample : kBitsByCode[bits_code];
    // The frame must fit the stream STREAMINFO describes: every buffer is
    // sized from it.
    if (f.block_size > info.max_block_size || f.channels != info.channels ||
        f.bits_per_sample != info.bits_per_sample || f.sample_rate != info.sample_rate)
        return DECODE_FRAME_MISMATCH;
    *frame = f;
    return DECODE_OK;
}

int32_t decode_frame_body(FlacFrameDecoder* decoder, const uint8_t* data, size_t length,
                          const FlacFrameInfo& frame, int32_t* out, size_t* frame_bytes) {
    const uint32_t n = frame.block_size;
    const uint32_t channels = frame.channels;
    const uint32_t bits = frame.bits_per_sample;
    if (n > decoder->capacity || channels > 8) return DECODE_FRAME_MISMATCH;
    BitReader br(data + frame.header_bytes, length - frame.header_bytes);
    int32_t* ch[8];
    for (uint32_t c = 0; c < channels; c++) ch[c] = decoder->channels.get() + c * decoder->capacity;
    const uint32_t assignment = frame.channel_assignment;
    // Which channel, if any, is the side channel, one bit wider.
    const int side = assignment == 8 ? 1 : assignment == 9 ? 0 : assignment == 10 ? 1 : -1;
    const bool wide = side >= 0 && bits == 32;

    // The predictions are applied once every subframe is read, two
    // channels side by side.
    Restoration pending[8];
    for (uint32_t c = 0; c < channels; c++) {
        const uint32_t cbits = bits + (static_cast<int>(c) == side ? 1 : 0);
        int32_t status;
        if (wide) {
            status = read_subframe(br, decoder->wide.get() + c * decoder->capacity, n, cbits);
        } else {
            status = read_subframe(br, ch[c], n, cbits, &pending[c]);
        }
        if (status != DECODE_OK) return status;
    }
    for (uint32_t c = 0; c < channels; c += 2) {
        if (c + 1 < channels && pending[c].pending && pending[c + 1].pending &&
            restore_pair(ch[c], ch[c + 1], n, pending[c], pending[c + 1])) {
            apply_wasted(ch[c], n, pending[c].wasted);
            apply_wasted(ch[c + 1], n, pending[c + 1].wasted);
            continue;
        }
        for (uint32_t d = c; d < c + 2 && d < channels; d++)
            if (pending[d].pending) restore_one(ch[d], n, pending[d]);
    }
    br.align();
    const uint64_t body_bytes = br.position() / 8;
    if (br.overrun() || frame.header_bytes + body_bytes + 2 > length) return DECODE_TRUNCATED;
    const size_t crc_at = frame.header_bytes + static_cast<size_t>(body_bytes);
    const uint16_t stored = static_cast<uint16_t>((data[crc_at] << 8) | data[crc_at + 1]);
    if (decoder->crc16(data, static_cast<int32_t>(crc_at)) != stored) return DECODE_FRAME_CRC;
    *frame_bytes = crc_at + 2;

    // Undo the stereo decorrelation while interleaving. 64-bit arithmetic:
    // a 31-bit frame's mid and side sum to 33 bits.
    if (wide) {
        const int64_t* a = decoder->wide.get();
        const int64_t* b = decoder->wide.get() + decoder->capacity;
        // A 33-bit side channel can restore a sample beyond 32 bits, which
        // no valid stream holds: taken modulo 2^32 it could pass for the
        // right one (a side sample off by 2^32), so it fails the frame.
        uint64_t beyond = 0;
        for (uint32_t i = 0; i < n; i++) {
            int64_t l, r;
            if (assignment == 8) {
                l = a[i], r = static_cast<int64_t>(uint64_t(a[i]) - uint64_t(b[i]));
            } else if (assignment == 9) {
                r = b[i], l = static_cast<int64_t>(uint64_t(a[i]) + uint64_t(b[i]));
            } else {
                const uint64_t mid = (uint64_t(a[i]) << 1) | (uint64_t(b[i]) & 1);
                l = static_cast<int64_t>(mid + uint64_t(b[i])) >> 1;
                r = static_cast<int64_t>(mid - uint64_t(b[i])) >> 1;
            }
            beyond |= (uint64_t(l) + (uint64_t(1) << 31)) | (uint64_t(r) + (uint64_t(1) << 31));
            out[2 * i] = static_cast<int32_t>(l);
            out[2 * i + 1] = static_cast<int32_t>(r);
        }
        return beyond >> 32 == 0 ? DECODE_OK : DECODE_BAD_SUBFRAME;
    }
    switch (assignment) {
        case 8:
            for (uint32_t i = 0; i < n; i++) {
                out[2 * i] = ch[0][i];
                out[2 * i + 1] = static_cast<int32_t>(int64_t(ch[0][i]) - ch[1][i]);
            }
            break;
        case 9:
            for (uint32_t i = 0; i < n; i++) {
                out[2 * i] = static_cast<int32_t>(int64_t(ch[0][i]) + ch[1][i]);
                out[2 * i + 1] = ch[1][i];
            }
            break;
        case 10:
            if (bits <= 30) {
                // Mid, side and their sum fit 32 bits in every valid stream
                // (a hostile one only wraps): the loop the compiler vectorises.
                for (uint32_t i = 0; i < n; i++) {
                    const uint32_t side_value = static_cast<uint32_t>(ch[1][i]);
                    const uint32_t mid = (static_cast<uint32_t>(ch[0][i]) << 1) | (side_value & 1);
                    out[2 * i] = static_cast<int32_t>(mid + side_value) >> 1;
                    out[2 * i + 1] = static_cast<int32_t>(mid - side_value) >> 1;
                }
                break;
            }
            for (uint32_t i = 0; i < n; i++) {
                const int64_t side_value = ch[1][i];
                const int64_t mid = (int64_t(ch[0][i]) * 2) | (side_value & 1);
                out[2 * i] = static_cast<int32_t>((mid + side_value) >> 1);
                out[2 * i + 1] = static_cast<int32_t>((mid - side_value) >> 1);
            }
            break;
        default:
            if (channels == 1) {
                std::memcpy(out, ch[0], n * sizeof(int32_t));
            } else if (channels == 2) {
                for (uint32_t i = 0; i < n; i++) {
                    out[2 * i] = ch[0][i];
                    out[2 * i + 1] = ch[1][i];
                }
            } else {
                for (uint32_t c = 0; c < channels; c++) {
                    const int32_t* src = ch[c];
                    for (uint32_t i = 0; i < n; i++) out[i * channels + c] = src[i];
                }
            }
            break;
    }
    return DECODE_OK;
}

void md5_add_flac_samples(Md5Context* ctx, const int32_t* samples, size_t values, uint32_t bits) {
    const uint32_t width = (bits + 7) / 8;
    uint8_t chunk[4096];
    const size_t per_chunk = sizeof chunk / 4;
    for (size_t done = 0; done < values;) {
        const size_t m = std::min(per_chunk, values - done);
        const int32_t* src = samples + done;
        uint8_t* p = chunk;
        switch (width) {
            case 1:
                for (size_t i = 0; i < m; i++) *p++ = static_cast<uint8_t>(src[i]);
                break;
            case 2:
                for (size_t i = 0; i < m; i++) {
                    const uint32_t v = static_cast<uint32_t>(src[i]);
                    p[0] = static_cast<uint8_t>(v);
                    p[1] = static_cast<uint8_t>(v >> 8);
                    p += 2;
                }
                break;
            case 3:
                for (size_t i = 0; i < m; i++) {
                    const uint32_t v = static_cast<uint32_t>(src[i]);
                    p[0] = static_cast<uint8_t>(v);
                    p[1] = static_cast<uint8_t>(v >> 8);
                    p[2] = static_cast<uint8_t>(v >> 16);
                    p += 3;
                }
                break;
            default:
                for (size_t i = 0; i < m; i++) {
                    const uint32_t v = static_cast<uint32_t>(src[i]);
                    p[0] = static_cast<uint8_t>(v);
                    p[1] = static_cast<uint8_t>(v >> 8);
                    p[2] = static_cast<uint8_t>(v >> 16);
                    p[3] = static_cast<uint8_t>(v >> 24);
                    p += 4;
                }
                break;
        }
        md5_add_bytes(ctx, chunk, static_cast<uint32_t>(p - chunk));
        done += m;
    }
}

void FlacFrameDecoderDeleter::operator()(FlacFrameDecoder* decoder) const {
    delete decoder;
}

FlacFrameDecoderPtr flac_frame_decoder_new(const FlacStreamInfo& info) {
    if (info.channels < 1 || info.channels > 8 || info.max_block_size < 1 ||
        info.max_block_size > 65535 || info.bits_per_sample < 4 || info.bits_per_sample > 32)
        return nullptr;
    FlacFrameDecoderPtr decoder(new (std::nothrow) FlacFrameDecoder);
    if (!decoder) return nullptr;
    decoder->info = info;
    decoder->crc16 = bitstream_kernels_for(kernel_level_detected()).crc16;
    decoder->capacity = info.max_block_size;
    decoder->channels.reset(new (std::nothrow) int32_t[8 * decoder->capacity]);
    if (!decoder->channels) return nullptr;
    if (info.bits_per_sample == 32) {
        decoder->wide.reset(new (std::nothrow) int64_t[2 * decoder->capacity]);
        if (!decoder->wide) return nullptr;
    }
    return decoder;
}

int32_t flac_decode_frame(FlacFrameDecoder* decoder, const uint8_t* data, size_t length,
                          int32_t* out, FlacFrameInfo* frame, size_t* frame_bytes) {
    if (!decoder || !data || !out || !frame || !frame_bytes) return DECODE_BAD_ARGUMENT;
    FlacFrameInfo f;
    const int32_t status = parse_frame_header(data, length, decoder->info, &f);
    if (status != DECODE_OK) return status;
    const int32_t body = decode_frame_body(decoder, data, length, f, out, frame_bytes);
    if (body != DECODE_OK) return body;
    *frame = f;
    return DECODE_OK;
}

}  // namespace tavol
