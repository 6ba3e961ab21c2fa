// The kernel table of one encoder: every hot kernel it calls, the
// analysis's and the bitstream's, at one level chosen when the encoder
// starts from the CPU's features and the caller's mask. Every call that
// reaches a kernel takes the table from its caller, so encoders with
// different masks can run side by side, and a test chooses a level by
// building a table rather than by moving anything process-wide.
#pragma once

#include <cstdint>

#include "analysis/lpc_kernels.h"
#include "analysis/signal_kernels.h"
#include "analysis/wide_kernels.h"
#include "bitstream/bitstream_kernels.h"
#include "bitstream/cpu.h"

namespace tavol {

struct Kernels {
    KernelLevel level;
    LpcKernels lpc;
    SignalKernels signal;
    WideKernels wide;
    BitstreamKernels bitstream;
};

// The table of the level this CPU runs under `cpu_mask` (CpuFlags bits).
Kernels kernels_for_mask(uint32_t cpu_mask);

// The table of `level`, or of the CPU's highest when that is lower.
Kernels kernels_at(KernelLevel level);

}  // namespace tavol
