#include "bitstream/cpu.h"

#include <atomic>

namespace tavol {
namespace {

KernelLevel detect() {
#if defined(TAVOL_X86_64)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return KERNELS_AVX2;
#endif
    return KERNELS_PORTABLE;
}

// Only tests move it after its first use; an atomic, so that a kernel call
// on any thread reads a whole value.
std::atomic<KernelLevel>& level_in_use() {
    static std::atomic<KernelLevel> level{kernel_level_detected()};
    return level;
}

}  // namespace

KernelLevel kernel_level_detected() {
    static const KernelLevel detected = detect();
    return detected;
}

KernelLevel kernel_level() {
    return level_in_use().load(std::memory_order_relaxed);
}

KernelLevel force_kernel_level(KernelLevel level) {
    const KernelLevel detected = kernel_level_detected();
    const KernelLevel chosen = level < detected ? level : detected;
    level_in_use().store(chosen, std::memory_order_relaxed);
    return chosen;
}

}  // namespace tavol
