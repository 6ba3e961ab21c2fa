// Bodies of the signal kernels. Included once by each file that builds them,
// with TAVOL_SIGNAL_TARGET (the function attribute of the instruction set)
// and TAVOL_SIGNAL_NAMESPACE (where the build's functions go) defined; so
// deliberately without an include guard.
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

TAVOL_SIGNAL_TARGET void stereo_sums(const int32_t* __restrict l, const int32_t* __restrict r,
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

}  // namespace tavol::TAVOL_SIGNAL_NAMESPACE
