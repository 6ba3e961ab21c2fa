#include "analysis/cpu.h"

namespace tavol {

CpuLevel cpu_level_detected() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return CPU_AVX2;
    return CPU_SSE2;
#else
    return CPU_SCALAR;
#endif
}

}  // namespace tavol
