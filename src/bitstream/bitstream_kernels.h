// The bitstream's kernels of one level: the CRC-16 of every frame and the
// Rice runs of its residuals. An encoder holds one such table, chosen when
// it starts (analysis/kernels.h); the frame writer calls through it.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/cpu.h"

namespace tavol {

using Crc16Fn = uint16_t (*)(const uint8_t* data, int32_t length);
using RiceRunFn = bool (*)(BitWriter* w, int k, const int32_t* residual, int32_t count);

struct BitstreamKernels {
    Crc16Fn crc16;
    RiceRunFn put_rice_run;
};

// The kernels of `level`, each twin taken only where the CPU has what it
// needs (else the portable version). Only ask for levels the CPU runs.
BitstreamKernels bitstream_kernels_for(KernelLevel level);

}  // namespace tavol
