/*
 * Turns a CPU mask into one level, which then selects all four kernel groups.
 */
#include "analysis/kernels.h"

#include "tavol/encoder.h"

namespace tavol {

Kernels kernels_for_mask(uint32_t cpu_mask) {
    const KernelLevel level = kernel_level_for(cpu_mask);
    return Kernels{level, lpc_kernels_for(level), signal_kernels_for(level),
                   wide_kernels_for(level), bitstream_kernels_for(level)};
}

Kernels kernels_at(KernelLevel level) {
    // Going through a mask lowers a level this CPU cannot run.
    return kernels_for_mask(cpu_mask_for(level));
}

}  // namespace tavol
