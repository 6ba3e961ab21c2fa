#include <cstdint>
#include <cstring>

#include "analysis/analysis.h"
#include "analysis/lpc_internal.h"
#include "analysis/lpc_kernels.h"

namespace tavol {

void lpc_window(const Kernels& kernels, const int32_t* samples, int32_t n, double* win) {
    // The weights are 1 - (c - i)^2 with c = 2 / (n - 1) - 1, about
    // -(i + 1)^2 from i = 1 on and mirrored on the second half: not a Welch
    // window, whose weights stay between 0 and 1. Any weights give a valid
    // stream, as every predictor is judged by its real residual, but these
    // fix the coefficients of every LPC subframe: the files already written
    // and the pinned outputs depend on them, so they must stay as they are.
    kernels.lpc.window(samples, n, win);
}

namespace {

// One step of the recursion on the temporary vector t: adds the reflection
// value r as t[i] and folds it into t[0 .. i - 1] pairwise from both ends.
void lpc_step(double* t, int32_t i, double r) {
    t[i] = r;
    for (int32_t j = 0; j < i / 2; ++j) {
        const double a = t[j];
        const double b = t[i - 1 - j];
        t[j] = a + r * b;
        t[i - 1 - j] = b + r * a;
    }
    if (i % 2 != 0) t[i / 2] = t[i / 2] + r * t[i / 2];
}

// Truncation toward zero, with every value outside int32 (and NaN, which a
// nearly singular recursion can produce) mapped to INT32_MIN, which the
// quantiser's clamp then maps to its lowest value. That mapping is what
// x86-64's conversion instruction gives by itself; other CPUs saturate
// instead, so it is written out here for every build to write the same
// coefficients, and the pinned bytes depend on it.
int32_t truncate_to_int(double x) {
    if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
    return INT32_MIN;
}

// Whether the recursion can take another order. Each order multiplies the
// prediction error by 1 - r^2, which leaves it positive while |r| < 1, as it
// always is for the autocorrelation of a real block. Only a block that the
// lower orders already predict exactly, with rounding on top, runs the error
// down to nothing: the higher orders then add no prediction (r = 0) instead
// of dividing by nothing, which also keeps every intermediate value far from
// overflow and underflow, whatever floating-point traps are enabled.
bool error_left(double e, double ac0) {
    return e > ac0 * 0x1p-500;
}

// The error after reflection value r, or 0 when |r| >= 1 ends the recursion.
double error_after(double e, double r) {
    return r > -1.0 && r < 1.0 ? e * (1.0 - r * r) : 0.0;
}

}  // namespace

void lpc_levinson(const double* ac, int32_t max_order, double coefs[32][32]) {
    double t[32] = {};
    double e = ac[0];
    for (int32_t i = 0; i < max_order; ++i) {
        double r = 0.0;
        if (error_left(e, ac[0])) {
            r = -ac[i + 1];
            for (int32_t j = 0; j < i; ++j) r -= t[j] * ac[i - j];
            r = r / e;
        }
        lpc_step(t, i, r);
        for (int32_t j = 0; j <= i; ++j) coefs[i][j] = -t[j];
        e = error_after(e, r);
    }
}

void lpc_reflection(const double* ac, int32_t max_order, double* k) {
    double g0[32] = {};
    double g1[32] = {};
    for (int32_t j = 0; j < max_order; ++j) g0[j] = g1[j] = ac[j + 1];
    double e = ac[0];
    for (int32_t i = 0; i < max_order; ++i) k[i] = 0.0;
    k[0] = -g1[0] / e;
    if (!(k[0] > -1.0 && k[0] < 1.0)) return;
    e = e + g1[0] * k[0];
    for (int32_t i = 1; i < max_order; ++i) {
        if (!error_left(e, ac[0])) return;
        for (int32_t j = 0; j < max_order - i; ++j) {
            const double next = g1[j + 1];
            const double here = g0[j];
            g1[j] = next + k[i - 1] * here;
            g0[j] = here + k[i - 1] * next;
        }
        k[i] = -g1[0] / e;
        if (!(k[i] > -1.0 && k[i] < 1.0)) return;
        e = e + g1[0] * k[i];
    }
}

int32_t lpc_estimate_order(const double* k, int32_t max_order) {
    for (int32_t m = max_order - 1; m >= 0; --m) {
        if (k[m] > 0.1 || k[m] < -0.1) return m + 1;
    }
    return 1;
}

void lpc_coefs_from_reflection(const double* k, int32_t order, double* coefs) {
    double t[32] = {};
    for (int32_t i = 0; i < order; ++i) lpc_step(t, i, k[i]);
    for (int32_t j = 0; j < order; ++j) coefs[j] = -t[j];
}

void lpc_quantize(const double* coefs, int32_t order, int32_t precision, int32_t* qcoefs,
                  int32_t* shift) {
    double cmax = 0.0;
    for (int32_t j = 0; j < order; ++j) {
        const double m = coefs[j] < 0.0 ? -coefs[j] : coefs[j];
        if (m > cmax) cmax = m;
    }
    if (cmax * 32768.0 < 1.0) {
        *shift = 0;
        for (int32_t j = 0; j < order; ++j) qcoefs[j] = 0;
        return;
    }
    const int32_t qmax = (1 << (precision - 1)) - 1;
    int32_t s = 15;
    while (s >= 0 && !(cmax * static_cast<double>(1 << s) <= qmax)) --s;
    double a[32];
    for (int32_t j = 0; j < order; ++j) a[j] = coefs[j];
    if (s < 0) {
        s = 0;
        const double scale = qmax / cmax;
        for (int32_t j = 0; j < order; ++j) a[j] = a[j] * scale;
    }
    const double factor = static_cast<double>(1 << s);
    double err = 0.0;
    for (int32_t j = 0; j < order; ++j) {
        err = err + a[j] * factor;
        int32_t v = truncate_to_int(err + 0.5);
        // The lowest value is 1 - qmax, two above the -qmax - 1 that
        // `precision` bits could hold: a narrower range than the format
        // allows, which every stored file's coefficients follow; keep it.
        if (v <= -qmax) v = 1 - qmax;
        if (v > qmax) v = qmax;
        qcoefs[j] = v;
        err = err - v;
    }
    *shift = s;
}

namespace {

// The rows of one round of lpc_quantize_rows.
constexpr int32_t kRowsAtOnce = 4;

}  // namespace

void lpc_quantize_rows(const double coefs[32][32], int32_t first_row, int32_t last_row,
                       int32_t precision, int32_t qcoefs[32][32], int32_t qshifts[32]) {
    const int32_t qmax = (1 << (precision - 1)) - 1;
    for (int32_t top = first_row; top <= last_row; top += kRowsAtOnce) {
        const int32_t rows = last_row - top + 1 < kRowsAtOnce ? last_row - top + 1 : kRowsAtOnce;
        // Each row's scale, as lpc_quantize finds it; rows of nothing but
        // tiny coefficients are done here.
        double a[kRowsAtOnce][32];
        double factor[kRowsAtOnce];
        double err[kRowsAtOnce];
        int32_t order[kRowsAtOnce];
        for (int32_t r = 0; r < kRowsAtOnce; ++r) {
            order[r] = 0;
            err[r] = 0.0;
            factor[r] = 1.0;
            if (r >= rows) continue;
            const int32_t row = top + r;
            const int32_t n = row + 1;
            const double* const c = coefs[row];
            double cmax = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                const double m = c[j] < 0.0 ? -c[j] : c[j];
                if (m > cmax) cmax = m;
            }
            if (cmax * 32768.0 < 1.0) {
                qshifts[row] = 0;
                for (int32_t j = 0; j < n; ++j) qcoefs[row][j] = 0;
                continue;
            }
            int32_t shift = 15;
            while (shift >= 0 && !(cmax * static_cast<double>(1 << shift) <= qmax)) --shift;
            for (int32_t j = 0; j < n; ++j) a[r][j] = c[j];
            if (shift < 0) {
                shift = 0;
                const double scale = qmax / cmax;
                for (int32_t j = 0; j < n; ++j) a[r][j] = a[r][j] * scale;
            }
            factor[r] = static_cast<double>(1 << shift);
            qshifts[row] = shift;
            order[r] = n;
        }
        // The rounding chains of the rows side by side: each waits only on
        // its own previous step, so that the rows' latencies overlap.
        const int32_t longest = top + rows;
        for (int32_t j = 0; j < longest; ++j) {
            for (int32_t r = 0; r < kRowsAtOnce; ++r) {
                if (j >= order[r]) continue;
                err[r] = err[r] + a[r][j] * factor[r];
                int32_t v = truncate_to_int(err[r] + 0.5);
                if (v <= -qmax) v = 1 - qmax;
                if (v > qmax) v = qmax;
                qcoefs[top + r][j] = v;
                err[r] = err[r] - v;
            }
        }
    }
}

int32_t lpc_analyze_windowed(const Kernels& kernels, const double* window, int32_t n,
                             int32_t max_order, int32_t precision, int32_t order_method,
                             double coefs[32][32], int32_t qcoefs[32][32], int32_t qshifts[32]) {
    double ac[33];
    kernels.lpc.autocorrelation(window, n, max_order, ac);

    if (order_method == 1) {
        double k[32];
        lpc_reflection(ac, max_order, k);
        const int32_t estimate = lpc_estimate_order(k, max_order);
        lpc_coefs_from_reflection(k, estimate, coefs[estimate - 1]);
        lpc_quantize(coefs[estimate - 1], estimate, precision, qcoefs[estimate - 1],
                     &qshifts[estimate - 1]);
        return estimate;
    }
    lpc_levinson(ac, max_order, coefs);
    // "maximum" needs only the top row; the searches may try any order.
    const int32_t first_row = order_method == 0 ? max_order - 1 : 0;
    lpc_quantize_rows(coefs, first_row, max_order - 1, precision, qcoefs, qshifts);
    return max_order;
}

int32_t lpc_analyze(const Kernels& kernels, const int32_t* samples, int32_t n, int32_t max_order,
                    int32_t precision, int32_t order_method, int32_t qcoefs[32][32],
                    int32_t qshifts[32], double* window) {
    lpc_window(kernels, samples, n, window);
    double coefs[32][32];
    return lpc_analyze_windowed(kernels, window, n, max_order, precision, order_method, coefs,
                                qcoefs, qshifts);
}

bool lpc_residual_with_peak(const LpcKernels& k, int32_t* residual, const int32_t* samples,
                            int32_t n, int32_t order, const int32_t* coefs, int32_t shift,
                            uint32_t peak, const int32_t* pairs) {
    if (order < 1 || order > 32 || shift < 0 || shift > 15) return false;
    const int32_t warm_up = order < n ? order : n;
    if (warm_up > 0) std::memcpy(residual, samples, sizeof(int32_t) * warm_up);

    // A coefficient wider than the 15 bits of the format's largest precision
    // cannot be stored in a subframe at all.
    int64_t coef_sum = 0;
    for (int32_t j = 0; j < order; ++j) {
        if (coefs[j] < -16384 || coefs[j] > 16383) return false;
        coef_sum += coefs[j] < 0 ? -static_cast<int64_t>(coefs[j]) : coefs[j];
    }
    // With |sample| <= peak, |sum| <= peak * coef_sum and |residual| <= peak *
    // (coef_sum + 1): below 2^31 nothing can leave 32 bits, which holds for
    // ordinary 16- and 17-bit signals and lets the kernel skip every check.
    if (static_cast<int64_t>(peak) * (coef_sum + 1) <= INT32_MAX) {
        if (pairs != nullptr && k.residual_from_pairs != nullptr && peak <= 32767)
            return k.residual_from_pairs[order](residual, samples, pairs, n, coefs, shift);
        if (k.residual_pairs != nullptr && peak <= 32767)
            return k.residual_pairs[order](residual, samples, n, coefs, shift);
        return k.residual_narrow[order](residual, samples, n, coefs, shift);
    }
    return k.residual_wide[order](residual, samples, n, coefs, shift);
}

bool compute_lpc_residual(const Kernels& kernels, int32_t* residual, const int32_t* samples,
                          int32_t n, int32_t order, const int32_t* coefs, int32_t shift) {
    const uint32_t peak = n > 0 ? kernels.lpc.peak(samples, n) : 0;
    return lpc_residual_with_peak(kernels.lpc, residual, samples, n, order, coefs, shift, peak);
}

}  // namespace tavol
