// The bitstream's kernels of one level: the CRC-16 of every frame, the
// Rice runs of its residuals and the MD5 feed of samples wider than 16
// bits, or their bytes packed for a pump (md5_pump.h). An encoder holds one
// such table, chosen when it starts (analysis/kernels.h); the frame writer
// calls through it.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/cpu.h"
#include "bitstream/md5.h"

namespace tavol {

using Crc16Fn = uint16_t (*)(const uint8_t* data, int32_t length);
using RiceRunFn = bool (*)(BitWriter* w, int k, const int32_t* residual, int32_t count);
// md5_add_samples_wide or its twin (bitstream/md5.h).
using Md5SamplesFn = void (*)(Md5Context* ctx, const int32_t* samples, int channels, int count,
                              int bytes);
// md5_pack_samples_wide or its twin.
using Md5PackFn = void (*)(uint8_t* out, const int32_t* samples, uint32_t total, int bytes);

struct BitstreamKernels {
    Crc16Fn crc16;
    RiceRunFn put_rice_run;
    Md5SamplesFn md5_add_samples_wide;
    Md5PackFn md5_pack_samples_wide;
};

// The kernels of `level`, each twin taken only where the CPU has what it
// needs (else the portable version). Only ask for levels the CPU runs.
BitstreamKernels bitstream_kernels_for(KernelLevel level);

}  // namespace tavol
