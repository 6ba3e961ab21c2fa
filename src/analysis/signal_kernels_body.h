// Bodies of the signal kernels. Included once by each file that builds them,
// with TAVOL_SIGNAL_TARGET (the function attribute of the instruction set)
// and TAVOL_SIGNAL_NAMESPACE (where the build's functions go) defined; so
// deliberately without an include guard.
#include <bit>
#include <cstdint>

#include "analysis/analysis.h"

namespace tavol::TAVOL_SIGNAL_NAMESPACE {

// Wrap-around addition is associative, so the compiler may reorder the sum
// into vector lanes and every build agrees exactly.
TAVOL_SIGNAL_TARGET inline uint32_t folded_sum(const int32_t* __restrict r, int32_t count) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += fold_residual(r[i]);
    return sum;
}

TAVOL_SIGNAL_TARGET void partition_sums(const int32_t* residual, int32_t n, int32_t order,
                                        int32_t pmax, uint32_t* sums) {
    const int32_t parts = 1 << pmax;
    const int32_t s = n >> pmax;
    sums[0] = folded_sum(residual + order, s - order);
    for (int32_t j = 1; j < parts; ++j) sums[j] = folded_sum(residual + j * s, s);
}

TAVOL_SIGNAL_TARGET inline int64_t abs64(int32_t v) {
    return v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

TAVOL_SIGNAL_TARGET inline uint32_t abs32(int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// The B for which every |x[i]| <= 2^B.
TAVOL_SIGNAL_TARGET inline int32_t magnitude_bits(const int32_t* __restrict x, int32_t n) {
    uint32_t m = 0;
    for (int32_t i = 0; i < n; ++i) m |= static_cast<uint32_t>(x[i] ^ (x[i] >> 31));
    return std::bit_width(m);
}

TAVOL_SIGNAL_TARGET void stereo_sums_wide(const int32_t* __restrict l, const int32_t* __restrict r,
                                          int32_t n, int64_t* sums) {
    int64_t sl = 0, sr = 0, sm = 0, ss = 0;
    for (int32_t i = 2; i < n; ++i) {
        const int32_t a = l[i] - 2 * l[i - 1] + l[i - 2];
        const int32_t b = r[i] - 2 * r[i - 1] + r[i - 2];
        sl += abs64(a);
        sr += abs64(b);
        sm += abs64((a + b) >> 1);
        ss += abs64(a - b);
    }
    sums[0] = sl;
    sums[1] = sr;
    sums[2] = sm;
    sums[3] = ss;
}

// 32-bit lanes hold twice the values of 64-bit ones. With |x| <= 2^B every
// term is at most 2^(B + 3) (|a - b| <= 8 * 2^B), so chunks of 2^(28 - B)
// samples sum below 2^31 and the chunk totals go into the 64-bit sums.
TAVOL_SIGNAL_TARGET void stereo_sums(const int32_t* __restrict l, const int32_t* __restrict r,
                                     int32_t n, int64_t* sums) {
    const int32_t bits_l = magnitude_bits(l, n);
    const int32_t bits_r = magnitude_bits(r, n);
    const int32_t bits = bits_l > bits_r ? bits_l : bits_r;
    if (bits > 20) {
        stereo_sums_wide(l, r, n, sums);
        return;
    }
    const int32_t chunk = 1 << (28 - bits);
    int64_t sl = 0, sr = 0, sm = 0, ss = 0;
    for (int32_t start = 2; start < n; start += chunk) {
        const int32_t end = n - start > chunk ? start + chunk : n;
        uint32_t cl = 0, cr = 0, cm = 0, cs = 0;
        for (int32_t i = start; i < end; ++i) {
            const int32_t a = l[i] - 2 * l[i - 1] + l[i - 2];
            const int32_t b = r[i] - 2 * r[i - 1] + r[i - 2];
            cl += abs32(a);
            cr += abs32(b);
            cm += abs32((a + b) >> 1);
            cs += abs32(a - b);
        }
        sl += cl;
        sr += cr;
        sm += cm;
        ss += cs;
    }
    sums[0] = sl;
    sums[1] = sr;
    sums[2] = sm;
    sums[3] = ss;
}

// One plain loop per order, so that each vectorises on its own.
template <int Order>
TAVOL_SIGNAL_TARGET void fixed_residual_of(int32_t* __restrict res, const int32_t* __restrict x,
                                           int32_t n) {
    for (int32_t i = 0; i < Order; ++i) res[i] = x[i];
    for (int32_t i = Order; i < n; ++i) {
        if constexpr (Order == 0) {
            res[i] = x[i];
        } else if constexpr (Order == 1) {
            res[i] = x[i] - x[i - 1];
        } else if constexpr (Order == 2) {
            res[i] = x[i] - 2 * x[i - 1] + x[i - 2];
        } else if constexpr (Order == 3) {
            res[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
        } else {
            res[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
        }
    }
}

TAVOL_SIGNAL_TARGET void fixed_residual(int32_t* residual, const int32_t* samples, int32_t n,
                                        int32_t order) {
    switch (order) {
        case 0:
            fixed_residual_of<0>(residual, samples, n);
            break;
        case 1:
            fixed_residual_of<1>(residual, samples, n);
            break;
        case 2:
            fixed_residual_of<2>(residual, samples, n);
            break;
        case 3:
            fixed_residual_of<3>(residual, samples, n);
            break;
        case 4:
            fixed_residual_of<4>(residual, samples, n);
            break;
        default:
            break;
    }
}

// Without wrap-around the chosen k is the first k with A >> k <= 2 * count,
// capped at 14 (the costs fall strictly until then and never again), found
// from the bit lengths (the AVX2 twin reads them from float exponents, the
// AVX-512 one counts leading zeros). A sum below count / 2 wraps A near 2^32 and
// takes k = 0 (with counts up to 2^20 every other k then costs more).
TAVOL_SIGNAL_TARGET inline uint32_t level_param(uint32_t sum, uint32_t half, uint32_t twice) {
    if (sum < half) return 0;
    const uint32_t a = sum - half;
    const int32_t guess = std::bit_width(a) - std::bit_width(twice);
    if (guess >= kMaxRiceParam) return kMaxRiceParam;
    const uint32_t k = guess > 0 ? static_cast<uint32_t>(guess) : 0u;
    return k + ((a >> k) > twice ? 1u : 0u);
}

TAVOL_SIGNAL_TARGET bool level_costs_plain(const uint32_t* sums, int32_t parts, int32_t count,
                                           int32_t* params, uint32_t* total) {
    const uint32_t c = static_cast<uint32_t>(count);
    const uint32_t half = c >> 1;
    const uint32_t twice = 2 * c;
    // A + 15 * count must stay below 2^32 for no cost to wrap.
    const uint32_t limit = 0u - 15u * c;
    uint32_t sum_of_costs = 0;
    for (int32_t j = 0; j < parts; ++j) {
        const uint32_t a = sums[j] - half;
        if (sums[j] >= half && a >= limit) return false;
        const uint32_t k = level_param(sums[j], half, twice);
        params[j] = static_cast<int32_t>(k);
        sum_of_costs += (a >> k) + (k + 1) * c;
    }
    *total = sum_of_costs;
    return true;
}

}  // namespace tavol::TAVOL_SIGNAL_NAMESPACE
