// The steps of the LPC analysis one by one, so that tests can pin each step;
// lpc_analyze in analysis.h strings them together.
#pragma once

#include <cstdint>

#include "analysis/kernels.h"

namespace tavol {

// win[i] = w(i) * samples[i] with w(i) = 1 - (c - i)^2, c = 2 / (n - 1) - 1,
// mirrored onto the second half; win[n] = 0. Needs n >= 2. The weights are
// about -(i + 1)^2, not a Welch window's; see lpc_window for why they stay.
void lpc_window(const Kernels& kernels, const int32_t* samples, int32_t n, double* win);

// Levinson-Durbin recursion over orders 1 to max_order: row r of `coefs`
// receives the r + 1 coefficients of the predictor of order r + 1.
void lpc_levinson(const double* ac, int32_t max_order, double coefs[32][32]);

// Reflection coefficients k[0 .. max_order - 1] by the generator recursion.
void lpc_reflection(const double* ac, int32_t max_order, double* k);

// The highest order whose reflection coefficient exceeds 0.1 in magnitude,
// or 1 when none does.
int32_t lpc_estimate_order(const double* k, int32_t max_order);

// The `order` coefficients of the predictor built from k[0 .. order - 1].
void lpc_coefs_from_reflection(const double* k, int32_t order, double* coefs);

// Quantises `order` coefficients to integers of `precision` bits (7 to 15)
// with a common shift (0 to 15), carrying each rounding error into the next
// coefficient. The results lie in 1 - qmax to qmax, qmax = 2^(precision-1) - 1.
void lpc_quantize(const double* coefs, int32_t order, int32_t precision, int32_t* qcoefs,
                  int32_t* shift);

// lpc_quantize of rows first_row to last_row of a Levinson table (row r has
// r + 1 coefficients) into the same rows of qcoefs and qshifts, with the
// same results, several rows at a time.
void lpc_quantize_rows(const double coefs[32][32], int32_t first_row, int32_t last_row,
                       int32_t precision, int32_t qcoefs[32][32], int32_t qshifts[32]);

}  // namespace tavol
