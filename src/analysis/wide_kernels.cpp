/*
 * Prices a whole partition order one partition at a time through choose_wide_partition, and picks
 * the kernel table for a CPU level. Without TAVOL_X86_64 the two AVX names forward to the plain
 * loop, so callers need no conditional code. The AVX2 twin also hands that loop the partitions its
 * own steps leave over.
 */
#include "analysis/wide_kernels.h"

namespace tavol {

uint64_t wide_level_price_plain(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                                uint64_t count, bool* wide) {
    uint64_t total = 0;
    bool any_wide = false;
    for (int32_t j = 0; j < parts; ++j) {
        const PartitionChoice c = choose_wide_partition(sums[j], widths[j], count);
        total += c.price;
        any_wide |= c.param > kMaxRiceParam;
    }
    // Only ever raised, so a flag set by an earlier call survives.
    if (any_wide) *wide = true;
    return total;
}

#if !defined(TAVOL_X86_64)
uint64_t wide_level_price_avx2(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                               uint64_t count, bool* wide) {
    return wide_level_price_plain(sums, widths, parts, count, wide);
}

uint64_t wide_level_price_avx512(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                                 uint64_t count, bool* wide) {
    return wide_level_price_plain(sums, widths, parts, count, wide);
}
#endif

namespace {

constexpr WideKernels kPlain = {wide_level_price_plain};
#if defined(TAVOL_X86_64)
constexpr WideKernels kAvx2 = {wide_level_price_avx2};
constexpr WideKernels kAvx512 = {wide_level_price_avx512};
#endif

}  // namespace

const WideKernels& wide_kernels_for(KernelLevel level) {
#if defined(TAVOL_X86_64)
    // Highest level first, since an AVX-512 level also passes the AVX2 test.
    if (level >= KERNELS_AVX512) return kAvx512;
    if (level >= KERNELS_AVX2) return kAvx2;
#endif
    (void)level;
    return kPlain;
}

}  // namespace tavol
