// Rice parameter rule, partition limits and the partition order search.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

// The rule written out plainly: fifteen costs modulo 2^32, the smaller k on
// equal costs.
int32_t reference_param(uint32_t sum, int32_t count) {
    // The halving is done modulo 2^32, so a sum below count / 2 wraps. With sum 0 and count 100, a
    // is 2^32 - 50; cost(0) wraps round to 50 while cost(1) stays near 2^31, so k = 0 wins.
    const uint32_t a = sum - static_cast<uint32_t>(count >> 1);
    int32_t best = 0;
    uint32_t best_cost = 0;
    for (int32_t k = 0; k <= 14; ++k) {
        // Both factors are unsigned because counts run up to 2^31 - 1 in the random test: 15 times
        // that would overflow a signed product, while here it wraps as the rule requires.
        const uint32_t cost =
            (a >> k) + static_cast<uint32_t>(k + 1) * static_cast<uint32_t>(count);
        if (k == 0 || cost < best_cost) {
            best_cost = cost;
            best = k;
        }
    }
    return best;
}

uint32_t reference_cost(uint32_t sum, int32_t count, int32_t k) {
    // The same formula as in reference_param, for one given k. An empty partition (sum 0, count 0,
    // k 0) costs 0.
    const uint32_t a = sum - static_cast<uint32_t>(count >> 1);
    return (a >> k) + static_cast<uint32_t>(k + 1) * static_cast<uint32_t>(count);
}

// Non-negative v maps to 2v and negative v to -2v - 1, so small magnitudes of either sign stay
// small. The two extremes land on the top two 32-bit values, which shows that nothing is lost or
// clamped.
TEST(FoldResidual, MapsSignedToUnsigned) {
    EXPECT_EQ(fold_residual(0), 0u);
    EXPECT_EQ(fold_residual(1), 2u);
    EXPECT_EQ(fold_residual(-1), 1u);
    EXPECT_EQ(fold_residual(-2), 3u);
    EXPECT_EQ(fold_residual(INT32_MAX), 0xFFFFFFFEu);
    EXPECT_EQ(fold_residual(INT32_MIN), 0xFFFFFFFFu);
}

TEST(RiceParamEstimate, TableOfCases) {
    struct Case {
        uint32_t sum;
        int32_t count;
        int32_t k;
    };
    const Case cases[] = {
        {100000, 100, 9},  // folded values all 1000
        {0, 100, 0},       // silence: the halving wraps, k = 0
        {0, 0, 0},         // an empty partition
        {0, 1, 0},
        {1, 1, 0},
        // A = 3, c = 1: cost(0) = 4, cost(1) = 3, cost(2) = 3: tie keeps 1.
        {3, 1, 1},
        // A = 2, c = 1: cost(0) = 3 = cost(1): tie keeps 0.
        {2, 1, 0},
        {0xFFFFFFFFu, 1, 0},     // cost(0) wraps to 0
        {0xFFFFFFFFu, 4608, 0},  // cost(0) wraps to 2303, below every other
        {1u << 31, 16, 14},
    };
    // The reference is held to the same hand-worked table, since the later tests rely on it as
    // their yardstick.
    for (const Case& c : cases) {
        EXPECT_EQ(rice_param_estimate(c.sum, c.count), c.k) << c.sum << " / " << c.count;
        EXPECT_EQ(reference_param(c.sum, c.count), c.k) << c.sum << " / " << c.count;
    }
    // A = 100000 - 50 = 99950; 99950 >> 9 = 195, plus 10 * 100 gives 1195. The neighbours are
    // dearer: k = 8 costs 390 + 900 = 1290 and k = 10 costs 97 + 1100 = 1197.
    EXPECT_EQ(reference_cost(100000, 100, 9), 1195u);
}

TEST(RiceParamEstimate, MatchesTheRuleOnRandomPairs) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 2000000; ++i) {
        const uint64_t bits = rng();
        int32_t count;
        // The low two bits pick the size class and the rest give the value, so small counts come
        // up as often as ones near 2^31.
        switch (bits & 3) {
            case 0:
                count = static_cast<int32_t>((bits >> 2) % 64);
                break;
            case 1:
                count = static_cast<int32_t>((bits >> 2) % 65536);
                break;
            case 2:
                count = static_cast<int32_t>((bits >> 2) % (1u << 21));
                break;
            default:
                count = static_cast<int32_t>((bits >> 2) & 0x7FFFFFFF);
                break;
        }
        const uint64_t r = rng();
        uint32_t sum;
        switch (r & 3) {
            // Sums near count times a typical folded value, and wrapped ones.
            case 0:
                sum = static_cast<uint32_t>(count) * static_cast<uint32_t>((r >> 2) % 70000);
                break;
            case 1:
                sum = static_cast<uint32_t>(r >> 32);
                break;
            case 2:
                // Makes A equal to 0, -1, -2 or -3 modulo 2^32, the edge where the halving starts
                // to wrap.
                sum = static_cast<uint32_t>(count >> 1) - static_cast<uint32_t>((r >> 2) % 4);
                break;
            default:
                // A 24-bit value shifted right by 0 to 23 spreads the sums over all magnitudes
                // instead of crowding them near the top.
                sum = static_cast<uint32_t>(r >> 40) >> ((r >> 2) % 24);
                break;
        }
        ASSERT_EQ(rice_param_estimate(sum, count), reference_param(sum, count))
            << "sum " << sum << " count " << count;
    }
}

TEST(RiceParamEstimate, MatchesTheRuleAtEveryBoundary) {
    // Sums on and beside every point where the best k changes.
    for (int32_t count : {1, 2, 3, 7, 100, 4607, 4608, 65535}) {
        for (int32_t k = 0; k <= 15; ++k) {
            // With q = A >> k, going to k + 1 saves q - (q >> 1) and costs count more, so it wins
            // exactly from q = 2 * count + 1. For count 100 and k = 8 that is A = 201 << 8 =
            // 51456: cost(8) = 201 + 900 = 1101, cost(9) = 100 + 1000 = 1100. At k = 14 and 15 the
            // result must stay at 14.
            const uint64_t base = (2 * static_cast<uint64_t>(count) + 1) << k;
            for (int64_t d = -3; d <= 3; ++d) {
                const uint64_t a = base + static_cast<uint64_t>(d);
                // Adds back the half count that the rule subtracts, so that A lands on the chosen
                // point even when the sum itself wraps.
                const uint32_t sum = static_cast<uint32_t>(a + static_cast<uint64_t>(count >> 1));
                ASSERT_EQ(rice_param_estimate(sum, count), reference_param(sum, count))
                    << "sum " << sum << " count " << count;
            }
        }
    }
}

TEST(PartitionOrderLimit, TableOfCases) {
    struct Case {
        int32_t p, n, order, limit;
    };
    // Each expected limit is the smallest of p, the number of times 2 divides n, and, for a
    // nonzero order, the whole part of log2(n / order). For 4608 and order 32 these are 8, 9 and
    // 7, hence 7.
    const Case cases[] = {
        {8, 4608, 2, 8},                     // 4608 = 9 * 2^9
        {8, 4608, 32, 7},                    // 4608 / 32 = 144
        {8, 4607, 0, 0},                     // odd n
        {8, 4607, 4, 0},  {8, 192, 3, 6},    // 192 / 3 = 64, 192 = 3 * 2^6
        {8, 192, 0, 6},   {3, 192, 3, 3},    // already below both limits
        {8, 4096, 0, 8},  {8, 4096, 32, 7},  // 4096 / 32 = 128
        {8, 33, 32, 0},                      // n / order = 1
        {8, 64, 33, 0},                      // n / order = 1
        {0, 4608, 32, 0}, {8, 65535, 1, 0}, {8, 65534, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(partition_order_limit(c.p, c.n, c.order), c.limit)
            << "p " << c.p << " n " << c.n << " order " << c.order;
    }
}

// The search written out plainly from the rule: every order summed directly.
uint32_t reference_search(RiceParams* rice, int32_t pmin, int32_t pmax, const int32_t* residual,
                          int32_t n, int32_t order) {
    // With pmin above pmax the loop never runs: this value is returned and the record is left
    // untouched.
    uint32_t best = 0xFFFFFFFFu;
    bool first = true;
    for (int32_t p = pmin; p <= pmax; ++p) {
        RiceParams cand{};
        cand.partition_order = p;
        // Exact only when 2^p divides n; otherwise the last residuals would be left out of the
        // total. The caller keeps to this by taking pmax from partition_order_limit.
        const int32_t s = n >> p;
        uint32_t total = 0;
        for (int32_t j = 0; j < (1 << p); ++j) {
            // The first `order` entries are warm-up and are not priced, so partition 0 is shorter
            // than the others and may be empty.
            const int32_t begin = j == 0 ? order : j * s;
            uint32_t sum = 0;
            for (int32_t i = begin; i < (j + 1) * s; ++i) sum += fold_residual(residual[i]);
            const int32_t count = (j + 1) * s - begin;
            const int32_t k = reference_param(sum, count);
            cand.rice_params[j] = k;
            total += reference_cost(sum, count, k);
        }
        // Four bits of parameter for each of the 2^p partitions: 1024 bits at p = 8.
        total += 4u << p;
        // Orders rise through the loop, so accepting equality gives ties to the higher order, the
        // opposite of the tie rule for k.
        if (first || total <= best) {
            best = total;
            rice->partition_order = p;
            for (int32_t j = 0; j < (1 << p); ++j) rice->rice_params[j] = cand.rice_params[j];
            first = false;
        }
    }
    return best;
}

TEST(RicePartitionSearch, MatchesThePlainSearchOnRandomResiduals) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t n = std::uniform_int_distribution<int32_t>(5, 9000)(rng);
        const int32_t order = std::uniform_int_distribution<int32_t>(0, 4)(rng) +
                              (trial % 2 ? std::uniform_int_distribution<int32_t>(0, 28)(rng) : 0);
        // n can be as small as 5 while order reaches 32 on odd trials; such pairs leave no
        // residual to price.
        if (order >= n) continue;
        const int32_t amplitude = 1 << std::uniform_int_distribution<int32_t>(0, 20)(rng);
        std::vector<int32_t> residual(n);
        // Loud and quiet stretches, so that partitions pay off.
        for (int32_t i = 0; i < n; ++i) {
            const int32_t a = (i / 300) % 3 == 0 ? amplitude : 1 + amplitude / 64;
            residual[i] = std::uniform_int_distribution<int32_t>(-a, a)(rng);
        }
        const int32_t pmax = partition_order_limit(8, n, order);
        const int32_t pmin = std::uniform_int_distribution<int32_t>(0, pmax)(rng);
        RiceParams got{}, want{};
        const uint32_t bits =
            rice_partition_search(test::cpu_kernels(), &got, pmin, pmax, residual.data(), n, order);
        const uint32_t ref = reference_search(&want, pmin, pmax, residual.data(), n, order);
        ASSERT_EQ(bits, ref) << "n " << n << " order " << order;
        ASSERT_EQ(got.partition_order, want.partition_order);
        // Only the first 2^partition_order parameters carry meaning, so the rest of the array is
        // not compared.
        for (int32_t j = 0; j < (1 << want.partition_order); ++j) {
            ASSERT_EQ(got.rice_params[j], want.rice_params[j]) << "partition " << j;
        }
    }
}

TEST(RicePartitionSearch, EmptyFirstPartitionCostsOnlyItsParameterField) {
    // n = 64, order 32, p = 1: partition 0 holds no residual at all.
    std::vector<int32_t> residual(64, 0);
    // Were these priced, partition 0 would get a large parameter and the total would rise well
    // above 24.
    for (int32_t i = 0; i < 32; ++i) residual[i] = 12345;  // warm-up, not priced
    RiceParams rice{};
    const uint32_t bits =
        rice_partition_search(test::cpu_kernels(), &rice, 1, 1, residual.data(), 64, 32);
    EXPECT_EQ(rice.partition_order, 1);
    EXPECT_EQ(rice.rice_params[0], 0);
    EXPECT_EQ(rice.rice_params[1], 0);
    // Partition 1: 32 zeros cost 16 bits; two 4-bit parameter fields.
    EXPECT_EQ(bits, 16u + 8u);
}

TEST(RicePartitionSearch, EqualTotalsGoToTheHigherOrder) {
    // Small random residuals in which orders 0 and 1 happen to tie.
    std::mt19937 rng(3);
    int ties = 0;
    for (int trial = 0; trial < 20000 && ties < 20; ++trial) {
        std::vector<int32_t> residual(16);
        for (int32_t& r : residual) r = std::uniform_int_distribution<int32_t>(-3, 3)(rng);
        RiceParams r0{}, r1{}, both{};
        // Equal bounds force a single order, which gives its total on its own.
        const uint32_t c0 =
            rice_partition_search(test::cpu_kernels(), &r0, 0, 0, residual.data(), 16, 0);
        const uint32_t c1 =
            rice_partition_search(test::cpu_kernels(), &r1, 1, 1, residual.data(), 16, 0);
        if (c0 != c1) continue;
        ++ties;
        EXPECT_EQ(rice_partition_search(test::cpu_kernels(), &both, 0, 1, residual.data(), 16, 0),
                  c0);
        EXPECT_EQ(both.partition_order, 1);
    }
    // Guards against passing without having met a single tie.
    EXPECT_GT(ties, 0);
}

TEST(RicePartitionSearch, InvertedRangeLeavesTheRecordAlone) {
    std::vector<int32_t> residual(16, 1);
    RiceParams rice{};
    rice.partition_order = 5;
    EXPECT_EQ(rice_partition_search(test::cpu_kernels(), &rice, 2, 1, residual.data(), 16, 0),
              0xFFFFFFFFu);
    EXPECT_EQ(rice.partition_order, 5);
}

TEST(SubframeBits, AddWarmUpAndFieldCosts) {
    std::mt19937 rng(11);
    const int32_t n = 4608;
    std::vector<int32_t> residual(n);
    for (int32_t& r : residual) r = std::uniform_int_distribution<int32_t>(-500, 500)(rng);
    for (int32_t order : {0, 2, 4}) {
        RiceParams a{}, b{};
        const uint32_t search =
            rice_partition_search(test::cpu_kernels(), &a, 0, partition_order_limit(8, n, order),
                                  residual.data(), n, order);
        // Each warm-up sample adds 17 bits, the last argument, and 6 bits are fixed: order 4 adds
        // 68 + 6 = 74, order 0 just 6.
        EXPECT_EQ(fixed_subframe_bits(test::cpu_kernels(), &b, 0, 8, residual.data(), n, order, 17),
                  search + 17u * order + 6u);
        EXPECT_EQ(a.partition_order, b.partition_order);
    }
    for (int32_t order : {1, 8, 32}) {
        RiceParams a{}, b{};
        // The lower bound goes through the limit too, so that it cannot exceed the upper one when
        // n allows few partitions.
        const uint32_t search =
            rice_partition_search(test::cpu_kernels(), &a, partition_order_limit(2, n, order),
                                  partition_order_limit(8, n, order), residual.data(), n, order);
        // Each unit of order adds 16 + 12 = 28 bits, the last two arguments, on top of a fixed 15:
        // order 32 adds 896 + 15 = 911.
        EXPECT_EQ(
            lpc_subframe_bits(test::cpu_kernels(), &b, 2, 8, residual.data(), n, order, 16, 12),
            search + 28u * order + 15u);
        EXPECT_EQ(a.partition_order, b.partition_order);
        // At order 32 a split into 2^8 would give partitions of 18 values, shorter than the
        // warm-up; 2^7 gives 36.
        EXPECT_LE(b.partition_order, order == 32 ? 7 : 8);
    }
}

}  // namespace
}  // namespace tavol
