// Prediction order selection: which orders each method evaluates, in which
// sequence, and how ties and unfit orders are settled. Sizes come from a hook
// so that each rule can be shown with the sizes that expose it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "analysis/analysis.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

struct Recorder {
    std::function<uint32_t(int32_t)> size_of;
    std::vector<int32_t> orders;
};

uint32_t record(void* context, int32_t order) {
    Recorder* r = static_cast<Recorder*>(context);
    r->orders.push_back(order);
    return r->size_of(order);
}

struct SearchRun {
    int32_t result;
    std::vector<int32_t> orders;
};

SearchRun run_search(int32_t method, int32_t min, int32_t max,
                     std::function<uint32_t(int32_t)> size_of, int32_t analysis_order = 1) {
    Recorder recorder{std::move(size_of), {}};
    OrderSearch s{};
    s.kernels = &test::cpu_kernels();
    s.min_order = min;
    s.max_order = max;
    s.order_method = method;
    s.analysis_order = analysis_order;
    s.evaluate_hook = record;
    s.hook_context = &recorder;
    const int32_t result = select_lpc_order(&s);
    return {result, recorder.orders};
}

uint32_t falling(int32_t order) {
    return 10000u - 10u * order;
}
uint32_t rising(int32_t order) {
    return 1000u + 10u * order;
}
uint32_t flat(int32_t) {
    return 5000u;
}

struct SequenceCase {
    int32_t method;
    int32_t min;
    int32_t max;
    uint32_t (*size_of)(int32_t);
    std::vector<int32_t> orders;  // in evaluation order
    int32_t result;
};

TEST(OrderSelection, EvaluationSequences) {
    const SequenceCase cases[] = {
        // Level searches: candidates from the top slot down; falling sizes
        // keep the default (the maximum), rising ones end at the lowest.
        {2, 1, 8, falling, {8, 5}, 8},
        {2, 1, 8, rising, {8, 5}, 5},
        {3, 1, 8, falling, {8, 7, 5, 3}, 8},
        {3, 1, 8, rising, {8, 7, 5, 3}, 3},
        {4, 1, 8, rising, {8, 8, 7, 6, 5, 4, 3, 2}, 2},
        {2, 1, 12, rising, {12, 7}, 7},
        {3, 1, 12, rising, {12, 10, 7, 4}, 4},
        {4, 1, 12, rising, {12, 11, 10, 8, 7, 5, 4, 2}, 2},
        {2, 1, 32, rising, {32, 17}, 17},
        {3, 1, 32, rising, {32, 25, 17, 9}, 9},
        {4, 1, 32, rising, {32, 29, 25, 21, 17, 13, 9, 5}, 5},
        {3, 8, 8, rising, {8, 8, 8, 8}, 8},
        {3, 4, 8, rising, {8, 7, 6, 5}, 5},
        // Full search: every order from 1, whatever the minimum.
        {5, 1, 8, falling, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {5, 4, 8, rising, {1, 2, 3, 4, 5, 6, 7, 8}, 1},
        // Log search: passes around the best index with steps 16 to 1.
        {6, 1, 8, falling, {3, 7, 5, 6, 8}, 8},
        {6, 1, 32, falling, {11, 27, 19, 23, 31, 29, 30, 32}, 32},
        {6, 1, 8, rising, {3, 7, 1, 5, 2}, 1},
        {6, 1, 1, rising, {1}, 1},
        {6, 5, 12, falling, {7, 11, 9, 10, 12}, 12},
        // Equal sizes never move the log search from its start.
        {6, 1, 8, flat, {3, 7, 1, 5, 2, 4}, 3},
    };
    for (const SequenceCase& sc : cases) {
        const SearchRun run = run_search(sc.method, sc.min, sc.max, sc.size_of);
        EXPECT_EQ(run.orders, sc.orders)
            << "method " << sc.method << " min " << sc.min << " max " << sc.max;
        EXPECT_EQ(run.result, sc.result)
            << "method " << sc.method << " min " << sc.min << " max " << sc.max;
    }
}

TEST(OrderSelection, MethodsThatLookAtNothing) {
    const SearchRun maximum = run_search(0, 4, 12, rising);
    EXPECT_EQ(maximum.result, 12);
    EXPECT_TRUE(maximum.orders.empty());
    // "estimate" takes the analysis's order even below the minimum.
    const SearchRun estimate = run_search(1, 4, 8, rising, 2);
    EXPECT_EQ(estimate.result, 2);
    EXPECT_TRUE(estimate.orders.empty());
    for (const int32_t method : {-1, 7, 99}) {
        const SearchRun unknown = run_search(method, 1, 8, rising);
        EXPECT_EQ(unknown.result, -1);
        EXPECT_TRUE(unknown.orders.empty());
    }
}

TEST(OrderSelection, TieRules) {
    // Level searches: equal sizes keep the higher order.
    EXPECT_EQ(run_search(2, 1, 8, [](int32_t q) { return q == 8 || q == 5 ? 100u : 900u; }).result,
              8);
    EXPECT_EQ(run_search(4, 1, 8, flat).result, 8);
    // ... and among lower candidates the first (higher) one of a tie wins.
    EXPECT_EQ(run_search(3, 1, 8, [](int32_t q) { return q == 8 ? 900u : 100u; }).result, 7);
    // Full search: equal sizes keep the lower order.
    EXPECT_EQ(run_search(5, 1, 8, flat).result, 1);
    EXPECT_EQ(run_search(5, 1, 8, [](int32_t q) { return q >= 5 ? 100u : 900u; }).result, 5);
    // Log search: a point only replaces the best when strictly smaller.
    EXPECT_EQ(run_search(6, 1, 8, [](int32_t q) { return q == 3 || q == 7 ? 100u : 900u; }).result,
              3);
}

TEST(OrderSelection, UnfitOrdersLoseToAnyFittingOne) {
    // The top slot of a level search is the default best; when its residual
    // does not fit it must give way to any fitting candidate.
    const auto top_unfit = [](int32_t q) { return q == 8 ? kUnfitSize : 1000000u; };
    EXPECT_EQ(run_search(2, 1, 8, top_unfit).result, 5);
    EXPECT_EQ(run_search(4, 1, 8, top_unfit).result, 7);
    // Full search: order 1 is the first best.
    EXPECT_EQ(run_search(5, 1, 8, [](int32_t q) { return q == 1 ? kUnfitSize : 7u; }).result, 2);
    // Log search: the start index is the default best.
    const SearchRun log =
        run_search(6, 1, 8, [](int32_t q) { return q == 3 ? kUnfitSize : 50000u; });
    EXPECT_EQ(log.result, 7);
    // High orders that do not fit are never chosen over low ones that do.
    const auto high_unfit = [](int32_t q) { return q > 4 ? kUnfitSize : 9000u - q; };
    EXPECT_EQ(run_search(3, 1, 8, high_unfit).result, 3);
    EXPECT_EQ(run_search(5, 1, 32, high_unfit).result, 4);
    EXPECT_EQ(run_search(6, 1, 32, high_unfit).result, 4);
    // An unfit order is evaluated once, like any other.
    const SearchRun once = run_search(6, 1, 8, [](int32_t) { return kUnfitSize; });
    EXPECT_EQ(once.orders, (std::vector<int32_t>{3, 7, 1, 5, 2, 4}));
    // When nothing fits the default comes back; the caller sees its residual
    // fail and codes the channel verbatim.
    EXPECT_EQ(once.result, 3);
    EXPECT_EQ(run_search(3, 1, 8, [](int32_t) { return kUnfitSize; }).result, 8);
}

// Through the real residual and size estimate: a 17-bit side channel swinging
// between its extremes, with predictors of orders 1 to 4 that cancel it and of
// orders 5 to 8 whose exact residual overflows 32 bits.
TEST(OrderSelection, RealEvaluationNeverChoosesAnUnfitOrder) {
    const int32_t n = 4608;
    std::vector<int32_t> x(n);
    for (int32_t i = 0; i < n; ++i) x[i] = i % 2 == 0 ? 65535 : -65535;
    int32_t qcoefs[32][32] = {};
    int32_t qshifts[32] = {};
    for (int32_t q = 1; q <= 4; ++q) qcoefs[q - 1][0] = -1;
    for (int32_t q = 5; q <= 8; ++q) {
        for (int32_t j = 0; j < q; ++j) qcoefs[q - 1][j] = j % 2 == 0 ? -16384 : 16383;
    }
    std::vector<int32_t> residual(n);
    RiceParams rice{};
    const auto search = [&](int32_t method) {
        OrderSearch s{};
        s.kernels = &test::cpu_kernels();
        s.samples = x.data();
        s.n = n;
        s.min_order = 1;
        s.max_order = 8;
        s.order_method = method;
        s.analysis_order = 8;
        s.qcoefs = qcoefs;
        s.qshifts = qshifts;
        s.min_partition_order = 0;
        s.max_partition_order = 6;
        s.sample_bits = 17;
        s.precision = 12;
        s.residual = residual.data();
        s.rice = &rice;
        return select_lpc_order(&s);
    };
    for (const int32_t method : {3, 4, 5, 6}) {
        const int32_t order = search(method);
        EXPECT_GE(order, 1) << method;
        EXPECT_LE(order, 4) << method;
    }
    // "2-level" looks only at 8 and 5, neither fits: it returns its default,
    // whose residual the caller finds unfit (and codes the channel verbatim).
    const int32_t order = search(2);
    EXPECT_EQ(order, 8);
    EXPECT_FALSE(compute_lpc_residual(test::cpu_kernels(), residual.data(), x.data(), n, order,
                                      qcoefs[order - 1], qshifts[order - 1]));
}

}  // namespace
}  // namespace tavol
