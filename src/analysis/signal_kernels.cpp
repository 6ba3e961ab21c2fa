// The reference loops and the portable build of the signal kernels, and the
// choice of the set in use.
#include "analysis/signal_kernels.h"

#include "analysis/analysis.h"

#define TAVOL_SIGNAL_TARGET
// The AVX2 and AVX-512 units include the same body under their own two macros; a separate
// namespace for each build keeps the equally named functions apart.
#define TAVOL_SIGNAL_NAMESPACE signal_portable
#include "analysis/signal_kernels_body.h"

namespace tavol {
namespace {

// ---- the references: each computation written out once, term by term ----

void partition_sums_reference(const int32_t* residual, int32_t n, int32_t order, int32_t pmax,
                              uint32_t* sums) {
    // Rounds down, so values past s << pmax are left out; partition_order_limit keeps the order
    // low enough that 2^pmax divides n.
    const int32_t s = n >> pmax;
    for (int32_t j = 0; j < (1 << pmax); ++j) {
        uint32_t sum = 0;
        for (int32_t i = j == 0 ? order : j * s; i < (j + 1) * s; ++i)
            sum += fold_residual(residual[i]);
        sums[j] = sum;
    }
}

int64_t magnitude(int32_t v) {
    // Widened before the negation, since -INT32_MIN does not fit 32 bits.
    return v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

void stereo_sums_reference(const int32_t* left, const int32_t* right, int32_t n, int64_t* sums) {
    int64_t total[4] = {0, 0, 0, 0};
    for (int32_t i = 2; i < n; ++i) {
        // Evaluated in 32 bits: a can reach four times the sample peak and a - b eight times, so
        // samples must stay below 2^28 in magnitude.
        const int32_t a = left[i] - 2 * left[i - 1] + left[i - 2];
        const int32_t b = right[i] - 2 * right[i - 1] + right[i - 2];
        total[0] += magnitude(a);
        total[1] += magnitude(b);
        // The shift rounds toward minus infinity: a + b = -3 gives -2 and adds 2, where a division
        // would add 1.
        total[2] += magnitude((a + b) >> 1);
        total[3] += magnitude(a - b);
    }
    for (int m = 0; m < 4; ++m) sums[m] = total[m];
}

void fixed_residual_reference(int32_t* residual, const int32_t* samples, int32_t n, int32_t order) {
    // The binomial taps of the fixed predictors, newest sample first.
    static constexpr int32_t kTaps[5][5] = {
        {1}, {1, -1}, {1, -2, 1}, {1, -3, 3, -1}, {1, -4, 6, -4, 1}};
    if (order < 0 || order > 4) return;
    for (int32_t i = 0; i < order && i < n; ++i) residual[i] = samples[i];
    for (int32_t i = order; i < n; ++i) {
        int32_t r = 0;
        // Order 2 on samples 1, 4, 9 gives 9 - 2 * 4 + 1 = 2. Earlier samples are read again here,
        // so residual must not overlap samples.
        for (int32_t t = 0; t <= order; ++t) r += kTaps[order][t] * samples[i - t];
        residual[i] = r;
    }
}

bool level_costs_reference(const uint32_t* sums, int32_t parts, int32_t count, int32_t* params,
                           uint32_t* total) {
    const uint32_t c = static_cast<uint32_t>(count);
    const uint32_t half = c >> 1;
    uint32_t sum_of_costs = 0;
    for (int32_t j = 0; j < parts; ++j) {
        // The largest cost, at parameter 0, is A + count: with A + 15 * count
        // short of 2^32 no cost wraps.
        const uint32_t a = sums[j] - half;
        // A sum below half wraps a on purpose and is let through: sum 3 with count 16 gives a = -5
        // modulo 2^32, k = 0, and the cost wraps back to 11.
        if (sums[j] >= half && uint64_t{a} + 15 * uint64_t{c} >= (uint64_t{1} << 32)) return false;
        // Sum 1000 with count 16: a = 992, and k = 5 is the first with a >> k <= 32, costing 31 +
        // 6 * 16 = 127.
        const int32_t k = rice_param_estimate(sums[j], count);
        params[j] = k;
        sum_of_costs += (a >> k) + static_cast<uint32_t>(k + 1) * c;
    }
    *total = sum_of_costs;
    return true;
}

}  // namespace

bool level_costs_all_reference(const uint32_t* sums, int32_t pmin, int32_t pmax, int32_t n,
                               int32_t (*params)[256], uint32_t* first, uint32_t* rest) {
    // Orders alternate between the two rows by parity, so merging never overwrites the sums being
    // read.
    uint32_t merged[2][256];
    for (int32_t j = 0; j < (1 << pmax); ++j) merged[pmax & 1][j] = sums[j];
    for (int32_t p = pmax; p >= pmin; --p) {
        const uint32_t* const here = merged[p & 1];
        first[p] = here[0];
        rest[p] = 0;
        // Partition 0 is skipped because its count is shorter by the predictor order, which is not
        // passed in; rice_partition_search prices it from first[p].
        if (p > 0 &&
            !level_costs_reference(here + 1, (1 << p) - 1, n >> p, params[p] + 1, &rest[p]))
            return false;
        if (p > pmin)
            for (int32_t j = 0; j < (1 << (p - 1)); ++j)
                merged[(p - 1) & 1][j] = here[2 * j] + here[2 * j + 1];
    }
    return true;
}

namespace {

// Constants, so that nothing is written after start-up and every thread
// reads the same tables.
constexpr SignalKernels kScalar = {partition_sums_reference, stereo_sums_reference,
                                   fixed_residual_reference, level_costs_reference, nullptr};
constexpr SignalKernels kPortable = {signal_portable::partition_sums, signal_portable::stereo_sums,
                                     signal_portable::fixed_residual,
                                     signal_portable::level_costs_plain, nullptr};

}  // namespace

const SignalKernels& signal_kernels_for(KernelLevel level) {
#if defined(TAVOL_X86_64)
    // Highest level first, as a level that passes this test would pass the lower ones too.
    if (level >= KERNELS_AVX512) return kSignalKernelsAvx512;
    if (level >= KERNELS_AVX2) return kSignalKernelsAvx2;
#endif
    return level >= KERNELS_PORTABLE ? kPortable : kScalar;
}

}  // namespace tavol
