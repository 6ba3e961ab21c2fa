// Rice parameter choice and partition order search, judged from partition
// sums of folded residuals without coding any value.
#include <bit>
#include <cstdint>
#include <cstring>

#include "analysis/analysis.h"
#include "analysis/signal_kernels.h"

namespace tavol {

namespace {

// The choice itself: the k of smallest cost(k) = (A >> k) + (k + 1) * count,
// modulo 2^32, the smaller k on equal costs. Reached only for the sums that
// the shortcut below cannot vouch for.
inline int32_t rice_param_by_scan(uint32_t adjusted, uint32_t count) {
    int32_t best = 0;
    uint32_t best_cost = adjusted + count;
    for (int32_t k = 1; k <= kMaxRiceParam; ++k) {
        const uint32_t cost = (adjusted >> k) + static_cast<uint32_t>(k + 1) * count;
        if (cost < best_cost) {
            best_cost = cost;
            best = k;
        }
    }
    return best;
}

// While no cost wraps, cost(k) - cost(k + 1) = ceil((A >> k) / 2) - count,
// which never grows with k: the costs fall strictly while A >> k > 2 * count
// and never fall again afterwards. The chosen k is therefore the first k with
// A >> k <= 2 * count (at most 14), found from the bit lengths.
inline int32_t rice_param_fast(uint32_t sum, int32_t count) {
    const uint32_t c = static_cast<uint32_t>(count);
    const uint32_t half = static_cast<uint32_t>(count >> 1);
    const uint32_t adjusted = sum - half;
    if (c <= (1u << 20)) {
        // A sum below count / 2 wraps A close to 2^32: every k >= 1 then
        // costs far more than cost(0), which is below count (counts this
        // small keep (k + 1) * count from wrapping it back).
        if (sum < half) return 0;
        if (static_cast<uint64_t>(adjusted) + 15 * static_cast<uint64_t>(c) < (1ull << 32)) {
            const uint64_t twice = 2 * static_cast<uint64_t>(c);
            const int32_t guess = std::bit_width(adjusted) - std::bit_width(twice);
            if (guess >= kMaxRiceParam) return kMaxRiceParam;
            int32_t k = guess > 0 ? guess : 0;
            return k + ((adjusted >> k) > twice ? 1 : 0);
        }
    }
    return rice_param_by_scan(adjusted, c);
}

inline uint32_t rice_cost(uint32_t sum, int32_t count, int32_t k) {
    const uint32_t adjusted = sum - static_cast<uint32_t>(count >> 1);
    return (adjusted >> k) + static_cast<uint32_t>(k + 1) * static_cast<uint32_t>(count);
}

inline int32_t floor_log2(uint32_t v) {
    return v <= 1 ? 0 : std::bit_width(v) - 1;
}

}  // namespace

int32_t rice_param_estimate(uint32_t sum, int32_t count) {
    return rice_param_fast(sum, count);
}

int32_t partition_order_limit(int32_t p, int32_t n, int32_t order) {
    const uint32_t un = static_cast<uint32_t>(n);
    const int32_t trailing = floor_log2(un ^ (un - 1));
    if (trailing < p) p = trailing;
    if (order > 0) {
        const int32_t q = floor_log2(static_cast<uint32_t>(n / order));
        if (q < p) p = q;
    }
    return p;
}

uint32_t rice_partition_search(const Kernels& kernels, RiceParams* rice, int32_t pmin, int32_t pmax,
                               const int32_t* residual, int32_t n, int32_t order) {
    if (rice->extended)
        return rice_partition_search_extended(kernels, rice, pmin, pmax, residual, n, order);
    if (pmin > pmax) return kUnfitSize;

    // sums[p] holds the 2^p partition sums of order p: level pmax from the
    // residual, the coarser levels by pairwise merging.
    uint32_t sums[kMaxPartitionOrder + 1][1 << kMaxPartitionOrder];
    kernels.signal.partition_sums(residual, n, order, pmax, sums[pmax]);
    int32_t params[kMaxPartitionOrder + 1][1 << kMaxPartitionOrder];
    // Each order's partition 0 (which leaves out the warm-up samples) and
    // the costs of the others.
    uint32_t first[kMaxPartitionOrder + 1];
    uint32_t rest[kMaxPartitionOrder + 1];
    const LevelCostsAllFn all_levels = kernels.signal.level_costs_all;
    if (all_levels == nullptr || !all_levels(sums[pmax], pmin, pmax, n, params, first, rest)) {
        for (int32_t p = pmax - 1; p >= pmin; --p) {
            for (int32_t j = 0; j < (1 << p); ++j) {
                sums[p][j] = sums[p + 1][2 * j] + sums[p + 1][2 * j + 1];
            }
        }
        const LevelCostsFn level_costs = kernels.signal.level_costs;
        for (int32_t p = pmin; p <= pmax; ++p) {
            const int32_t len = n >> p;
            const int32_t parts = 1 << p;
            first[p] = sums[p][0];
            // Every partition after the first has the same count.
            rest[p] = 0;
            if (parts > 1 && !(len <= (1 << 20) &&
                               level_costs(sums[p] + 1, parts - 1, len, params[p] + 1, &rest[p]))) {
                rest[p] = 0;
                for (int32_t j = 1; j < parts; ++j) {
                    const int32_t k = rice_param_fast(sums[p][j], len);
                    params[p][j] = k;
                    rest[p] += rice_cost(sums[p][j], len, k);
                }
            }
        }
    }

    uint32_t best_total = 0;
    int32_t best_order = -1;
    for (int32_t p = pmin; p <= pmax; ++p) {
        const int32_t count0 = (n >> p) - order;
        const int32_t k0 = rice_param_fast(first[p], count0);
        params[p][0] = k0;
        const uint32_t total =
            (static_cast<uint32_t>(4) << p) + rice_cost(first[p], count0, k0) + rest[p];
        // Equal totals go to the finer partitioning.
        if (best_order < 0 || total <= best_total) {
            best_total = total;
            best_order = p;
        }
    }

    rice->partition_order = best_order;
    std::memcpy(rice->rice_params, params[best_order],
                sizeof(int32_t) * (static_cast<size_t>(1) << best_order));
    return best_total;
}

uint32_t fixed_subframe_bits(const Kernels& kernels, RiceParams* rice, int32_t pmin, int32_t pmax,
                             const int32_t* residual, int32_t n, int32_t order,
                             int32_t sample_bits) {
    const uint32_t bits =
        rice_partition_search(kernels, rice, partition_order_limit(pmin, n, order),
                              partition_order_limit(pmax, n, order), residual, n, order);
    return bits + static_cast<uint32_t>(order) * static_cast<uint32_t>(sample_bits) + 6;
}

uint32_t lpc_subframe_bits(const Kernels& kernels, RiceParams* rice, int32_t pmin, int32_t pmax,
                           const int32_t* residual, int32_t n, int32_t order, int32_t sample_bits,
                           int32_t precision) {
    const uint32_t bits =
        rice_partition_search(kernels, rice, partition_order_limit(pmin, n, order),
                              partition_order_limit(pmax, n, order), residual, n, order);
    return bits + static_cast<uint32_t>(order) * static_cast<uint32_t>(sample_bits + precision) +
           15;
}

}  // namespace tavol
