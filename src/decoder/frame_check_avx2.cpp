// The AVX2 build of the frame check's kernels, run only where the CPU
// reports AVX2, BMI2, MOVBE and carry-less multiply: the compiler vectorises
// the portable bodies for it.
#include "bitstream/crc.h"
#include "decoder/frame_check.h"

#if !defined(__x86_64__)
#error "the AVX2 kernels are built for x86-64 alone"
#endif

#define TAVOL_CHECK_TARGET __attribute__((target("avx2,bmi2,movbe")))
#define TAVOL_CHECK_NAMESPACE check_avx2
#include "decoder/frame_check_body.h"

namespace tavol {

const FrameCheckKernels kFrameCheckKernelsAvx2 = {check_avx2::fold_residual,
                                                  check_avx2::fold_residual_wide,
                                                  check_avx2::rice_run_matches,
                                                  check_avx2::subframe_signal16,
                                                  check_avx2::subframe_signal32,
                                                  check_avx2::fold_residual16,
                                                  crc16_clmul,
                                                  check_avx2::strip_wasted};

}  // namespace tavol
