// The baseline build of the signal kernels and the choice of the build in use.
#include "analysis/signal_kernels.h"

#define TAVOL_SIGNAL_TARGET
#define TAVOL_SIGNAL_NAMESPACE signal_plain
#include "analysis/signal_kernels_body.h"

namespace tavol {

#if defined(TAVOL_X86_64)
SignalKernels signal_kernels_avx2();
#endif

SignalKernels signal_kernels_for(CpuLevel level) {
#if defined(TAVOL_X86_64)
    if (level >= CPU_AVX2) return signal_kernels_avx2();
#else
    (void)level;
#endif
    return {signal_plain::partition_sums, signal_plain::stereo_sums, signal_plain::fixed_residual,
            signal_plain::level_costs_plain};
}

namespace {

struct KernelChoice {
    CpuLevel level;
    SignalKernels kernels;
};

KernelChoice& kernel_choice() {
    static KernelChoice choice = [] {
        const CpuLevel level = cpu_level_detected();
        return KernelChoice{level, signal_kernels_for(level)};
    }();
    return choice;
}

}  // namespace

const SignalKernels& signal_kernels() {
    return kernel_choice().kernels;
}

CpuLevel signal_use_kernels(CpuLevel level) {
    const CpuLevel detected = cpu_level_detected();
    KernelChoice& choice = kernel_choice();
    choice.level = level < detected ? level : detected;
    choice.kernels = signal_kernels_for(choice.level);
    return choice.level;
}

}  // namespace tavol
