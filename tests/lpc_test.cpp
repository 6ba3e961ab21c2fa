// LPC analysis: the window, the recursions, quantisation, the rows each order
// method fills, and the residual with its 32-bit fit check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/lpc_internal.h"
#include "analysis/lpc_kernels.h"
#include "bitstream/cpu.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

constexpr int32_t kMarker = 0x5A5A5A5A;

std::vector<double> window_of_ones(int32_t n) {
    const std::vector<int32_t> ones(n, 1);
    std::vector<double> win(n + 1, -99.0);
    lpc_window(test::cpu_kernels(), ones.data(), n, win.data());
    return win;
}

TEST(LpcWindow, FiveSamples) {
    const std::vector<double> win = window_of_ones(5);
    const std::vector<double> want = {0.75, -1.25, -5.25, -1.25, 0.75, 0.0};
    EXPECT_EQ(win, want);
}

TEST(LpcWindow, WeightsOfA4608Block) {
    const int32_t n = 4608;
    const std::vector<double> win = window_of_ones(n);
    EXPECT_NEAR(win[0], 0.000868, 0.0000005);
    EXPECT_NEAR(win[1], -2.998, 0.0005);
    EXPECT_NEAR(win[2], -7.997, 0.0005);
    EXPECT_NEAR(win[2303], -5.31e6, 0.005e6);
    // The weight is 1 - (c - i)^2 exactly as doubles compute it (not the
    // 1 - (c*i - 1)^2 a textbook window would use), mirrored onto the
    // second half; the block ends with a zero.
    const double c = 2.0 / (n - 1.0) - 1.0;
    for (int32_t i = 0; i < n / 2; ++i) {
        const double w = 1.0 - (c - i) * (c - i);
        ASSERT_EQ(win[i], w) << i;
        ASSERT_EQ(win[n - 1 - i], w) << i;
    }
    EXPECT_EQ(win[n], 0.0);
}

TEST(LpcWindow, WeightsMultiplyTheSamples) {
    const std::vector<int32_t> x = {3, -2, 7, 100, -5};
    std::vector<double> win(6);
    lpc_window(test::cpu_kernels(), x.data(), 5, win.data());
    const std::vector<double> want = {2.25, 2.5, -36.75, -125.0, -3.75, 0.0};
    EXPECT_EQ(win, want);
}

struct QuantizeCase {
    int32_t precision;
    std::vector<double> coefs;
    int32_t shift;
    std::vector<int32_t> q;
};

TEST(LpcQuantize, ShiftsRoundingAndLimits) {
    const QuantizeCase cases[] = {
        // 0.05 * 2^15 <= 2047: the largest shift.
        {12, {0.05}, 15, {1638}},
        // 1.9 * 2^10 <= 2047 < 1.9 * 2^11.
        {12, {1.9}, 10, {1946}},
        // Adding 0.5 and truncating toward zero: -1945.6 becomes -1945.
        {12, {-1.9}, 10, {-1945}},
        // Error feedback carries each rounding error into the next value.
        {12, {0.3, 0.3, 0.3}, 12, {1229, 1229, 1228}},
        // Coefficients above qmax = 63 are scaled down to it at shift 0.
        {7, {100.0, -50.0}, 0, {63, -31}},
        // The lowest value is 1 - qmax = -62: -63.1 truncates to -63 and is
        // raised to -62.
        {7, {-62.6, -63.0}, 0, {-62, -62}},
        // Coefficients below 2^-15 quantise to nothing.
        {12, {1e-5, -2e-5, 0.0}, 0, {0, 0, 0}},
        // Exactly 2^-15 is kept.
        {15, {1.0 / 32768.0}, 15, {1}},
        // Precision 15: qmax = 16383. The carried -0.2 makes the second value
        // -3277.0 + 0.5, which truncates to -3276.
        {15, {0.7, -0.2}, 14, {11469, -3276}},
    };
    for (const QuantizeCase& qc : cases) {
        const int32_t order = static_cast<int32_t>(qc.coefs.size());
        std::vector<int32_t> q(order + 1, kMarker);
        int32_t shift = -1;
        lpc_quantize(qc.coefs.data(), order, qc.precision, q.data(), &shift);
        EXPECT_EQ(shift, qc.shift) << qc.coefs[0];
        std::vector<int32_t> want = qc.q;
        want.push_back(kMarker);
        EXPECT_EQ(q, want) << qc.coefs[0];
    }
}

TEST(LpcQuantize, ValuesStayWithinPrecision) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coef(-200.0, 200.0);
    for (int32_t precision = 7; precision <= 15; ++precision) {
        const int32_t qmax = (1 << (precision - 1)) - 1;
        for (int round = 0; round < 200; ++round) {
            const int32_t order = 1 + round % 32;
            double a[32];
            const double scale = std::ldexp(1.0, -static_cast<int>(round % 20));
            for (int32_t j = 0; j < order; ++j) a[j] = coef(rng) * scale;
            int32_t q[32];
            int32_t shift = -1;
            lpc_quantize(a, order, precision, q, &shift);
            ASSERT_GE(shift, 0);
            ASSERT_LE(shift, 15);
            for (int32_t j = 0; j < order; ++j) {
                ASSERT_GE(q[j], 1 - qmax);
                ASSERT_LE(q[j], qmax);
            }
        }
    }
}

TEST(LpcQuantize, NotANumberGivesCodableValues) {
    // A nearly singular recursion can divide by a zero error; whatever comes
    // out must still be a valid, deterministic set of coefficients.
    const double a[3] = {0.5, std::nan(""), 0.25};
    int32_t q[3];
    int32_t shift = -1;
    lpc_quantize(a, 3, 12, q, &shift);
    EXPECT_EQ(shift, 11);
    EXPECT_EQ(q[0], 1024);
    EXPECT_EQ(q[1], -2046);
    EXPECT_EQ(q[2], -2046);
}

// The rows quantised side by side are each row quantised alone: every
// scale (tiny rows, rows too large for any shift, NaN and infinities among
// them), every precision, and spans of rows of any start and length, so that
// the rounds of rows end anywhere.
TEST(LpcQuantize, RowsTogetherAreRowsAlone) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> coef(-4.0, 4.0);
    for (int round = 0; round < 400; ++round) {
        double table[32][32] = {};
        const double scale = std::ldexp(1.0, static_cast<int>(round % 40) - 25);
        for (int32_t row = 0; row < 32; ++row) {
            for (int32_t j = 0; j <= row; ++j) table[row][j] = coef(rng) * scale;
            if (rng() % 16 == 0) table[row][rng() % (row + 1)] = std::nan("");
            if (rng() % 32 == 0) table[row][rng() % (row + 1)] = -HUGE_VAL;
        }
        const int32_t precision = 7 + round % 9;
        const int32_t first = static_cast<int32_t>(rng() % 32);
        const int32_t last = first + static_cast<int32_t>(rng() % (32 - first));
        int32_t want[32][32];
        int32_t want_shifts[32];
        for (int32_t row = first; row <= last; ++row)
            lpc_quantize(table[row], row + 1, precision, want[row], &want_shifts[row]);
        int32_t got[32][32];
        int32_t got_shifts[32];
        for (auto& row : got)
            for (int32_t& v : row) v = kMarker;
        for (int32_t& v : got_shifts) v = kMarker;
        lpc_quantize_rows(table, first, last, precision, got, got_shifts);
        for (int32_t row = 0; row < 32; ++row) {
            if (row < first || row > last) {
                ASSERT_EQ(got_shifts[row], kMarker) << "row " << row;
                ASSERT_EQ(got[row][0], kMarker) << "row " << row;
                continue;
            }
            ASSERT_EQ(got_shifts[row], want_shifts[row]) << "round " << round << " row " << row;
            for (int32_t j = 0; j <= row; ++j)
                ASSERT_EQ(got[row][j], want[row][j]) << "round " << round << " row " << row;
            if (row < 31) {
                ASSERT_EQ(got[row][row + 1], kMarker) << "row " << row;
            }
        }
    }
}

TEST(LpcRecursion, FirstOrderProcess) {
    // The autocorrelation of x[i] = 0.9 x[i-1] + noise: the first-order
    // predictor is 0.9 and higher orders add nothing.
    double ac[9];
    for (int l = 0; l <= 8; ++l) ac[l] = 1000.0 * std::pow(0.9, l);
    double coefs[32][32];
    lpc_levinson(ac, 8, coefs);
    EXPECT_NEAR(coefs[0][0], 0.9, 1e-12);
    for (int32_t j = 1; j < 8; ++j) EXPECT_NEAR(coefs[7][j], 0.0, 1e-12) << j;
    EXPECT_NEAR(coefs[7][0], 0.9, 1e-12);

    double k[8];
    lpc_reflection(ac, 8, k);
    EXPECT_NEAR(k[0], -0.9, 1e-12);
    for (int32_t j = 1; j < 8; ++j) EXPECT_NEAR(k[j], 0.0, 1e-12) << j;
}

TEST(LpcRecursion, ReflectionPathAgreesWithLevinson) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int32_t> noise(-300, 300);
    const int32_t n = 1152;
    std::vector<int32_t> x(n);
    for (int32_t i = 0; i < n; ++i) {
        x[i] = static_cast<int32_t>(8000.0 * std::sin(i * 0.05) + 3000.0 * std::sin(i * 0.31)) +
               noise(rng);
    }
    std::vector<double> win(n + 1);
    lpc_window(test::cpu_kernels(), x.data(), n, win.data());
    double ac[33];
    autocorrelation_scalar(win.data(), n, 12, ac);
    double lev[32][32];
    lpc_levinson(ac, 12, lev);
    double k[32];
    lpc_reflection(ac, 12, k);
    for (int32_t order = 1; order <= 12; ++order) {
        double refl[32];
        lpc_coefs_from_reflection(k, order, refl);
        for (int32_t j = 0; j < order; ++j) {
            EXPECT_NEAR(refl[j], lev[order - 1][j], 1e-6) << order << " " << j;
        }
    }
}

struct EstimateCase {
    std::vector<double> k;
    int32_t order;
};

TEST(LpcEstimate, HighestReflectionAboveATenth) {
    const EstimateCase cases[] = {
        {{0.1, -0.1, 0.05, 0.0}, 1},       // none above 0.1 (equal is not above)
        {{0.0, 0.0, 0.0, 0.11}, 4},        // the last one: the maximum order
        {{0.0, 0.0, 0.0, -0.11}, 4},       // magnitude, not sign
        {{0.9, 0.05, -0.3, 0.01}, 3},      // the highest, not the first
        {{0.05, 0.1000001, 0.0, 0.0}, 2},  // just above the double 0.1
        {{0.5}, 1},
    };
    for (const EstimateCase& ec : cases) {
        EXPECT_EQ(lpc_estimate_order(ec.k.data(), static_cast<int32_t>(ec.k.size())), ec.order);
    }
}

std::vector<int32_t> tone(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> noise(-40, 40);
    std::vector<int32_t> x(n);
    for (int32_t i = 0; i < n; ++i) {
        x[i] = static_cast<int32_t>(12000.0 * std::sin(i * 0.021) + 5000.0 * std::sin(i * 0.17)) +
               noise(rng);
    }
    return x;
}

struct Analysis {
    int32_t qcoefs[32][32];
    int32_t qshifts[32];
    int32_t result;
};

Analysis analyze(const std::vector<int32_t>& x, int32_t max_order, int32_t precision,
                 int32_t method, const Kernels& kernels = test::cpu_kernels()) {
    Analysis a;
    for (auto& row : a.qcoefs) {
        for (int32_t& v : row) v = kMarker;
    }
    for (int32_t& v : a.qshifts) v = kMarker;
    std::vector<double> window(x.size() + 1);
    a.result = lpc_analyze(kernels, x.data(), static_cast<int32_t>(x.size()), max_order, precision,
                           method, a.qcoefs, a.qshifts, window.data());
    return a;
}

bool row_untouched(const Analysis& a, int32_t row) {
    for (int32_t v : a.qcoefs[row]) {
        if (v != kMarker) return false;
    }
    return a.qshifts[row] == kMarker;
}

TEST(LpcAnalyze, RowsFilledByOrderMethod) {
    const std::vector<int32_t> x = tone(4608, 1);
    for (int32_t method = 0; method <= 6; ++method) {
        const Analysis a = analyze(x, 12, 12, method);
        int32_t first = 0;
        int32_t last = 11;
        if (method == 0) first = 11;
        if (method == 1) first = last = a.result - 1;
        EXPECT_EQ(a.result, method == 1 ? a.result : 12);
        ASSERT_GE(a.result, 1);
        ASSERT_LE(a.result, 12);
        for (int32_t row = 0; row < 32; ++row) {
            const bool filled = row >= first && row <= last;
            EXPECT_EQ(!row_untouched(a, row), filled) << "method " << method << " row " << row;
            if (!filled) continue;
            EXPECT_GE(a.qshifts[row], 0);
            EXPECT_LE(a.qshifts[row], 15);
            for (int32_t j = 0; j <= row; ++j) {
                EXPECT_GE(a.qcoefs[row][j], 1 - 2047);
                EXPECT_LE(a.qcoefs[row][j], 2047);
            }
            // Only the first row + 1 entries belong to the row.
            for (int32_t j = row + 1; j < 32; ++j) EXPECT_EQ(a.qcoefs[row][j], kMarker);
        }
    }
}

TEST(LpcAnalyze, SearchRowsShareOneRecursion) {
    // The maximum-order row is the same whether one row or all are quantised.
    const std::vector<int32_t> x = tone(2304, 2);
    const Analysis top = analyze(x, 8, 11, 0);
    const Analysis all = analyze(x, 8, 11, 5);
    EXPECT_EQ(top.qshifts[7], all.qshifts[7]);
    for (int32_t j = 0; j < 8; ++j) EXPECT_EQ(top.qcoefs[7][j], all.qcoefs[7][j]);
}

TEST(LpcAnalyze, EstimateFollowsTheSignal) {
    // A pure sine is a second-order process.
    std::vector<int32_t> sine(4608);
    for (int32_t i = 0; i < 4608; ++i) sine[i] = static_cast<int32_t>(20000.0 * std::sin(i * 0.03));
    EXPECT_EQ(analyze(sine, 2, 12, 1).result, 2);
    // White noise has no reflection coefficient near 0.1.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> noise(-20000, 20000);
    std::vector<int32_t> white(4608);
    for (int32_t& v : white) v = noise(rng);
    EXPECT_EQ(analyze(white, 8, 12, 1).result, 1);
}

TEST(LpcAnalyze, ImpulseGivesZeroCoefficients) {
    // One loud sample makes lag 0 dwarf every other lag (each is about the
    // constant 2): every coefficient falls below 2^-15, so the row is all
    // zeros with shift 0 and the residual is the signal itself.
    std::vector<int32_t> x(4608, 0);
    x[2000] = 30000;
    const Analysis a = analyze(x, 8, 12, 0);
    EXPECT_EQ(a.qshifts[7], 0);
    for (int32_t j = 0; j < 8; ++j) EXPECT_EQ(a.qcoefs[7][j], 0);
    std::vector<int32_t> residual(x.size());
    ASSERT_TRUE(compute_lpc_residual(test::cpu_kernels(), residual.data(), x.data(), 4608, 8,
                                     a.qcoefs[7], 0));
    EXPECT_EQ(residual, x);
}

TEST(LpcAnalyze, ScalarAndFastKernelsGiveTheSameCoefficients) {
    // Coefficients must not depend on the machine: every kernel level yields
    // the same rows, for every method and for odd block lengths.
    struct Case {
        int32_t n, max_order, precision, method;
    };
    const Case cases[] = {{4607, 32, 12, 5}, {4608, 8, 12, 1}, {33, 32, 7, 6},
                          {1001, 12, 10, 3}, {5, 4, 7, 5},     {65535, 32, 15, 0}};
    uint32_t seed = 10;
    for (const Case& c : cases) {
        const std::vector<int32_t> x = tone(c.n, seed++);
        const Analysis scalar =
            analyze(x, c.max_order, c.precision, c.method, kernels_at(KERNELS_SCALAR));
        for (const KernelLevel level : test::levels_run_here()) {
            const Analysis fast = analyze(x, c.max_order, c.precision, c.method, kernels_at(level));
            ASSERT_EQ(fast.result, scalar.result) << c.n << " level " << level;
            for (int32_t row = 0; row < 32; ++row) {
                EXPECT_EQ(fast.qshifts[row], scalar.qshifts[row]) << c.n << " row " << row;
                for (int32_t j = 0; j <= row; ++j) {
                    ASSERT_EQ(fast.qcoefs[row][j], scalar.qcoefs[row][j]) << c.n << " row " << row;
                }
            }
        }
    }
}

// The predictor as a decoder computes it.
std::vector<int32_t> decoder_residual(const std::vector<int32_t>& x, int32_t order,
                                      const int32_t* c, int32_t shift) {
    std::vector<int32_t> r(x.begin(), x.begin() + order);
    for (size_t i = order; i < x.size(); ++i) {
        int64_t sum = 0;
        for (int32_t j = 0; j < order; ++j) sum += int64_t{c[j]} * x[i - 1 - j];
        r.push_back(static_cast<int32_t>(x[i] - (sum >> shift)));
    }
    return r;
}

TEST(LpcResidual, EveryOrderMatchesTheDecodersPredictor) {
    const std::vector<int32_t> x = tone(1000, 6);
    std::vector<double> window(x.size() + 1);
    int32_t qcoefs[32][32];
    int32_t qshifts[32];
    lpc_analyze(test::cpu_kernels(), x.data(), 1000, 32, 10, 5, qcoefs, qshifts, window.data());
    for (const KernelLevel level : test::levels_run_here()) {
        const Kernels kernels = kernels_at(level);
        for (int32_t order = 1; order <= 32; ++order) {
            std::vector<int32_t> r(1001, kMarker);
            ASSERT_TRUE(compute_lpc_residual(kernels, r.data(), x.data(), 1000, order,
                                             qcoefs[order - 1], qshifts[order - 1]));
            EXPECT_EQ(r[1000], kMarker);
            r.pop_back();
            ASSERT_EQ(r, decoder_residual(x, order, qcoefs[order - 1], qshifts[order - 1]))
                << "level " << level << " order " << order;
        }
    }
}

TEST(LpcResidual, ShiftRoundsTowardMinusInfinity) {
    // Order 32, every coefficient 1, shift 15: a sum of -32 predicts -1
    // (an arithmetic shift), so a zero sample leaves a residual of 1.
    std::vector<int32_t> x(40, -1);
    x[32] = 0;
    int32_t c[32];
    for (int32_t& v : c) v = 1;
    std::vector<int32_t> r(40);
    ASSERT_TRUE(compute_lpc_residual(test::cpu_kernels(), r.data(), x.data(), 40, 32, c, 15));
    EXPECT_EQ(r[32], 1);
    EXPECT_EQ(r[33], -1 - ((-32 + 1) >> 15));
    for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(r[i], -1);
}

struct FitCase {
    int32_t previous;
    int32_t sample;
    bool fits;
};

TEST(LpcResidual, ReportsResidualsOutside32Bits) {
    // With the coefficient 16383, residual = sample - 16383 * previous.
    const FitCase cases[] = {
        {-131072, 131071, true},   // 2^31 - 1
        {-131072, 131072, false},  // 2^31
        {131072, -131072, true},   // -2^31
        {131072, -131073, false},  // -2^31 - 1
    };
    const int32_t coef[1] = {16383};
    for (const KernelLevel level : test::levels_run_here()) {
        const Kernels kernels = kernels_at(level);
        for (const FitCase& fc : cases) {
            // The pair sits in the middle of a longer block, inside the
            // vector loops.
            std::vector<int32_t> x(67, 0);
            x[40] = fc.previous;
            x[41] = fc.sample;
            std::vector<int32_t> r(67);
            EXPECT_EQ(compute_lpc_residual(kernels, r.data(), x.data(), 67, 1, coef, 0), fc.fits)
                << "level " << level << " sample " << fc.sample;
        }
    }
}

TEST(LpcResidual, FullScaleAlternationOverflowsAHighOrderPredictor) {
    // A 17-bit side channel swinging between its extremes, and an order-32
    // predictor of alternating 15-bit coefficients: every term adds up, and
    // the exact residual is about 2^35.
    const int32_t n = 4608;
    std::vector<int32_t> x(n);
    for (int32_t i = 0; i < n; ++i) x[i] = i % 2 == 0 ? 65535 : -65536;
    int32_t c[32];
    for (int32_t j = 0; j < 32; ++j) c[j] = j % 2 == 0 ? -16384 : 16383;
    std::vector<int32_t> r(n);
    for (const KernelLevel level : test::levels_run_here()) {
        const Kernels kernels = kernels_at(level);
        EXPECT_FALSE(compute_lpc_residual(kernels, r.data(), x.data(), n, 32, c, 0)) << level;
        // A quiet copy of the same signal fits.
        std::vector<int32_t> quiet(n);
        for (int32_t i = 0; i < n; ++i) quiet[i] = x[i] / 256;
        EXPECT_TRUE(compute_lpc_residual(kernels, r.data(), quiet.data(), n, 32, c, 15)) << level;
    }
}

TEST(LpcResidual, RejectsWhatNoSubframeCanHold) {
    const std::vector<int32_t> x = tone(100, 7);
    std::vector<int32_t> r(100);
    const int32_t too_wide[2] = {16384, 0};
    EXPECT_FALSE(
        compute_lpc_residual(test::cpu_kernels(), r.data(), x.data(), 100, 2, too_wide, 0));
    const int32_t fine[2] = {-16384, 16383};
    EXPECT_TRUE(compute_lpc_residual(test::cpu_kernels(), r.data(), x.data(), 100, 2, fine, 15));
}

}  // namespace
}  // namespace tavol
