// The analysis windows of the window sets: tukey windows of several tapers,
// partial tukey windows that cover one part of the block and punchout tukey
// windows that leave one part out, and the welch window. Their weights use
// only additions and multiplications in a fixed order, never the C
// library's cosine, whose last bit may differ from one CPU or library to
// another: the coefficients of every stored file follow from them, on every
// build alike.
#include <cstddef>
#include <cstdint>
#include <new>

#include "analysis/analysis.h"

namespace tavol {

namespace {

constexpr double kPi = 3.14159265358979323846;

// cos(pi * x) for x in [0, 1]: folded to [0, 1/2], then the Taylor series
// of cos(t) for t up to pi / 2, whose terms beyond t^22 are below 2^-60.
double cos_pi(double x) {
    double sign = 1.0;
    if (x > 0.5) {
        x = 1.0 - x;
        sign = -1.0;
    }
    const double t = kPi * x;
    const double t2 = t * t;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 11; ++k) {
        term = -term * t2 / static_cast<double>((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sign * sum;
}

// The rising half of a tukey taper of `len` weights: 0.5 - 0.5 cos(pi x)
// over (0, 1), written to w[0 .. len - 1] (and mirrored by the callers).
double taper(int32_t i, int32_t len) {
    const double x = (static_cast<double>(i) + 1.0) / (static_cast<double>(len) + 1.0);
    return 0.5 - 0.5 * cos_pi(x);
}

// Weights of 1 over [begin, end) with tukey tapers of fraction p of that
// span at both of its ends, 0 outside it.
void tukey_part(double* w, int32_t n, int32_t begin, int32_t end, double p) {
    for (int32_t i = 0; i < n; ++i) w[i] = 0.0;
    const int32_t span = end - begin;
    if (span <= 0) return;
    int32_t len = static_cast<int32_t>(p * 0.5 * span);
    if (len * 2 > span) len = span / 2;
    for (int32_t i = begin; i < end; ++i) w[i] = 1.0;
    for (int32_t i = 0; i < len; ++i) {
        const double t = taper(i, len);
        w[begin + i] = t;
        w[end - 1 - i] = t;
    }
}

// The block with part [begin, end) left out: tukey tapers at the block's
// ends and on both sides of the gap.
void punchout(double* w, int32_t n, int32_t begin, int32_t end, double p) {
    for (int32_t i = 0; i < n; ++i) w[i] = 1.0;
    const int32_t len = static_cast<int32_t>(p * 0.5 * (n / 3));
    for (int32_t i = 0; i < len && i < n / 2; ++i) {
        const double t = taper(i, len);
        w[i] *= t;
        w[n - 1 - i] *= t;
        if (begin - 1 - i >= 0) w[begin - 1 - i] *= t;
        if (end + i < n) w[end + i] *= t;
    }
    for (int32_t i = begin; i < end; ++i) w[i] = 0.0;
}

void welch(double* w, int32_t n) {
    const double half = (static_cast<double>(n) - 1.0) / 2.0;
    for (int32_t i = 0; i < n; ++i) {
        const double d = (static_cast<double>(i) - half) / (half + 1.0);
        w[i] = 1.0 - d * d;
    }
}

// One window of a set, by its place in the set.
enum WindowKind { TUKEY, PARTIAL, PUNCHOUT, WELCH };
struct WindowShape {
    WindowKind kind;
    double taper;  // fraction of the span the tapers take
    int32_t parts;
    int32_t part;
};

// The sets: 1 one tukey window; 2 tukey, each half, and the block without
// each of its thirds; 3 adds tapers of a quarter and of three quarters, the
// welch window and each third.
constexpr WindowShape kSet1[] = {{TUKEY, 0.5, 1, 0}};
constexpr WindowShape kSet2[] = {
    {TUKEY, 0.5, 1, 0},    {PARTIAL, 0.5, 2, 0},  {PARTIAL, 0.5, 2, 1},
    {PUNCHOUT, 0.5, 3, 0}, {PUNCHOUT, 0.5, 3, 1}, {PUNCHOUT, 0.5, 3, 2},
};
constexpr WindowShape kSet3[] = {
    {TUKEY, 0.5, 1, 0},   {TUKEY, 0.25, 1, 0},   {TUKEY, 0.75, 1, 0},   {WELCH, 0.0, 1, 0},
    {PARTIAL, 0.5, 2, 0}, {PARTIAL, 0.5, 2, 1},  {PARTIAL, 0.5, 3, 0},  {PARTIAL, 0.5, 3, 1},
    {PARTIAL, 0.5, 3, 2}, {PUNCHOUT, 0.5, 3, 0}, {PUNCHOUT, 0.5, 3, 1}, {PUNCHOUT, 0.5, 3, 2},
};

struct SetView {
    const WindowShape* shapes;
    int32_t count;
};

SetView window_set_shapes(int32_t set) {
    switch (set) {
        case 1:
            return {kSet1, 1};
        case 2:
            return {kSet2, 6};
        case 3:
            return {kSet3, 12};
        default:
            return {nullptr, 0};
    }
}

}  // namespace

int32_t window_count(int32_t set) {
    return window_set_shapes(set).count;
}

void make_window(int32_t set, int32_t index, int32_t n, double* w) {
    const SetView view = window_set_shapes(set);
    if (index < 0 || index >= view.count || n < 1) return;
    const WindowShape& s = view.shapes[index];
    const int32_t begin = static_cast<int32_t>(static_cast<int64_t>(n) * s.part / s.parts);
    const int32_t end = static_cast<int32_t>(static_cast<int64_t>(n) * (s.part + 1) / s.parts);
    switch (s.kind) {
        case TUKEY:
            tukey_part(w, n, 0, n, s.taper);
            break;
        case PARTIAL:
            tukey_part(w, n, begin, end, s.taper);
            break;
        case PUNCHOUT:
            punchout(w, n, begin, end, s.taper);
            break;
        case WELCH:
            welch(w, n);
            break;
    }
}

const double* window_weights(WindowBanks* banks, int32_t set, int32_t n) {
    const int32_t count = window_count(set);
    if (count == 0 || n < 1) return nullptr;
    for (const WindowBank& bank : banks->slots)
        if (bank.set == set && bank.n == n) return bank.weights.get();
    WindowBank& bank = banks->slots[banks->next];
    banks->next = (banks->next + 1) % kWindowBankSlots;
    bank.set = 0;
    bank.n = 0;
    bank.weights.reset(new (std::nothrow) double[static_cast<size_t>(count) * n]);
    if (!bank.weights) return nullptr;
    for (int32_t k = 0; k < count; ++k)
        make_window(set, k, n, bank.weights.get() + static_cast<size_t>(k) * n);
    bank.set = set;
    bank.n = n;
    return bank.weights.get();
}

void apply_window(const double* weights, const int32_t* samples, int32_t n, double* win) {
    for (int32_t i = 0; i < n; ++i) win[i] = weights[i] * samples[i];
    win[n] = 0.0;
}

}  // namespace tavol
