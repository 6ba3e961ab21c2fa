/*
 * Reads the CPU's features once and turns them, together with a caller's mask, into a kernel
 * level. Levels form a ladder that is climbed from the scalar one, so a level counts only when the
 * mask and the CPU allow it and those below it. The way back, from a level to a mask, sets the
 * same ladder of bits.
 */
#include "bitstream/cpu.h"

#include "tavol/encoder.h"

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
    // __builtin_cpu_supports checks that the OS saves the AVX-512 state too.
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512cd");
    f.vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
    f.vbmi = f.avx512 && __builtin_cpu_supports("avx512vbmi");
    f.vpclmul = f.avx512 && f.clmul && __builtin_cpu_supports("vpclmulqdq");
#endif
    return f;
}

// The mask bit of each level above the scalar one, in order.
constexpr uint32_t kLevelBits[] = {CPU_FAST, CPU_AVX2, CPU_AVX512};

bool cpu_runs(KernelLevel level) {
    switch (level) {
        case KERNELS_SCALAR:
        case KERNELS_PORTABLE:
            return true;
        case KERNELS_AVX2:
            return cpu_features().avx2;
        case KERNELS_AVX512:
            return cpu_features().avx512;
    }
    return false;
}

}  // namespace

const CpuFeatures& cpu_features() {
    // A function-local static is initialised once even if several threads arrive together; later
    // calls return the same object.
    static const CpuFeatures features = detect_features();
    return features;
}

KernelLevel kernel_level_for(uint32_t cpu_mask) {
    KernelLevel level = KERNELS_SCALAR;
    for (int next = KERNELS_PORTABLE; next <= kTopKernelLevel; ++next) {
        const KernelLevel candidate = static_cast<KernelLevel>(next);
        // Stops at the first rung that fails instead of skipping it: a mask with CPU_FAST and
        // CPU_AVX512 but not CPU_AVX2 gives KERNELS_PORTABLE. The scalar level has no bit, hence
        // the index next - 1.
        if ((cpu_mask & kLevelBits[next - 1]) == 0 || !cpu_runs(candidate)) break;
        level = candidate;
    }
    return level;
}

KernelLevel kernel_level_detected() {
    static const KernelLevel detected = kernel_level_for(CPU_ALL);
    return detected;
}

uint32_t cpu_mask_for(KernelLevel level) {
    uint32_t mask = 0;
    // KERNELS_AVX2 gives CPU_FAST | CPU_AVX2, and KERNELS_SCALAR gives 0.
    for (int l = KERNELS_PORTABLE; l <= level && l <= kTopKernelLevel; ++l)
        mask |= kLevelBits[l - 1];
    return mask;
}

const char* kernel_level_name(KernelLevel level) {
    switch (level) {
        case KERNELS_SCALAR:
            return "scalar";
        case KERNELS_PORTABLE:
            return "portable";
        case KERNELS_AVX2:
            return "avx2";
        case KERNELS_AVX512:
            return "avx512";
    }
    return "unknown";
}

}  // namespace tavol
