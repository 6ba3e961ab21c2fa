// The fast LPC kernels against their plain references, bit for bit, on random
// input of awkward sizes, with output buffers pre-filled with a marker.
#include "analysis/lpc_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/signal_kernels.h"
#include "bitstream/cpu.h"
#include "support/kernel_levels.h"
#include "support/md5_pump_run.h"

namespace tavol {
namespace {

// Fills int32_t outputs before a call. Buffers are one slot longer than the block, so a write past
// the end replaces the marker and the comparison fails.
constexpr int32_t kMarker = 0x5A5A5A5A;

// Every level above the references that this CPU runs.
std::vector<KernelLevel> fast_levels() {
    std::vector<KernelLevel> levels;
    // Starts above scalar because the references are what the others are compared with. On a CPU
    // that reaches only scalar the list is empty and loops over it do nothing.
    for (int level = KERNELS_PORTABLE; level <= kernel_level_detected(); ++level)
        levels.push_back(static_cast<KernelLevel>(level));
    return levels;
}

// A windowed block as the analysis makes it: large values of both signs,
// shaped like the window, with win[n] = 0.
std::vector<double> random_window(std::mt19937& rng, int32_t n) {
    // A 17-bit range, as wide as the difference of two 16-bit channels.
    std::uniform_int_distribution<int32_t> sample(-65536, 65535);
    const double c = 2.0 / (n - 1.0) - 1.0;
    std::vector<double> win(n + 1);
    for (int32_t i = 0; i < n; ++i) {
        // k is the distance to the nearer end, which makes the weights symmetric. For n = 5, c is
        // -0.5 and the weights are 0.75, -1.25, -5.25, -1.25, 0.75.
        const int32_t k = i < n / 2 ? i : n - 1 - i;
        const double d = c - k;
        win[i] = (1.0 - d * d) * sample(rng);
    }
    // One element past the block. Being zero, it adds nothing to a sum whose products take it in.
    win[n] = 0.0;
    return win;
}

TEST(LpcKernels, AutocorrelationTwinsMatchTheReferenceBitForBit) {
    std::mt19937 rng(1234);
    // Odd and even lengths, from barely above the smallest lags up to a full block of 4608.
    const int32_t sizes[] = {5, 6, 7, 9, 33, 34, 35, 100, 191, 1153, 4607, 4608};
    // Every level's kernel, and the vector-extension pairs that stand in for
    // SSE2 on other CPUs, which this one may not run as its level.
    std::vector<AutocorrelationFn> twins = {autocorrelation_pairs};
    for (const KernelLevel level : fast_levels())
        twins.push_back(lpc_kernels_for(level).autocorrelation);
    // Twin 0 in a failure message is autocorrelation_pairs; the following numbers are the fast
    // levels in rising order.
    for (size_t t = 0; t < twins.size(); ++t) {
        const AutocorrelationFn fast = twins[t];
        for (const int32_t n : sizes) {
            const std::vector<double> win = random_window(rng, n);
            // The lag stays below n, so n = 5 is tried with maximum lags 1 to 4.
            for (int32_t lag = 1; lag <= 32 && lag < n; ++lag) {
                // Lags 0 to 32 need 33 entries; the 34th remains as a guard at the largest lag.
                double want[34];
                double got[34];
                for (double& v : want) v = -7.0;
                for (double& v : got) v = -7.0;
                autocorrelation_scalar(win.data(), n, lag, want);
                fast(win.data(), n, lag, got);
                // Compares bytes, so even 0.0 against -0.0 fails, and covers the whole arrays, so
                // untouched entries must match too.
                ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
                    << "twin " << t << " n " << n << " max lag " << lag;
                // The comparison above shows only that both kernels left the same value here; this
                // shows it is still the filler.
                EXPECT_EQ(got[lag + 1], -7.0);
            }
        }
    }
}

// The kernels that advance the frame's MD5 beside their own work (when the
// encoder sets a pump) give their results bit for bit, and the digest is
// that of the bytes, whether the pump runs out inside them or not.
TEST(LpcKernels, KernelsAdvancingTheMd5GiveTheSameResultsAndDigest) {
    std::mt19937 rng(4321);
    const int32_t sizes[] = {9, 100, 135, 136, 137, 290, 527, 1153, 4607, 4608};
    for (const KernelLevel level : fast_levels()) {
        const LpcKernels& fast = lpc_kernels_for(level);
        for (const int32_t n : sizes) {
            SCOPED_TRACE(testing::Message() << "level " << level << " n " << n);
            const std::vector<double> win = random_window(rng, n);
            for (const uint32_t blocks : {0u, 1u, 3u, 400u}) {
                for (const int32_t lag : {7, 8, 12, 15, 16, 32}) {
                    // Lags that don't fit are skipped: n = 9 runs just 7 and 8.
                    if (lag >= n) continue;
                    double want[34];
                    double got[34];
                    autocorrelation_scalar(win.data(), n, lag, want);
                    test::with_md5_pump(rng, blocks,
                                        [&] { fast.autocorrelation(win.data(), n, lag, got); });
                    // These arrays aren't pre-filled, so only the lag + 1 entries that were
                    // written may be compared.
                    ASSERT_EQ(std::memcmp(want, got, sizeof(double) * (lag + 1)), 0)
                        << "max lag " << lag << " blocks " << blocks;
                }
                // Levels without pair kernels have nothing more to check, but go on with the next
                // number of blocks.
                if (fast.residual_from_pairs == nullptr) continue;
                std::uniform_int_distribution<int32_t> sample(-32768, 32767);
                std::uniform_int_distribution<int32_t> coef(-(1 << 14), (1 << 14) - 1);
                std::vector<int32_t> x(n);
                // About a quarter of the samples keep the full 16-bit range; the others shrink to
                // -512..511, mixing loud and quiet neighbours.
                for (int32_t& v : x) v = sample(rng) >> (rng() % 4 == 0 ? 0 : 6);
                std::vector<int32_t> pairs(n);
                // Built once per block count and reused for each order, since the pairs depend on
                // the samples alone.
                fast.build_pairs(x.data(), n, pairs.data());
                for (const int32_t order : {1, 2, 7, 8, 12, 16, 31, 32}) {
                    if (order >= n) continue;
                    int32_t c[32];
                    // The shift leaves coefficients within -1024..1023. With 32 of them and 16-bit
                    // samples a sum stays within 32 * 1024 * 32768 = 2^30, so 32-bit arithmetic
                    // can't overflow and the reference's result flag needn't be looked at.
                    for (int32_t j = 0; j < order; ++j) c[j] = coef(rng) >> 4;
                    const int32_t shift = static_cast<int32_t>(rng() % 12);
                    std::vector<int32_t> want(n + 1, kMarker);
                    std::vector<int32_t> got(n + 1, kMarker);
                    lpc_residual_reference(want.data(), x.data(), n, order, c, shift);
                    test::with_md5_pump(rng, blocks, [&] {
                        fast.residual_from_pairs[order](got.data(), x.data(), pairs.data(), n, c,
                                                        shift);
                    });
                    ASSERT_EQ(want, got) << "order " << order << " blocks " << blocks;
                }
            }
        }
    }
}

TEST(LpcKernels, AutocorrelationIsTwoPlusTheLaggedProducts) {
    // Small integers make every sum exact, whatever the order of additions.
    const int32_t n = 11;
    std::vector<double> win(n + 1);
    // The values cycle through -2, 0, 2, -1, 1. At lag 0 the eleven squares add up to 24, so ac[0]
    // must be 26.
    for (int32_t i = 0; i < n; ++i) win[i] = (i * 7 % 5) - 2.0;
    win[n] = 0.0;
    double ac[5];
    autocorrelation_scalar(win.data(), n, 4, ac);
    for (int32_t lag = 0; lag <= 4; ++lag) {
        double exact = 2.0;
        for (int32_t j = lag; j < n; ++j) exact += win[j] * win[j - lag];
        EXPECT_EQ(ac[lag], exact) << "lag " << lag;
    }
}

TEST(LpcKernels, WindowAndPeakTwinsMatchTheReference) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int32_t> sample(INT32_MIN, INT32_MAX);
    const int32_t sizes[] = {2, 3, 5, 8, 9, 15, 16, 17, 31, 33, 4607, 4608, 65535};
    for (const KernelLevel level : fast_levels()) {
        const LpcKernels& fast = lpc_kernels_for(level);
        for (const int32_t n : sizes) {
            std::vector<int32_t> x(n);
            // The random shift, 0 to 31, gives neighbouring samples very different magnitudes; at
            // 31 only 0 or -1 is left.
            for (int32_t& v : x) v = sample(rng) >> (rng() % 32);
            // The block, the element at n, and one guard slot at n + 1 that neither version may
            // write.
            std::vector<double> want(n + 2, -7.0);
            std::vector<double> got(n + 2, -7.0);
            window_scalar(x.data(), n, want.data());
            fast.window(x.data(), n, got.data());
            ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(double) * want.size()), 0)
                << "level " << level << " n " << n;
            ASSERT_EQ(got[n + 1], -7.0);
            ASSERT_EQ(fast.peak(x.data(), n), peak_scalar(x.data(), n));
        }
    }
}

// The largest magnitude sits on a negative sample, then on a positive one, then on INT32_MIN,
// whose magnitude 2^31 doesn't fit int32_t and needs the unsigned result.
TEST(LpcKernels, PeakIsTheLargestMagnitude) {
    const std::vector<int32_t> a = {3, -7, 5, 6};
    EXPECT_EQ(peak_scalar(a.data(), 4), 7u);
    const std::vector<int32_t> b = {-1, 100, -99};
    EXPECT_EQ(peak_scalar(b.data(), 3), 100u);
    const std::vector<int32_t> c = {0, INT32_MIN, INT32_MAX};
    EXPECT_EQ(peak_scalar(c.data(), 3), 2147483648u);
    // Three samples don't fill even a four-lane vector, so the fast kernels have to get this from
    // their handling of short input.
    for (const KernelLevel level : fast_levels()) {
        EXPECT_EQ(lpc_kernels_for(level).peak(c.data(), 3), 2147483648u);
    }
}

// The two widths decide which kernels a case reaches. The wide one is always run, the narrow one
// if the sums provably fit 32 bits, and the pair kernels if, besides that, the samples are at most
// 16 bits. With 32-bit samples the bound can't be met, so {32, 15} tests the wide kernel alone.
struct ResidualCase {
    int32_t sample_bits;  // random samples of this signed width
    int32_t coef_bits;    // random coefficients of this signed width
};

// The pair builders against the plain loop, on 16-bit extremes and random
// samples of every length around the vector widths, the room past n kept.
TEST(LpcKernels, PairBuildersMatchTheReference) {
    std::mt19937 rng(98);
    std::uniform_int_distribution<int32_t> sample(-32768, 32767);
    for (const KernelLevel level : fast_levels()) {
        const LpcKernels& fast = lpc_kernels_for(level);
        if (fast.build_pairs == nullptr) continue;
        // Starts at 0, where there is no input and the output holds just its marker.
        for (int32_t n = 0; n <= 70; ++n) {
            std::vector<int32_t> x(n);
            for (int32_t i = 0; i < n; ++i)
                x[i] = i % 7 == 3 ? -32768 : i % 7 == 5 ? 32767 : sample(rng);
            std::vector<int32_t> want(n + 1, kMarker);
            std::vector<int32_t> got(n + 1, kMarker);
            build_pairs_scalar(x.data(), n, want.data());
            fast.build_pairs(x.data(), n, got.data());
            ASSERT_EQ(want, got) << "level " << level << " n " << n;
        }
    }
}

TEST(LpcKernels, ResidualTwinsMatchTheReferenceBitForBit) {
    std::mt19937 rng(99);
    // Sizes around the vector widths and the pair kernel's chunks of 512.
    const int32_t sizes[] = {33, 34, 37, 47, 64, 191, 577, 1061};
    const ResidualCase cases[] = {{8, 7},   {16, 12}, {16, 15}, {17, 15},
                                  {24, 15}, {31, 15}, {32, 15}};
    for (const KernelLevel level : fast_levels()) {
        const LpcKernels& fast = lpc_kernels_for(level);
        for (const ResidualCase& rc : cases) {
            // Held in 64 bits so that 32-bit samples work as well: smax is then 2^31 - 1 and the
            // lower limit -2^31.
            const int64_t smax = (int64_t{1} << (rc.sample_bits - 1)) - 1;
            std::uniform_int_distribution<int64_t> sample(-smax - 1, smax);
            std::uniform_int_distribution<int32_t> coef(-(1 << (rc.coef_bits - 1)),
                                                        (1 << (rc.coef_bits - 1)) - 1);
            for (const int32_t n : sizes) {
                std::vector<int32_t> x(n);
                for (int32_t& v : x) v = static_cast<int32_t>(sample(rng));
                for (int32_t order = 1; order <= 32; ++order) {
                    // Just the first `order` entries are set; a kernel that reads further would
                    // pick up indeterminate values.
                    int32_t c[32];
                    for (int32_t j = 0; j < order; ++j) c[j] = coef(rng);
                    const int32_t shift = static_cast<int32_t>(rng() % 16);
                    std::vector<int32_t> want(n + 1, kMarker);
                    std::vector<int32_t> got(n + 1, kMarker);
                    const bool want_fits =
                        lpc_residual_reference(want.data(), x.data(), n, order, c, shift);
                    // The tables are indexed by the order itself, so they need entries up to and
                    // including 32.
                    const bool got_fits =
                        fast.residual_wide[order](got.data(), x.data(), n, c, shift);
                    ASSERT_EQ(want_fits, got_fits) << "level " << level << " order " << order;
                    // Checked even when the residual doesn't fit, so the twins must leave the same
                    // buffer contents in that case too.
                    ASSERT_EQ(want, got) << "level " << level << " order " << order;

                    int64_t coef_sum = 0;
                    for (int32_t j = 0; j < order; ++j) coef_sum += c[j] < 0 ? -c[j] : c[j];
                    // No sample exceeds smax + 1 in magnitude, so a prediction sum is at most that
                    // times coef_sum; the extra 1 makes room for the sample being predicted. For
                    // 16-bit samples this admits a coef_sum up to 65534. The narrow kernel reports
                    // no overflow, so it may be called only under this bound.
                    if ((smax + 1) * (coef_sum + 1) <= INT32_MAX) {
                        std::vector<int32_t> narrow(n + 1, kMarker);
                        fast.residual_narrow[order](narrow.data(), x.data(), n, c, shift);
                        ASSERT_TRUE(want_fits);
                        ASSERT_EQ(want, narrow) << "level " << level << " order " << order;
                        // This one null check also stands for build_pairs and residual_from_pairs,
                        // so a level has to provide the three together.
                        if (fast.residual_pairs != nullptr && rc.sample_bits <= 16) {
                            std::vector<int32_t> pairs(n + 1, kMarker);
                            // The same residual by two routes: this kernel starts from the samples
                            // alone, the one below is given pairs built beforehand.
                            fast.residual_pairs[order](pairs.data(), x.data(), n, c, shift);
                            ASSERT_EQ(want, pairs) << "level " << level << " order " << order;
                            std::vector<int32_t> built(n);
                            fast.build_pairs(x.data(), n, built.data());
                            std::vector<int32_t> from(n + 1, kMarker);
                            fast.residual_from_pairs[order](from.data(), x.data(), built.data(), n,
                                                            c, shift);
                            ASSERT_EQ(want, from) << "level " << level << " order " << order;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavol
