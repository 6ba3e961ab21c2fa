#include "analysis/wide_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "support/kernel_levels.h"

namespace tavol {
namespace {

// The choice worked out the long way: every parameter's cost in 64 bits,
// the least one taken (the smaller on equal costs), then the escape.
PartitionChoice choice_by_scan(uint64_t sum, int32_t width, uint64_t count) {
    const uint64_t half = count / 2;
    int32_t k = 0;
    uint64_t coded = sum + count - half;
    if (sum >= half) {
        coded = (sum - half) + count;
        for (int32_t t = 1; t <= kMaxWideRiceParam; ++t) {
            const uint64_t cost = ((sum - half) >> t) + static_cast<uint64_t>(t + 1) * count;
            if (cost < coded) {
                coded = cost;
                k = t;
            }
        }
    }
    const int32_t raw = width < 1 ? 1 : width;
    const uint64_t escaped = 5 + count * static_cast<uint64_t>(raw) + (k > 0 ? half : 0);
    if (raw <= 31 && escaped < coded) return {kEscapedPartition, raw, escaped};
    return {k, raw, coded};
}

TEST(WideKernels, PartitionChoiceIsTheCheapestCoding) {
    std::mt19937_64 rng(17);
    const uint64_t counts[] = {1, 2, 3, 17, 18, 4608, 65535, 1u << 20, 0xFFFFFFFFu};
    for (const uint64_t count : counts) {
        for (int round = 0; round < 3000; ++round) {
            // Sums from below count / 2 to count folded values of 32 bits.
            const int shift = static_cast<int>(rng() % 34);
            const uint64_t mean = shift == 33 ? 0xFFFFFFFFu : (uint64_t{1} << shift) - 1;
            const uint64_t sum = mean == 0 ? rng() % (count / 2 + 1) : rng() % (mean * count + 1);
            const auto width = static_cast<int32_t>(rng() % 33);
            const PartitionChoice want = choice_by_scan(sum, width, count);
            const PartitionChoice got = choose_wide_partition(sum, width, count);
            ASSERT_EQ(got.param, want.param) << "sum " << sum << " count " << count;
            ASSERT_EQ(got.price, want.price) << "sum " << sum << " count " << count;
            ASSERT_EQ(got.raw, want.raw);
        }
    }
}

// Every level's pricing of a level of partitions, any count of them (the
// vector's tail included), against the choices one at a time.
TEST(WideKernels, LevelPriceTwinsAgreeWithTheChoices) {
    std::mt19937_64 rng(2026);
    if (kernel_level_detected() < KERNELS_AVX512) {
        ASSERT_LT(test::required_kernel_level(), KERNELS_AVX512) << "no AVX-512 pricing here";
    }
    for (int round = 0; round < 4000; ++round) {
        const auto parts = static_cast<int32_t>(1 + rng() % 255);
        const uint64_t count = round % 7 == 0 ? 0xFFFFFFFFu : 1 + rng() % 5000;
        // Partitions of one loudness and of mixed ones, silent, tiny and
        // at the extremes: parameters from 0 to 30, escapes and none.
        const int loudness = static_cast<int>(rng() % 33);
        std::vector<uint64_t> sums(static_cast<size_t>(parts));
        std::vector<uint8_t> widths(static_cast<size_t>(parts));
        for (int32_t j = 0; j < parts; ++j) {
            const int bits = rng() % 4 == 0 ? static_cast<int>(rng() % 33) : loudness;
            const uint64_t top = bits == 32 ? 0xFFFFFFFFu : (uint64_t{1} << bits) - 1;
            sums[j] = rng() % 9 == 0 ? rng() % (count / 2 + 1) : rng() % (top * count + 1);
            widths[j] = static_cast<uint8_t>(std::min<uint64_t>(32, bits + rng() % 3));
        }
        uint64_t want = 0;
        bool want_wide = false;
        for (int32_t j = 0; j < parts; ++j) {
            const PartitionChoice c = choose_wide_partition(sums[j], widths[j], count);
            want += c.price;
            want_wide |= c.param > kMaxRiceParam;
        }
        for (const KernelLevel level : test::levels_run_here()) {
            bool wide = false;
            const uint64_t got = wide_kernels_for(level).level_price(sums.data(), widths.data(),
                                                                     parts, count, &wide);
            ASSERT_EQ(got, want) << "level " << level << ", round " << round;
            ASSERT_EQ(wide, want_wide) << "level " << level << ", round " << round;
            // A flag already set stays set.
            bool already = true;
            wide_kernels_for(level).level_price(sums.data(), widths.data(), parts, count, &already);
            ASSERT_TRUE(already);
        }
    }
}

}  // namespace
}  // namespace tavol
