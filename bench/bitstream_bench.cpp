// The output side of one frame: the residual writer at typical Rice
// parameters, the verbatim writer, the frame CRC-16 and the MD5 of a block,
// all on a block of the default size (4608) of 16-bit stereo; the CRC-16 and
// the Rice runs also version by version.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"
#include "bitstream/frame_writer.h"
#include "bitstream/md5.h"
#include "bitstream/rice_run.h"
#include "encoder/encoder_state.h"

namespace {

constexpr int32_t kBlock = 4608;

// A stereo state whose channels hold fixed order-2 residuals of Laplacian
// shape, coded with Rice parameter `k` in 2^3 partitions.
struct Frame {
    std::unique_ptr<tavol::EncoderState> state = std::make_unique<tavol::EncoderState>();
    tavol::BitWriter writer{};
    std::vector<uint8_t> out = std::vector<uint8_t>(4 * kBlock * 3);

    Frame(int k, int32_t subframe_type) {
        state->bit_writer = &writer;
        state->channels = 2;
        state->kernels = tavol::kernels_for_mask(tavol::CPU_ALL);
        tavol::encoder_state_reserve(state.get(), kBlock);
        state->frame_block_size = kBlock;
        std::mt19937 rng(7);
        std::exponential_distribution<double> magnitude(1.0 / std::ldexp(1.0, k));
        for (int c = 0; c < 2; c++) {
            tavol::ChannelState& cs = state->channel_states[c];
            cs.subframe_type = subframe_type;
            cs.order = subframe_type == 8 ? 2 : 0;
            cs.type_code = subframe_type == 8 ? 10 : subframe_type;
            cs.sample_bits = 16;
            for (int32_t i = 0; i < kBlock; i++) {
                const auto m = static_cast<int32_t>(magnitude(rng));
                cs.residual[i] = rng() % 2 ? m : -m - 1;
                if (subframe_type == 1) cs.residual[i] = static_cast<int16_t>(cs.residual[i]);
            }
            cs.rice.partition_order = 3;
            for (int i = 0; i < 8; i++) cs.rice.rice_params[i] = k;
        }
    }
};

void BM_WriteSubframesRice(benchmark::State& st) {
    Frame f(static_cast<int>(st.range(0)), 8);
    const bool counting = st.range(1) != 0;
    for (auto _ : st) {
        tavol::writer_reset(&f.writer, counting ? nullptr : f.out.data(),
                            static_cast<int32_t>(f.out.size()));
        tavol::write_subframes(f.state->kernels.bitstream, f.state->bit_writer,
                               f.state->channel_states, f.state->channels,
                               f.state->frame_block_size, f.state->lpc_precision);
        tavol::writer_flush(&f.writer);
        benchmark::DoNotOptimize(f.out.data());
    }
    st.SetItemsProcessed(st.iterations() * 2 * kBlock);
    st.counters["bytes"] = tavol::writer_byte_count(&f.writer);
}
BENCHMARK(BM_WriteSubframesRice)->ArgsProduct({{2, 6, 10}, {0, 1}});

void BM_WriteSubframesVerbatim(benchmark::State& st) {
    Frame f(8, 1);
    for (auto _ : st) {
        tavol::writer_reset(&f.writer, f.out.data(), static_cast<int32_t>(f.out.size()));
        tavol::write_subframes(f.state->kernels.bitstream, f.state->bit_writer,
                               f.state->channel_states, f.state->channels,
                               f.state->frame_block_size, f.state->lpc_precision);
        tavol::writer_flush(&f.writer);
        benchmark::DoNotOptimize(f.out.data());
    }
    st.SetItemsProcessed(st.iterations() * 2 * kBlock);
}
BENCHMARK(BM_WriteSubframesVerbatim);

// The CRC-16 of a frame: 0 the table version, 1 the carry-less multiply
// twin (where the processor has it), 2 the choice of the CPU's kernel table.
void BM_Crc16Frame(benchmark::State& st) {
    using Crc = uint16_t (*)(const uint8_t*, int32_t);
    const Crc versions[] = {tavol::crc16_table_driven, tavol::crc16_clmul,
                            tavol::kernels_for_mask(tavol::CPU_ALL).bitstream.crc16};
    if (st.range(1) == 1 && !tavol::crc16_clmul_available()) {
        st.SkipWithError("no carry-less multiply here");
        return;
    }
    const Crc crc = versions[st.range(1)];
    std::vector<uint8_t> frame(static_cast<size_t>(st.range(0)));
    std::mt19937 rng(3);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    for (auto _ : st)
        benchmark::DoNotOptimize(crc(frame.data(), static_cast<int32_t>(frame.size())));
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Crc16Frame)->ArgsProduct({{12000}, {0, 1, 2}});

// One partition of Rice codes of Laplacian residuals with parameter k: 0 the
// portable version, 1 the AVX2 twin (where the processor has it).
void BM_RiceRun(benchmark::State& st) {
    const int k = static_cast<int>(st.range(0));
    if (st.range(1) == 1 && !tavol::rice_run_avx2_available()) {
        st.SkipWithError("no AVX2 here");
        return;
    }
    const auto run = st.range(1) == 1 ? tavol::put_rice_run_avx2 : tavol::put_rice_run_portable;
    std::mt19937 rng(9);
    std::exponential_distribution<double> magnitude(1.0 / std::ldexp(1.0, k));
    std::vector<int32_t> residual(kBlock);
    for (auto& r : residual) {
        const auto m = static_cast<int32_t>(magnitude(rng));
        r = rng() % 2 ? m : -m - 1;
    }
    std::vector<uint8_t> out(4 * kBlock * 3);
    tavol::BitWriter w{};
    for (auto _ : st) {
        tavol::writer_reset(&w, out.data(), static_cast<int32_t>(out.size()));
        run(&w, k, residual.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * kBlock);
}
BENCHMARK(BM_RiceRun)->ArgsProduct({{2, 6, 10}, {0, 1}});

void BM_Md5Block(benchmark::State& st) {
    std::vector<int16_t> samples(2 * kBlock);
    std::mt19937 rng(5);
    for (auto& s : samples) s = static_cast<int16_t>(rng());
    tavol::Md5Context ctx{};
    tavol::md5_begin(&ctx);
    for (auto _ : st) tavol::md5_add_samples(&ctx, samples.data(), 2, kBlock);
    benchmark::DoNotOptimize(ctx.a);
    st.SetBytesProcessed(st.iterations() * 4 * kBlock);
}
BENCHMARK(BM_Md5Block);

}  // namespace
