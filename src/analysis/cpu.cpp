/*
 * Reports AVX2 only when the running x86-64 processor has it, otherwise the build's baseline.
 */
#include "analysis/cpu.h"

namespace tavol {

CpuLevel cpu_level_detected() {
#if defined(TAVOL_X86_64)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return CPU_AVX2;
    return CPU_SSE2;
#else
    return CPU_SCALAR;
#endif
}

}  // namespace tavol
