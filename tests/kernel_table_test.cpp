// Each encoder's kernel table: the level every mask reaches on this machine,
// the kernels the table then holds, and encoders of different masks side by
// side writing the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "analysis/kernels.h"
#include "bitstream/crc.h"
#include "bitstream/rice_run.h"
#include "encoder/encoder_state.h"
#include "support/kernel_levels.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol {
namespace {

// Relies on the KernelLevel enumerators rising from scalar to AVX-512, as do the comparisons with
// >= further down.
KernelLevel lower(KernelLevel a, KernelLevel b) {
    return a < b ? a : b;
}

// One row of the mask test. The level is an upper bound: the test lowers it to what the running
// CPU reaches.
struct MaskCase {
    const char* name;
    uint32_t mask;
    KernelLevel level;  // what it reaches on a CPU that has everything
};

// The levels form a ladder, and a missing rung stops the climb: AVX2 without the fast kernels
// stays scalar, and AVX-512 without AVX2 stays portable even though its own bit is set.
const MaskCase kMasks[] = {
    {"nothing", 0, KERNELS_SCALAR},
    {"AVX2 without the fast kernels", CPU_AVX2, KERNELS_SCALAR},
    {"the fast kernels", CPU_FAST, KERNELS_PORTABLE},
    {"all but AVX2", CPU_ALL & ~uint32_t{CPU_AVX2}, KERNELS_PORTABLE},
    {"the fast kernels and AVX2", CPU_FAST | CPU_AVX2, KERNELS_AVX2},
    {"all but AVX-512", CPU_ALL & ~uint32_t{CPU_AVX512}, KERNELS_AVX2},
    {"AVX-512 without AVX2", CPU_FAST | CPU_AVX512, KERNELS_PORTABLE},
    {"the fast kernels, AVX2 and AVX-512", CPU_FAST | CPU_AVX2 | CPU_AVX512, KERNELS_AVX512},
    {"everything", CPU_ALL, kTopKernelLevel},
};

// The kernels a table of `level` must hold, family by family.
void expect_table_of(const Kernels& k, KernelLevel level) {
    // Checks by pointer identity which functions were chosen, not what they compute. The families
    // are first compared with the per-level lookups, then with functions named outright, so a
    // lookup that is wrong in the same way on both sides still fails.
    EXPECT_EQ(k.level, level);
    const LpcKernels& lpc = lpc_kernels_for(level);
    EXPECT_EQ(k.lpc.autocorrelation, lpc.autocorrelation);
    EXPECT_EQ(k.lpc.residual_narrow, lpc.residual_narrow);
    EXPECT_EQ(k.lpc.residual_wide, lpc.residual_wide);
    const SignalKernels& signal = signal_kernels_for(level);
    EXPECT_EQ(k.signal.partition_sums, signal.partition_sums);
    EXPECT_EQ(k.signal.level_costs, signal.level_costs);
    EXPECT_EQ(k.signal.stereo_sums, signal.stereo_sums);
    EXPECT_EQ(k.wide.level_price, wide_kernels_for(level).level_price);
    // Scalar and portable share the plain version, so this choice has three outcomes for four
    // levels.
    EXPECT_EQ(k.wide.level_price, level >= KERNELS_AVX512 ? &wide_level_price_avx512
                                  : level >= KERNELS_AVX2 ? &wide_level_price_avx2
                                                          : &wide_level_price_plain);
    switch (level) {
        case KERNELS_SCALAR:
            EXPECT_EQ(k.lpc.autocorrelation, &autocorrelation_scalar);
            // A null table is how a level says it has no pair kernels; callers have to test for it
            // before indexing.
            EXPECT_EQ(k.lpc.residual_pairs, nullptr);
            EXPECT_EQ(k.bitstream.crc16, &crc16_bytewise);
            EXPECT_EQ(k.bitstream.put_rice_run, &put_rice_run_reference);
            EXPECT_EQ(k.bitstream.md5_add_samples_wide, &md5_add_samples_wide);
            EXPECT_EQ(k.bitstream.md5_pack_samples_wide, &md5_pack_samples_wide);
            break;
        case KERNELS_PORTABLE:
            EXPECT_EQ(k.lpc.autocorrelation, &autocorrelation_portable);
            EXPECT_EQ(k.lpc.residual_pairs, nullptr);
            EXPECT_EQ(k.bitstream.crc16, &crc16_table_driven);
            EXPECT_EQ(k.bitstream.put_rice_run, &put_rice_run_portable);
            EXPECT_EQ(k.bitstream.md5_add_samples_wide, &md5_add_samples_wide);
            EXPECT_EQ(k.bitstream.md5_pack_samples_wide, &md5_pack_samples_wide);
            break;
        // Takes AVX2 and whatever lies above it. A level added above AVX-512 would be held to the
        // AVX-512 expectations until it gets its own case.
        default:
            EXPECT_EQ(k.lpc.autocorrelation,
                      level == KERNELS_AVX2 ? &autocorrelation_avx2 : &autocorrelation_avx512);
            if (level == KERNELS_AVX2) {
                EXPECT_EQ(k.lpc.residual_narrow, kLpcResidualNarrowAvx2);
                EXPECT_EQ(k.lpc.residual_pairs, kLpcResidualPairsAvx2);
            } else {
                EXPECT_EQ(k.lpc.residual_narrow, kLpcResidualNarrowAvx512);
                // VNNI is a feature apart from the AVX-512 level, so a CPU at that level without
                // it keeps the AVX2 pair kernels.
                EXPECT_EQ(k.lpc.residual_pairs,
                          cpu_features().vnni ? kLpcResidualPairsVnni : kLpcResidualPairsAvx2);
            }
            // Carry-less multiplication and the Rice writer have their own availability checks;
            // the level alone doesn't settle them, and the portable versions are accepted as
            // fallbacks here.
            EXPECT_EQ(k.bitstream.crc16,
                      crc16_clmul_available() ? &crc16_clmul : &crc16_table_driven);
            EXPECT_EQ(k.bitstream.put_rice_run,
                      rice_run_avx2_available() ? &put_rice_run_avx2 : &put_rice_run_portable);
            EXPECT_EQ(k.bitstream.md5_add_samples_wide, &md5_add_samples_wide_avx2);
            EXPECT_EQ(k.bitstream.md5_pack_samples_wide, &md5_pack_samples_wide_avx2);
            break;
    }
}

TEST(KernelTables, EveryMaskReachesItsLevel) {
    const KernelLevel top = kernel_level_detected();
    for (const MaskCase& c : kMasks) {
        SCOPED_TRACE(c.name);
        // On a CPU that tops out at AVX2, "everything" must give AVX2, while "nothing" must still
        // give scalar.
        const KernelLevel want = lower(c.level, top);
        EXPECT_EQ(kernel_level_for(c.mask), want);
        expect_table_of(kernels_for_mask(c.mask), want);
    }
    // A level's own mask reaches it, where the CPU runs it.
    for (const KernelLevel level : test::levels_run_here()) {
        // cpu_mask_for and kernel_level_for have to agree in both directions, since encoders below
        // are opened with masks made from levels.
        EXPECT_EQ(kernel_level_for(cpu_mask_for(level)), level);
        expect_table_of(kernels_at(level), level);
    }
}

// The level CI expects of this processor (TAVOL_REQUIRE_KERNELS), so that a
// twin never goes untested because a feature went unnoticed; and the level
// reached, for the log.
TEST(KernelTables, ThisMachineReachesTheRequiredLevel) {
    const int required = test::required_kernel_level();
    // A negative value means the name wasn't recognised. Stopping here keeps it from passing the
    // comparison below, which any level would satisfy.
    ASSERT_GE(required, 0) << "TAVOL_REQUIRE_KERNELS names no kernel level";
    const KernelLevel top = kernel_level_detected();
    std::printf("kernel level reached: %s\n", kernel_level_name(top));
    EXPECT_GE(top, required);
    // expect_table_of accepts the portable fallbacks for these two, so this is where a machine
    // that should have the fast ones fails for lacking them.
    if (required >= KERNELS_AVX2) {
        EXPECT_TRUE(crc16_clmul_available());
        EXPECT_TRUE(rice_run_avx2_available());
    }
    if (required >= KERNELS_AVX512) {
        EXPECT_TRUE(cpu_features().vnni);
    }
}

// Each encoder holds the table of its own mask, its workers too; a
// zero-filled record asks for all the CPU has.
TEST(KernelTables, EachEncoderKeepsItsOwnMask) {
    const int32_t n = 4608;
    // Interleaved stereo: channel 0 at even indices, channel 1 at odd ones.
    std::vector<int16_t> samples(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        samples[2 * i] = static_cast<int16_t>((i * 37) % 2001 - 1000);
        samples[2 * i + 1] = static_cast<int16_t>((i * 91) % 3001 - 1500);
    }
    // Closes the context on every way out, including the early return of a failed ASSERT. Contexts
    // not yet initialised are then closed too, so encoder_close has to accept them.
    struct Open {
        EncoderContext ctx{};
        ~Open() { encoder_close(&ctx); }
    };
    // Sized once and not grown afterwards. Open has a destructor but no copy handling, so a
    // reallocation would copy the contexts and close the old ones while the copies still refer to
    // their state.
    std::vector<Open> encoders(test::levels_run_here().size());
    std::vector<std::vector<uint8_t>> frames;
    for (size_t e = 0; e < encoders.size(); ++e) {
        const KernelLevel level = test::levels_run_here()[e];
        EncoderContext& ctx = encoders[e].ctx;
        ctx.channels = 2;
        ctx.sample_rate = 44100;
        ctx.bits_per_sample = 16;
        ctx.params.compression_level = 8;
        ASSERT_EQ(apply_preset(&ctx.params), 0);
        // The field lists features to withhold, so the level's mask is inverted: its own bits end
        // up 0 and the others 1. That is also why a zero field withholds nothing.
        ctx.cpu_flags_off = ~cpu_mask_for(level);
        ASSERT_GT(encoder_init(&ctx), 0);
        EXPECT_EQ(ctx.state->kernels.level, level);
        // The worker is made from an initialised context and freed while that context is still
        // open.
        EncoderWorker* worker = encoder_worker_new(&ctx);
        ASSERT_NE(worker, nullptr);
        EXPECT_EQ(worker->state.kernels.level, level);
        encoder_worker_free(worker);
    }
    {
        Open zeroed;
        // Overwrites whatever ctx{} set up, so the encoder starts from plain zero bytes,
        // compression level 0 included.
        std::memset(static_cast<void*>(&zeroed.ctx), 0, sizeof zeroed.ctx);
        zeroed.ctx.channels = 1;
        zeroed.ctx.sample_rate = 8000;
        zeroed.ctx.bits_per_sample = 16;
        ASSERT_EQ(apply_preset(&zeroed.ctx.params), 0);
        ASSERT_GT(encoder_init(&zeroed.ctx), 0);
        EXPECT_EQ(zeroed.ctx.state->kernels.level, kernel_level_detected());
    }
    // All open at once, one frame each, in turn: the same bytes.
    for (Open& e : encoders) {
        std::vector<uint8_t> out(static_cast<size_t>(e.ctx.max_frame_size));
        // The first loop opened the encoders and this one uses them, so a table shared between
        // encoders would by now hold the last one's kernels. A result of 0 or less counts as
        // failure.
        const int length = encode_block(&e.ctx, out.data(), samples.data());
        ASSERT_GT(length, 0);
        out.resize(static_cast<size_t>(length));
        frames.push_back(out);
    }
    // The first encoder's frame is the yardstick; the index printed on failure is the position in
    // levels_run_here().
    for (size_t e = 1; e < frames.size(); ++e) EXPECT_EQ(frames[e], frames[0]) << e;
}

}  // namespace
}  // namespace tavol
