// Every level of the signal kernels, the references included, against plain
// loops written here, on random input of odd sizes, bit for bit.
#include "analysis/signal_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

std::vector<KernelLevel> levels_here() {
    std::vector<KernelLevel> levels;
    for (int level = KERNELS_SCALAR; level <= kernel_level_detected(); ++level)
        levels.push_back(static_cast<KernelLevel>(level));
    return levels;
}

std::vector<int32_t> random_signal(std::mt19937& rng, int32_t n, int32_t bits) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    const int32_t hi = static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
    std::uniform_int_distribution<int32_t> d(-hi - 1, hi);
    for (int32_t& x : v) x = d(rng);
    return v;
}

TEST(SignalKernels, PartitionSumsAgree) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t pmax = trial % 9;
        const int32_t s = std::uniform_int_distribution<int32_t>(1, 90)(rng);
        const int32_t n = s << pmax;
        const int32_t order = std::uniform_int_distribution<int32_t>(0, s < 32 ? s : 32)(rng);
        // Up to full 32-bit residuals, so that sums wrap.
        const auto residual = random_signal(rng, n, trial % 3 == 0 ? 32 : 20);
        std::vector<uint32_t> want(1u << pmax);
        for (int32_t j = 0; j < (1 << pmax); ++j) {
            for (int32_t i = j == 0 ? order : j * s; i < (j + 1) * s; ++i) {
                want[j] += fold_residual(residual[i]);
            }
        }
        for (const KernelLevel level : levels_here()) {
            std::vector<uint32_t> got(257, 0xDEADBEEFu);
            signal_kernels_for(level).partition_sums(residual.data(), n, order, pmax, got.data());
            ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + (1 << pmax)), want)
                << "level " << level << " n " << n << " order " << order;
            ASSERT_EQ(got[1u << pmax], 0xDEADBEEFu);
        }
    }
}

TEST(SignalKernels, StereoSumsAgree) {
    std::mt19937 rng(22);
    // The 32-bit sums run in chunks sized from the samples' width: random
    // and alternating extremes at each width, up to and past the widest
    // that chunking takes (21 bits, |x| <= 2^20).
    struct Case {
        int32_t n, bits;
        bool extremes;
    };
    std::vector<Case> cases;
    for (int32_t n : {0, 1, 2, 3, 33, 34, 35, 36, 37, 100, 4607, 4608, 65535}) {
        cases.push_back({n, 16, false});
    }
    for (int32_t bits : {1, 2, 16, 17, 20, 21, 22, 26}) {
        cases.push_back({65535, bits, false});
        cases.push_back({65535, bits, true});
    }
    for (const Case& c : cases) {
        const int32_t n = c.n;
        auto l = random_signal(rng, n, c.bits);
        auto r = random_signal(rng, n, c.bits);
        if (c.extremes) {
            // The largest |a - b| there is: opposite alternations at 2^(bits-1).
            const int32_t top = static_cast<int32_t>(int64_t{1} << (c.bits - 1));
            for (int32_t i = 0; i < n; ++i) {
                l[i] = i % 2 ? top - 1 : -top;
                r[i] = i % 2 ? -top : top - 1;
            }
        }
        int64_t want[4] = {};
        for (int32_t i = 2; i < n; ++i) {
            const int32_t a = l[i] - 2 * l[i - 1] + l[i - 2];
            const int32_t b = r[i] - 2 * r[i - 1] + r[i - 2];
            want[0] += std::llabs(a);
            want[1] += std::llabs(b);
            want[2] += std::llabs((a + b) >> 1);
            want[3] += std::llabs(a - b);
        }
        for (const KernelLevel level : levels_here()) {
            int64_t got[5] = {-7, -7, -7, -7, -7};
            signal_kernels_for(level).stereo_sums(l.data(), r.data(), n, got);
            for (int m = 0; m < 4; ++m) {
                ASSERT_EQ(got[m], want[m]) << "n " << n << " bits " << c.bits << " sum " << m;
            }
            ASSERT_EQ(got[4], -7);
        }
    }
}

TEST(SignalKernels, FixedResidualsAgree) {
    std::mt19937 rng(23);
    for (int32_t n : {5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 192, 4607, 4608, 65535}) {
        const auto x = random_signal(rng, n, 17);
        for (int32_t order = 0; order <= 4; ++order) {
            std::vector<int32_t> want(x.size());
            for (int32_t i = 0; i < n; ++i) {
                if (i < order) {
                    want[i] = x[i];
                    continue;
                }
                static constexpr int32_t kTaps[5][5] = {
                    {1}, {1, -1}, {1, -2, 1}, {1, -3, 3, -1}, {1, -4, 6, -4, 1}};
                for (int32_t t = 0; t <= order; ++t) want[i] += kTaps[order][t] * x[i - t];
            }
            for (const KernelLevel level : levels_here()) {
                std::vector<int32_t> got(x.size() + 1, 0x5A5A5A5A);
                signal_kernels_for(level).fixed_residual(got.data(), x.data(), n, order);
                ASSERT_EQ(std::vector<int32_t>(got.begin(), got.begin() + n), want)
                    << "level " << level << " n " << n << " order " << order;
                ASSERT_EQ(got[n], 0x5A5A5A5A);
            }
        }
    }
}

TEST(SignalKernels, LevelCostsFollowTheParameterRule) {
    std::mt19937 rng(25);
    for (int trial = 0; trial < 3000; ++trial) {
        const int32_t parts = std::uniform_int_distribution<int32_t>(0, 40)(rng);
        const int32_t count =
            trial % 5 == 0 ? (1 << 20) : std::uniform_int_distribution<int32_t>(1, 70000)(rng);
        std::vector<uint32_t> sums(static_cast<size_t>(parts));
        for (uint32_t& v : sums) {
            switch (rng() % 64) {
                case 0:  // so close to 2^32 that a cost wraps
                    v = 0xFFFFFFFFu - rng() % 1000;
                    break;
                case 1:
                case 2:  // at count / 2 or just below: A wraps
                    v = static_cast<uint32_t>(count >> 1) - rng() % 3;
                    break;
                case 3:
                case 4:
                    v = static_cast<uint32_t>(count) * (rng() % 8);
                    break;
                default:
                    v = rng() % 2 ? static_cast<uint32_t>(count) * (rng() % 300)
                                  : static_cast<uint32_t>(rng()) >> (rng() % 32);
                    break;
            }
        }
        // Exact arithmetic decides whether some cost could wrap.
        bool fits = true;
        uint32_t want_total = 0;
        std::vector<int32_t> want(sums.size());
        for (size_t j = 0; j < sums.size(); ++j) {
            const uint32_t half = static_cast<uint32_t>(count >> 1);
            if (sums[j] >= half &&
                uint64_t{sums[j] - half} + 15 * uint64_t{uint32_t(count)} >= (1ull << 32))
                fits = false;
            want[j] = rice_param_estimate(sums[j], count);
            want_total += ((sums[j] - half) >> want[j]) +
                          static_cast<uint32_t>(want[j] + 1) * static_cast<uint32_t>(count);
        }
        for (const KernelLevel level : levels_here()) {
            std::vector<int32_t> got(sums.size() + 1, -5);
            uint32_t total = 0xDEADBEEFu;
            const bool ok = signal_kernels_for(level).level_costs(sums.data(), parts, count,
                                                                  got.data(), &total);
            ASSERT_EQ(ok, fits) << "level " << level;
            if (!ok) continue;
            ASSERT_EQ(std::vector<int32_t>(got.begin(), got.begin() + parts), want)
                << "level " << level;
            ASSERT_EQ(got[parts], -5);
            ASSERT_EQ(total, want_total) << "level " << level;
        }
    }
}

// A parameter read from a bit length is off by one wherever that length is
// misjudged: sums whose A lies at and around every power of two, and with
// all of its top 25 bits set (where a conversion to float rounds up), for
// counts small and large; every kernel against the parameter rule.
TEST(SignalKernels, LevelCostsAtEveryBitLength) {
    for (const int32_t count : {1, 2, 3, 18, 144, 4608, 1 << 20}) {
        const uint32_t half = static_cast<uint32_t>(count >> 1);
        std::vector<uint32_t> sums;
        for (int32_t m = 0; m < 32; ++m) {
            const uint32_t power = 1u << m;
            for (const uint32_t a :
                 {power - 1, power, power + 1, power | (power - 1), power | ((power - 1) & ~0x7Fu),
                  power | ((power - 1) & ~0xFFu)})
                sums.push_back(a + half);
        }
        std::vector<int32_t> want(sums.size());
        for (size_t j = 0; j < sums.size(); ++j) want[j] = rice_param_estimate(sums[j], count);
        // Runs of every length, so that each lane meets each sum; the sums
        // whose costs could wrap are left out, as the kernels refuse them.
        std::vector<uint32_t> fit;
        std::vector<int32_t> fit_want;
        for (size_t j = 0; j < sums.size(); ++j) {
            if (sums[j] >= half &&
                uint64_t{sums[j] - half} + 15 * uint64_t{uint32_t(count)} >= (1ull << 32))
                continue;
            fit.push_back(sums[j]);
            fit_want.push_back(want[j]);
        }
        for (const KernelLevel level : levels_here()) {
            for (size_t start = 0; start < 17 && start < fit.size(); ++start) {
                const int32_t parts = static_cast<int32_t>(fit.size() - start);
                std::vector<int32_t> got(fit.size() - start + 1, -5);
                uint32_t total = 0;
                ASSERT_TRUE(signal_kernels_for(level).level_costs(fit.data() + start, parts, count,
                                                                  got.data(), &total));
                ASSERT_EQ(std::vector<int32_t>(got.begin(), got.end() - 1),
                          std::vector<int32_t>(fit_want.begin() + start, fit_want.end()))
                    << "level " << level << " count " << count;
                ASSERT_EQ(got.back(), -5);
            }
        }
    }
}

// Block sizes whose partitions are of odd and even lengths, the orders'
// ranges the levels use and narrower ones, and residuals from tiny to wide
// enough that some costs of the coarse orders would wrap.
TEST(SignalKernels, EveryLevelsSearchKeepsTheReferencesResults) {
    struct Case {
        int32_t n, order, pmin, pmax, bits;
    };
    const Case cases[] = {{4608, 3, 0, 8, 18}, {4608, 12, 0, 8, 12}, {4608, 32, 2, 6, 16},
                          {4096, 1, 0, 8, 3},  {1152, 2, 3, 3, 20},  {8192, 8, 0, 8, 1},
                          {4608, 0, 0, 0, 16}, {65280, 4, 0, 8, 30}, {768, 5, 1, 8, 9}};
    std::mt19937 rng(24);
    for (const Case& c : cases) {
        const auto residual = random_signal(rng, c.n, c.bits);
        const int32_t pmax = partition_order_limit(c.pmax, c.n, c.order);
        const int32_t pmin = partition_order_limit(c.pmin, c.n, c.order);
        RiceParams plain{};
        const uint32_t bits_plain = rice_partition_search(kernels_at(KERNELS_SCALAR), &plain, pmin,
                                                          pmax, residual.data(), c.n, c.order);
        for (const KernelLevel level : levels_here()) {
            RiceParams best{};
            const uint32_t bits_best = rice_partition_search(kernels_at(level), &best, pmin, pmax,
                                                             residual.data(), c.n, c.order);
            EXPECT_EQ(bits_best, bits_plain) << "level " << level << " n " << c.n;
            ASSERT_EQ(best.partition_order, plain.partition_order) << "level " << level;
            for (int32_t j = 0; j < (1 << best.partition_order); ++j)
                EXPECT_EQ(best.rice_params[j], plain.rice_params[j]) << "partition " << j;
        }
    }
}

// Every order's costs at once against the reference, on sums from zero to
// close to 2^32 (where the refusal must agree), for each range of orders
// and counts of one to thousands; the parameters of partition 0 and those
// past each order's partitions are left alone.
TEST(SignalKernels, AllLevelCostsAgreeWithTheReference) {
    std::mt19937 rng(7);
    for (const KernelLevel level : levels_here()) {
        const LevelCostsAllFn all = signal_kernels_for(level).level_costs_all;
        if (all == nullptr) continue;
        for (int trial = 0; trial < 400; ++trial) {
            const int32_t pmax = trial % 9;
            const int32_t pmin = static_cast<int32_t>(rng() % static_cast<uint32_t>(pmax + 1));
            const int32_t n = (1 << pmax) * static_cast<int32_t>(1 + rng() % 40);
            // Sums of up to `width` bits, the widest near the wrap limit
            // once merged up to order 0.
            const int32_t width = 1 + static_cast<int32_t>(rng() % 32);
            std::vector<uint32_t> sums(static_cast<size_t>(1) << pmax);
            for (uint32_t& x : sums)
                x = width == 32 ? static_cast<uint32_t>(rng()) >> pmax
                                : static_cast<uint32_t>(rng()) >> (32 - width);
            int32_t want_params[9][256];
            int32_t got_params[9][256];
            for (auto& row : want_params)
                for (int32_t& x : row) x = -7;
            for (auto& row : got_params)
                for (int32_t& x : row) x = -7;
            uint32_t want_first[9] = {}, want_rest[9] = {}, got_first[9] = {}, got_rest[9] = {};
            const bool want = level_costs_all_reference(sums.data(), pmin, pmax, n, want_params,
                                                        want_first, want_rest);
            const bool got = all(sums.data(), pmin, pmax, n, got_params, got_first, got_rest);
            ASSERT_EQ(got, want) << "level " << level << " trial " << trial;
            if (!want) continue;
            for (int32_t p = pmin; p <= pmax; ++p) {
                ASSERT_EQ(got_first[p], want_first[p]) << "order " << p << " trial " << trial;
                ASSERT_EQ(got_rest[p], want_rest[p]) << "order " << p << " trial " << trial;
                for (int32_t j = 0; j < 256; ++j)
                    ASSERT_EQ(got_params[p][j], want_params[p][j])
                        << "order " << p << " partition " << j << " trial " << trial;
                ASSERT_EQ(got_params[p][0], -7);
            }
        }
    }
}

}  // namespace
}  // namespace tavol
