// The stereo choice, fixed predictors and Rice search side by side at every
// kernel level (references, portable, AVX2), and one channel's whole
// subframe decision, on a block of the default size (4608) of a music-like
// 16-bit signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/signal_kernels.h"
#include "bench_support.h"
#include "bitstream/cpu.h"
#include "encoder/encoder_state.h"

namespace {

using tavol::KernelLevel;

// Times the analysis kernels one at a time, then the calls that combine them. The benches that
// take a level read it from range(0), leave early when the CPU lacks it, and fetch that level's
// table; the rest run with the kernels picked for CPU_ALL. Signals are generated from fixed seeds
// before the timed loop, so repeated runs see the same data and generating it costs no measured
// time. Results go through DoNotOptimize, which keeps the compiler from discarding the work.
constexpr int32_t kBlock = 4608;

using tavol::bench::music;
using tavol::bench::skip_unsupported;

void BM_PartitionSums(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    const int32_t pmax = static_cast<int32_t>(state.range(1));
    // SkipWithError marks the run as failed but does not leave the function, so this return is
    // what keeps a kernel with unsupported instructions from being called.
    if (skip_unsupported(state, level)) return;
    const tavol::SignalKernels& k = tavol::signal_kernels_for(level);
    const std::vector<int32_t> x = music(kBlock, 1);
    // Room for the 2^8 = 256 partitions of the largest pmax registered below; a higher pmax needs
    // a larger array.
    uint32_t sums[256];
    for (auto _ : state) {
        k.partition_sums(x.data(), kBlock, 8, pmax, sums);
        benchmark::DoNotOptimize(sums);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
// Out of 4608 samples, pmax 0 makes one partition, 6 makes 64 of 72 samples and 8 makes 256 of 18.
BENCHMARK(BM_PartitionSums)
    ->ArgsProduct({{tavol::KERNELS_SCALAR, tavol::KERNELS_PORTABLE, tavol::KERNELS_AVX2,
                    tavol::KERNELS_AVX512},
                   {0, 6, 8}});

void BM_LevelCosts(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    if (skip_unsupported(state, level)) return;
    const tavol::SignalKernels& k = tavol::signal_kernels_for(level);
    std::mt19937 rng(2);
    uint32_t sums[256];
    // Each sum stands for 18 residuals, the partition size at order 8 (4608 / 256), with a mean
    // from 0 to 3999. The largest is 18 * 3999 = 71982, far inside 32 bits.
    for (uint32_t& s : sums) s = 18 * (rng() % 4000);
    int32_t params[256];
    for (auto _ : state) {
        uint32_t total = 0;
        // 255 as the search asks for: every partition after the first.
        const bool ok = k.level_costs(sums, 255, 18, params, &total);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(params);
    }
    // Items are partitions here, not samples, so this rate can't be set directly against those of
    // the other benches.
    state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_LevelCosts)
    ->Arg(tavol::KERNELS_SCALAR)
    ->Arg(tavol::KERNELS_PORTABLE)
    ->Arg(tavol::KERNELS_AVX2)
    ->Arg(tavol::KERNELS_AVX512);

void BM_StereoSums(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    if (skip_unsupported(state, level)) return;
    const tavol::SignalKernels& k = tavol::signal_kernels_for(level);
    // The seeds change only the noise: both channels carry the same three partials, so left minus
    // right is almost pure noise.
    const std::vector<int32_t> l = music(kBlock, 3), r = music(kBlock, 4);
    int64_t sums[4];
    for (auto _ : state) {
        k.stereo_sums(l.data(), r.data(), kBlock, sums);
        benchmark::DoNotOptimize(sums);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_StereoSums)
    ->Arg(tavol::KERNELS_SCALAR)
    ->Arg(tavol::KERNELS_PORTABLE)
    ->Arg(tavol::KERNELS_AVX2);

void BM_FixedResidual(benchmark::State& state) {
    const KernelLevel level = static_cast<KernelLevel>(state.range(0));
    const int32_t order = static_cast<int32_t>(state.range(1));
    if (skip_unsupported(state, level)) return;
    const tavol::SignalKernels& k = tavol::signal_kernels_for(level);
    const std::vector<int32_t> x = music(kBlock, 5);
    std::vector<int32_t> r(kBlock);
    for (auto _ : state) {
        k.fixed_residual(r.data(), x.data(), kBlock, order);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_FixedResidual)
    ->ArgsProduct({{tavol::KERNELS_SCALAR, tavol::KERNELS_PORTABLE, tavol::KERNELS_AVX2}, {2, 4}});

void BM_RicePartitionSearch(benchmark::State& state) {
    const int32_t pmax = static_cast<int32_t>(state.range(0));
    const std::vector<int32_t> x = music(kBlock, 6);
    std::vector<int32_t> r(kBlock);
    // Runs once, outside the timing, so that the loop measures the search alone. The order 2 here
    // is also the last argument of the search; change them together.
    tavol::compute_fixed_residual(tavol::bench::cpu_kernels(), r.data(), x.data(), kBlock, 2);
    tavol::RiceParams rice{};
    for (auto _ : state) {
        const uint32_t bits = tavol::rice_partition_search(tavol::bench::cpu_kernels(), &rice, 0,
                                                           pmax, r.data(), kBlock, 2);
        benchmark::DoNotOptimize(bits);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_RicePartitionSearch)->Arg(3)->Arg(6)->Arg(8);

// One channel's whole decision at the presets' settings: range(0) the
// prediction type, then orders, order method and partition orders.
void BM_EncodeChannel(benchmark::State& state) {
    auto st = std::make_unique<tavol::EncoderState>();
    st->channels = 1;
    // Has to come before the memcpy below, which writes a full block into
    // channel_states[0].samples.
    tavol::encoder_state_reserve(st.get(), kBlock);
    st->kernels = tavol::kernels_for_mask(tavol::CPU_ALL);
    st->frame_block_size = kBlock;
    st->lpc_precision = 12;
    st->params.prediction_type = static_cast<int32_t>(state.range(0));
    st->params.min_prediction_order = static_cast<int32_t>(state.range(1));
    st->params.max_prediction_order = static_cast<int32_t>(state.range(2));
    st->params.order_method = static_cast<int32_t>(state.range(3));
    st->params.min_partition_order = 0;
    st->params.max_partition_order = static_cast<int32_t>(state.range(4));
    const std::vector<int32_t> x = music(kBlock, 7);
    // The signal suits 16 bits: the partials reach at most 9000 + 4000 + 1500 = 14500, and noise
    // with a deviation of 300 leaves it well within 32767.
    st->channel_states[0].sample_bits = 16;
    std::memcpy(st->channel_states[0].samples, x.data(), sizeof(int32_t) * kBlock);
    for (auto _ : state) {
        const int32_t bits =
            tavol::encode_channel(st->kernels, &st->channel_states[0], st->frame_block_size,
                                  st->params, st->lpc_precision, st->window_scratch);
        benchmark::DoNotOptimize(bits);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
// The first row reads as prediction type 1, orders 2 to 4, order method 1 and partition orders 0
// to 3.
BENCHMARK(BM_EncodeChannel)
    ->Args({1, 2, 4, 1, 3})    // level 2
    ->Args({2, 1, 8, 1, 6})    // level 5
    ->Args({2, 1, 8, 3, 8})    // level 7
    ->Args({2, 1, 12, 6, 8})   // level 9
    ->Args({2, 1, 32, 5, 8});  // level 12

// The copies sit inside the timed loop, so each round's time includes moving 2 * 4608 * 4 = 36864
// bytes. An item is a left and right pair, not a single sample.
void BM_ChooseChannelMode(benchmark::State& state) {
    auto st = std::make_unique<tavol::EncoderState>();
    st->channels = 2;
    tavol::encoder_state_reserve(st.get(), kBlock);
    st->kernels = tavol::kernels_for_mask(tavol::CPU_ALL);
    st->frame_block_size = kBlock;
    st->params.stereo_method = 1;
    const std::vector<int32_t> l = music(kBlock, 8), r = music(kBlock, 9);
    for (auto _ : state) {
        // The transform is in place: start every round from the input.
        std::memcpy(st->channel_states[0].samples, l.data(), sizeof(int32_t) * kBlock);
        std::memcpy(st->channel_states[1].samples, r.data(), sizeof(int32_t) * kBlock);
        benchmark::DoNotOptimize(
            tavol::choose_channel_mode(tavol::bench::cpu_kernels(), &st->channel_states[0],
                                       &st->channel_states[1], kBlock, st->params.stereo_method));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ChooseChannelMode);

}  // namespace
