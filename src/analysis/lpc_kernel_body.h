// The LPC kernels that the compiler vectorises by itself: the window, the
// sample peak and the straight-line predictors, one instantiation per order.
// Each kernel unit includes this file once after defining TAVOL_KERNEL_TARGET
// to its instruction set; the unnamed namespace keeps every unit's copies
// apart. Every element is computed by the same operations in every unit, so
// all of them agree bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#ifndef TAVOL_KERNEL_TARGET
#error "define TAVOL_KERNEL_TARGET before including lpc_kernel_body.h"
#endif

namespace tavol {
namespace {

TAVOL_KERNEL_TARGET void window_body(const int32_t* __restrict samples, int32_t n,
                                     double* __restrict win) {
    const double c = 2.0 / (n - 1.0) - 1.0;
    const int32_t half = n / 2;
    // Two forward loops rather than one mirrored one, so both vectorise.
    for (int32_t i = 0; i < half; ++i) {
        const double d = c - i;
        win[i] = (1.0 - d * d) * samples[i];
    }
    for (int32_t k = n - half; k < n; ++k) {
        const double d = c - (n - 1 - k);
        win[k] = (1.0 - d * d) * samples[k];
    }
    if (n % 2 != 0) {
        const double d = c - half;
        win[half] = (1.0 - d * d) * samples[half];
    }
    win[n] = 0.0;
}

TAVOL_KERNEL_TARGET uint32_t peak_body(const int32_t* __restrict samples, int32_t n) {
    int32_t lo = 0;
    int32_t hi = 0;
    for (int32_t i = 0; i < n; ++i) {
        lo = samples[i] < lo ? samples[i] : lo;
        hi = samples[i] > hi ? samples[i] : hi;
    }
    const uint32_t below = 0u - static_cast<uint32_t>(lo);
    const uint32_t above = static_cast<uint32_t>(hi);
    return below > above ? below : above;
}

template <int32_t ORDER, std::size_t... J>
TAVOL_KERNEL_TARGET bool residual_wide_impl(int32_t* __restrict residual,
                                            const int32_t* __restrict samples, int32_t n,
                                            const int32_t* coefs, int32_t shift,
                                            std::index_sequence<J...>) {
    const int32_t c[ORDER] = {coefs[J]...};
    // Any residual outside signed 32 bits leaves a bit above bit 31 set in
    // r + 2^31; the bits are gathered and tested once, after the loop.
    uint64_t out_of_range = 0;
    for (int32_t i = ORDER; i < n; ++i) {
        const int32_t* const past = samples + i - 1;
        const int64_t sum =
            (... + (static_cast<int64_t>(c[J]) * past[-static_cast<std::ptrdiff_t>(J)]));
        const int64_t r = samples[i] - (sum >> shift);
        out_of_range |= static_cast<uint64_t>(r + 0x80000000LL) >> 32;
        residual[i] = static_cast<int32_t>(r);
    }
    return out_of_range == 0;
}

template <int32_t ORDER, std::size_t... J>
TAVOL_KERNEL_TARGET bool residual_narrow_impl(int32_t* __restrict residual,
                                              const int32_t* __restrict samples, int32_t n,
                                              const int32_t* coefs, int32_t shift,
                                              std::index_sequence<J...>) {
    const int32_t c[ORDER] = {coefs[J]...};
    for (int32_t i = ORDER; i < n; ++i) {
        const int32_t* const past = samples + i - 1;
        const int32_t sum = (... + (c[J] * past[-static_cast<std::ptrdiff_t>(J)]));
        residual[i] = samples[i] - (sum >> shift);
    }
    return true;
}

template <int32_t ORDER>
TAVOL_KERNEL_TARGET bool residual_wide(int32_t* residual, const int32_t* samples, int32_t n,
                                       const int32_t* coefs, int32_t shift) {
    return residual_wide_impl<ORDER>(residual, samples, n, coefs, shift,
                                     std::make_index_sequence<ORDER>{});
}

template <int32_t ORDER>
TAVOL_KERNEL_TARGET bool residual_narrow(int32_t* residual, const int32_t* samples, int32_t n,
                                         const int32_t* coefs, int32_t shift) {
    return residual_narrow_impl<ORDER>(residual, samples, n, coefs, shift,
                                       std::make_index_sequence<ORDER>{});
}

}  // namespace
}  // namespace tavol
