// The AVX2 build of the signal kernels, run only where the CPU reports AVX2.
// Only the kernels carry the target attribute, so nothing shared with the
// rest of the program is compiled for AVX2.
#include "analysis/signal_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#define TAVOL_SIGNAL_TARGET __attribute__((target("avx2")))
#define TAVOL_SIGNAL_NAMESPACE signal_avx2
#include "analysis/signal_kernels_body.h"

namespace tavol {

SignalKernels signal_kernels_avx2() {
    return {signal_avx2::partition_sums, signal_avx2::stereo_sums, signal_avx2::fixed_residual};
}

}  // namespace tavol

#endif
