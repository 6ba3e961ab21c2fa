// Bodies of the frame check's kernels. Included once by each file that
// builds them, with TAVOL_CHECK_TARGET (the function attribute of the
// instruction set) and TAVOL_CHECK_NAMESPACE (where the build's functions
// go) defined; so deliberately without an include guard.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tavol::TAVOL_CHECK_NAMESPACE {

// The order is a template parameter so that the sum unrolls and the loop
// over the samples vectorises: no sample's prediction waits for another's.
template <int kOrder>
TAVOL_CHECK_TARGET void fold_order(const int32_t* __restrict s, uint32_t n, const int32_t* coefs,
                                   unsigned shift, uint32_t* __restrict u) {
    uint32_t c[kOrder];
    for (int j = 0; j < kOrder; j++) c[j] = static_cast<uint32_t>(coefs[j]);
    for (uint32_t i = kOrder; i < n; i++) {
        uint32_t sum = 0;
        for (int j = 0; j < kOrder; j++) sum += c[j] * static_cast<uint32_t>(s[i - 1 - j]);
        const uint32_t r =
            static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(static_cast<int32_t>(sum) >> shift);
        u[i - kOrder] = (r << 1) ^ (0u - (r >> 31));
    }
}

// The same with the sum in 64 bits, shifted before it is taken modulo 2^32:
// the decoder's arithmetic where 32 bits could overflow.
template <int kOrder>
TAVOL_CHECK_TARGET void fold_order_wide(const int32_t* __restrict s, uint32_t n,
                                        const int32_t* coefs, unsigned shift,
                                        uint32_t* __restrict u) {
    int64_t c[kOrder];
    for (int j = 0; j < kOrder; j++) c[j] = coefs[j];
    for (uint32_t i = kOrder; i < n; i++) {
        int64_t sum = 0;
        for (int j = 0; j < kOrder; j++) sum += c[j] * static_cast<int64_t>(s[i - 1 - j]);
        const uint32_t r = static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(sum >> shift);
        u[i - kOrder] = (r << 1) ^ (0u - (r >> 31));
    }
}

// Orders above 12 share three builds: the predictor padded with zero
// coefficients to kOrder, which add nothing to any sum. The samples whose
// padded window would reach before the first go through the plain loop.
template <int kOrder, bool kWide>
TAVOL_CHECK_TARGET void fold_padded(const int32_t* s, uint32_t n, uint32_t order,
                                    const int32_t* coefs, unsigned shift, uint32_t* u) {
    int32_t c[kOrder] = {};
    for (uint32_t j = 0; j < order; j++) c[j] = coefs[j];
    const uint32_t head = n < kOrder ? n : kOrder;
    for (uint32_t i = order; i < head; i++) {
        uint32_t r;
        if constexpr (kWide) {
            int64_t sum = 0;
            for (uint32_t j = 0; j < order; j++) sum += int64_t(c[j]) * s[i - 1 - j];
            r = static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(sum >> shift);
        } else {
            uint32_t sum = 0;
            for (uint32_t j = 0; j < order; j++)
                sum += static_cast<uint32_t>(c[j]) * static_cast<uint32_t>(s[i - 1 - j]);
            r = static_cast<uint32_t>(s[i]) -
                static_cast<uint32_t>(static_cast<int32_t>(sum) >> shift);
        }
        u[i - order] = (r << 1) ^ (0u - (r >> 31));
    }
    if (n <= kOrder) return;
    if constexpr (kWide) {
        fold_order_wide<kOrder>(s, n, c, shift, u + (kOrder - order));
    } else {
        fold_order<kOrder>(s, n, c, shift, u + (kOrder - order));
    }
}

TAVOL_CHECK_TARGET void fold_residual(const int32_t* s, uint32_t n, uint32_t order,
                                      const int32_t* coefs, unsigned shift, uint32_t* u) {
    switch (order) {
        // clang-format off
        case 1: fold_order<1>(s, n, coefs, shift, u); break;
        case 2: fold_order<2>(s, n, coefs, shift, u); break;
        case 3: fold_order<3>(s, n, coefs, shift, u); break;
        case 4: fold_order<4>(s, n, coefs, shift, u); break;
        case 5: fold_order<5>(s, n, coefs, shift, u); break;
        case 6: fold_order<6>(s, n, coefs, shift, u); break;
        case 7: fold_order<7>(s, n, coefs, shift, u); break;
        case 8: fold_order<8>(s, n, coefs, shift, u); break;
        case 9: fold_order<9>(s, n, coefs, shift, u); break;
        case 10: fold_order<10>(s, n, coefs, shift, u); break;
        case 11: fold_order<11>(s, n, coefs, shift, u); break;
        case 12: fold_order<12>(s, n, coefs, shift, u); break;
        case 13: case 14: case 15: case 16: fold_padded<16, false>(s, n, order, coefs, shift, u); break;
        case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: fold_padded<24, false>(s, n, order, coefs, shift, u); break;
        default: fold_padded<32, false>(s, n, order, coefs, shift, u); break;
            // clang-format on
    }
}

TAVOL_CHECK_TARGET void fold_residual_wide(const int32_t* s, uint32_t n, uint32_t order,
                                           const int32_t* coefs, unsigned shift, uint32_t* u) {
    switch (order) {
        // clang-format off
        case 1: fold_order_wide<1>(s, n, coefs, shift, u); break;
        case 2: fold_order_wide<2>(s, n, coefs, shift, u); break;
        case 3: fold_order_wide<3>(s, n, coefs, shift, u); break;
        case 4: fold_order_wide<4>(s, n, coefs, shift, u); break;
        case 5: fold_order_wide<5>(s, n, coefs, shift, u); break;
        case 6: fold_order_wide<6>(s, n, coefs, shift, u); break;
        case 7: fold_order_wide<7>(s, n, coefs, shift, u); break;
        case 8: fold_order_wide<8>(s, n, coefs, shift, u); break;
        case 9: fold_order_wide<9>(s, n, coefs, shift, u); break;
        case 10: fold_order_wide<10>(s, n, coefs, shift, u); break;
        case 11: fold_order_wide<11>(s, n, coefs, shift, u); break;
        case 12: fold_order_wide<12>(s, n, coefs, shift, u); break;
        case 13: case 14: case 15: case 16: fold_padded<16, true>(s, n, order, coefs, shift, u); break;
        case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: fold_padded<24, true>(s, n, order, coefs, shift, u); break;
        default: fold_padded<32, true>(s, n, order, coefs, shift, u); break;
            // clang-format on
    }
}

// The kernel of RiceRunMatchesFn (frame_check.h). Each code's place follows
// from the lengths of the codes before it, known from u, so no comparison
// waits for the one before it but for that one sum. When every code of the
// run is short and far from the end, the loop runs without a branch.
TAVOL_CHECK_TARGET int64_t rice_run_matches(const uint8_t* data, size_t length, uint64_t* p_io,
                                            const uint32_t* __restrict u, uint32_t count,
                                            unsigned k) {
    if (length < 8) return 0;
    const uint64_t limit = (uint64_t(length) - 8) * 8;  // 8 bytes readable below it
    const uint64_t mask = (uint64_t(1) << k) - 1;
    const uint64_t stop = uint64_t(1) << k;
    uint32_t qmax = 0;
    uint64_t qsum = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t q = u[i] >> k;
        qmax = q > qmax ? q : qmax;
        qsum += q;
    }
    uint64_t p = *p_io;
    uint64_t bad = 0;
    uint32_t i = 0;
    if (qmax + 1 + k <= 57 && p + qsum + uint64_t(count) * (k + 1) <= limit) {
        for (; i < count; i++) {
            const uint64_t v = u[i];
            const uint64_t len = (v >> k) + 1 + k;
            uint64_t word;
            std::memcpy(&word, data + (p >> 3), 8);
            word = __builtin_bswap64(word) << (p & 7);
            bad |= (word >> (64 - len)) ^ ((v & mask) | stop);
            p += len;
        }
    } else {
        for (; i < count; i++) {
            const uint64_t v = u[i];
            const uint64_t len = (v >> k) + 1 + k;
            if (len > 57 || p >= limit) break;
            uint64_t word;
            std::memcpy(&word, data + (p >> 3), 8);
            word = __builtin_bswap64(word) << (p & 7);
            bad |= (word >> (64 - len)) ^ ((v & mask) | stop);
            p += len;
        }
    }
    if (bad != 0) return -1;
    *p_io = p;
    return i;
}

// The kernel of StripWastedFn (frame_check.h): one pass for the low bits,
// one for the shift, each without a branch. T is int32_t for the kernel,
// int64_t for the 33-bit side channel of 32-bit streams.
template <typename T>
TAVOL_CHECK_TARGET bool strip_wasted_of(T* __restrict e, uint32_t n, unsigned wasted) {
    using U = std::make_unsigned_t<T>;
    const U low = (U(1) << wasted) - 1;
    U any = 0;
    for (uint32_t i = 0; i < n; i++) any |= static_cast<U>(e[i]) & low;
    if (any != 0) return false;
    for (uint32_t i = 0; i < n; i++) e[i] >>= wasted;
    return true;
}

TAVOL_CHECK_TARGET bool strip_wasted(int32_t* __restrict e, uint32_t n, unsigned wasted) {
    return strip_wasted_of(e, n, wasted);
}

// Channel `ch`'s subframe signal under the frame's channel `assignment`,
// from the block's interleaved samples: the channel itself below 8, else
// the left/side (8), side/right (9) or mid/side (10) pair of a stereo
// frame. For frames up to 31 bits, whose side channel fits 32 bits.
template <typename Sample>
TAVOL_CHECK_TARGET void subframe_signal(const Sample* __restrict block, uint32_t channels,
                                        uint32_t n, uint32_t assignment, uint32_t ch,
                                        int32_t* __restrict e) {
    if (assignment < 8) {
        if (channels == 1) {
            for (size_t i = 0; i < n; i++) e[i] = block[i];
        } else if (channels == 2) {
            for (size_t i = 0; i < n; i++) e[i] = block[2 * i + ch];
        } else {
            for (size_t i = 0; i < n; i++) e[i] = block[i * channels + ch];
        }
        return;
    }
    const bool side = assignment == 9 ? ch == 0 : ch == 1;
    if (side) {
        for (size_t i = 0; i < n; i++)
            e[i] = static_cast<int32_t>(static_cast<uint32_t>(block[2 * i]) -
                                        static_cast<uint32_t>(block[2 * i + 1]));
    } else if (assignment == 10) {
        for (size_t i = 0; i < n; i++)
            e[i] = static_cast<int32_t>(static_cast<uint32_t>(block[2 * i]) +
                                        static_cast<uint32_t>(block[2 * i + 1])) >>
                   1;
    } else {
        for (size_t i = 0; i < n; i++) e[i] = block[2 * i + ch];
    }
}

TAVOL_CHECK_TARGET void subframe_signal16(const int16_t* block, uint32_t channels, uint32_t n,
                                          uint32_t assignment, uint32_t ch, int32_t* e) {
    subframe_signal(block, channels, n, assignment, ch, e);
}

TAVOL_CHECK_TARGET void subframe_signal32(const int32_t* block, uint32_t channels, uint32_t n,
                                          uint32_t assignment, uint32_t ch, int32_t* e) {
    subframe_signal(block, channels, n, assignment, ch, e);
}

// The kernel of FoldResidual16Fn (frame_check.h): the subframe signal, then
// its residual, both of this build.
TAVOL_CHECK_TARGET void fold_residual16(const int16_t* block, uint32_t channels, uint32_t n,
                                        uint32_t assignment, uint32_t ch, uint32_t order,
                                        const int32_t* coefs, unsigned shift, uint32_t* u,
                                        int32_t* work) {
    subframe_signal(block, channels, n, assignment, ch, work);
    fold_residual(work, n, order, coefs, shift, u);
}

}  // namespace tavol::TAVOL_CHECK_NAMESPACE
