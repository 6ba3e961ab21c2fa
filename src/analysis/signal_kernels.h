// The hot loops of the stereo choice, the fixed predictors and the Rice
// search. Each has a plain reference loop and a fast version in portable
// C++, built once for the target and, on x86-64, once more for AVX2; the
// an encoder's kernel table (kernels.h) holds one set.
#pragma once

#include <cstdint>

#include "bitstream/cpu.h"

namespace tavol {

// Folded-residual sums of the 2^pmax partitions of residual[order .. n-1]
// into sums[0 .. 2^pmax - 1]; partition 0 leaves out the warm-up samples.
using PartitionSumsFn = void (*)(const int32_t* residual, int32_t n, int32_t order, int32_t pmax,
                                 uint32_t* sums);

// Sums of |a|, |b|, |(a + b) >> 1| and |a - b| over the second-order fixed
// residuals a of `left` and b of `right`, i = 2 to n - 1, into sums[0 .. 3].
using StereoSumsFn = void (*)(const int32_t* left, const int32_t* right, int32_t n, int64_t* sums);

// Warm-up samples and residual of the fixed predictor of order 0 to 4; other
// orders write nothing.
using FixedResidualFn = void (*)(int32_t* residual, const int32_t* samples, int32_t n,
                                 int32_t order);

// Rice parameters and costs of `parts` partitions of `count` values each
// (1 <= count <= 2^20) from their folded sums: params[j] and the sum of the
// costs into *total, both modulo 2^32, each parameter chosen as
// rice_param_estimate chooses it (the k of least (A >> k) + (k + 1) * count,
// rice.cpp). Returns false, with the outputs meaningless, when some sum is so
// close to 2^32 that a cost would wrap; the caller then chooses each
// parameter by that search, term by term.
using LevelCostsFn = bool (*)(const uint32_t* sums, int32_t parts, int32_t count, int32_t* params,
                              uint32_t* total);

// The Rice costs of every partition order pmin to pmax (0 <= pmin <= pmax <=
// 8) of a block of n values, from the 2^pmax sums of the finest order
// (PartitionSumsFn): for each order p, the sum of its partition 0 into
// first[p] and, for its partitions 1 to 2^p - 1 of n >> p values each, their
// parameters into params[p][1 ..] and the sum of their costs into rest[p]
// (0 for p = 0), as LevelCostsFn gives them for the sums of order p, each
// the pairwise sum of the next finer order's. Leaves params[p][0] alone.
// Returns false, with the outputs meaningless, where LevelCostsFn would for
// some order.
using LevelCostsAllFn = bool (*)(const uint32_t* sums, int32_t pmin, int32_t pmax, int32_t n,
                                 int32_t (*params)[256], uint32_t* first, uint32_t* rest);

struct SignalKernels {
    PartitionSumsFn partition_sums;
    StereoSumsFn stereo_sums;
    FixedResidualFn fixed_residual;
    LevelCostsFn level_costs;
    // Null where the search is as fast order by order through level_costs.
    LevelCostsAllFn level_costs_all;
};

// LevelCostsAllFn term by term: the orders' sums merged pair by pair and
// each order through level_costs of the reference level. The twin the tests
// compare with.
bool level_costs_all_reference(const uint32_t* sums, int32_t pmin, int32_t pmax, int32_t n,
                               int32_t (*params)[256], uint32_t* first, uint32_t* rest);

// The kernels of one level, whatever the CPU: for the kernel tables and for
// benchmarks that compare the builds. Only call the levels the CPU runs.
const SignalKernels& signal_kernels_for(KernelLevel level);

#if defined(TAVOL_X86_64)
// The AVX2 and AVX-512 builds, each in its own unit.
extern const SignalKernels kSignalKernelsAvx2;
extern const SignalKernels kSignalKernelsAvx512;
#endif

}  // namespace tavol
