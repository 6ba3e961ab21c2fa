// The kernel tables the tests run: the one an encoder gets by default, every
// level this machine runs, and the level CI says this machine must reach.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/kernels.h"
#include "tavol/encoder.h"

namespace tavol::test {

// The kernels of the CPU's highest level, as encoder_init chooses them by
// default.
inline const Kernels& cpu_kernels() {
    static const Kernels kernels = kernels_for_mask(CPU_ALL);
    return kernels;
}

// Every level this CPU runs, the scalar reference first.
inline std::vector<KernelLevel> levels_run_here() {
    std::vector<KernelLevel> levels;
    for (int l = KERNELS_SCALAR; l <= kernel_level_detected(); ++l)
        levels.push_back(static_cast<KernelLevel>(l));
    return levels;
}

// The level TAVOL_REQUIRE_KERNELS names ("portable", "avx2", ...), which CI
// sets from the processor it runs on so that no twin goes untested for want
// of a feature; the scalar level when it is not set, and -1 for a name that
// is no level.
inline int required_kernel_level() {
    const char* const name = std::getenv("TAVOL_REQUIRE_KERNELS");
    if (!name || *name == '\0') return KERNELS_SCALAR;
    for (int l = KERNELS_SCALAR; l <= kTopKernelLevel; ++l) {
        if (std::strcmp(name, kernel_level_name(static_cast<KernelLevel>(l))) == 0) return l;
    }
    return -1;
}

// Sets TAVOL_KERNELS, which the command line reads for the encoder's mask,
// to the name of `level` while it lives, and puts back what was there.
class KernelsSetting {
  public:
    explicit KernelsSetting(KernelLevel level) {
        const char* const before = std::getenv("TAVOL_KERNELS");
        had_ = before != nullptr;
        if (had_) before_ = before;
        setenv("TAVOL_KERNELS", kernel_level_name(level), 1);
    }
    ~KernelsSetting() {
        if (had_) {
            setenv("TAVOL_KERNELS", before_.c_str(), 1);
        } else {
            unsetenv("TAVOL_KERNELS");
        }
    }
    KernelsSetting(const KernelsSetting&) = delete;
    KernelsSetting& operator=(const KernelsSetting&) = delete;

  private:
    bool had_ = false;
    std::string before_;
};

}  // namespace tavol::test
