#include "bitstream/cpu.h"

#include <atomic>

#if defined(TAVOL_X86_64)
#include <cpuid.h>
#endif

namespace tavol {
namespace {

CpuFeatures detect_features() {
    CpuFeatures f;
#if defined(TAVOL_X86_64)
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.bmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    // Not every compiler's __builtin_cpu_supports knows MOVBE: its CPUID bit.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    f.movbe = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_MOVBE) != 0;
    f.clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#endif
    return f;
}

KernelLevel detect() {
    return cpu_features().avx2 ? KERNELS_AVX2 : KERNELS_PORTABLE;
}

// Only tests move it after its first use; an atomic, so that a kernel call
// on any thread reads a whole value.
std::atomic<KernelLevel>& level_in_use() {
    static std::atomic<KernelLevel> level{kernel_level_detected()};
    return level;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect_features();
    return features;
}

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
