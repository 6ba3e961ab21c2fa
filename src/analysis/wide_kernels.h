// The hot loop of the Rice search of streams wider than 16 bits: the price
// of one partition order from 64-bit partition sums, with 5-bit parameters
// and escaped partitions. A plain loop, run by every CPU, and AVX2 and
// AVX-512 twins; an encoder's kernel table (kernels.h) holds one.
#pragma once

#include <bit>
#include <cstdint>

#include "bitstream/channel_state.h"
#include "bitstream/cpu.h"

namespace tavol {

// One partition's coding: a Rice parameter (0 to kMaxWideRiceParam), or
// kEscapedPartition with `raw` bits a value, and the bits it is priced at.
struct PartitionChoice {
    int32_t param;
    int32_t raw;
    uint64_t price;
};

// The choice for `count` values (below 2^32) with folded sum `sum` and
// folded values of at most `width` bits (0 to 32). The parameter is the k
// of least (A >> k) + (k + 1) * count with A = sum - count / 2, a sum
// below count / 2 taking k = 0 at the cost sum + count - count / 2; raw
// values of max(1, width) bits take the partition where, with half a bit a
// value added for coded partitions with k > 0 (the estimate's bias), they
// are smaller.
inline PartitionChoice choose_wide_partition(uint64_t sum, int32_t width, uint64_t count) {
    const uint64_t half = count >> 1;
    const bool tiny = sum < half;
    const uint64_t a = sum - half;
    const uint64_t twice = 2 * count;
    const int32_t guess = static_cast<int32_t>(std::bit_width(a) - std::bit_width(twice));
    const int32_t floor_k = guess > 0 ? guess : 0;
    const int32_t step = (a >> (floor_k & 63)) > twice ? 1 : 0;
    int32_t k = guess >= kMaxWideRiceParam ? kMaxWideRiceParam : floor_k + step;
    k = tiny ? 0 : k;
    const uint64_t coded =
        tiny ? sum + count - half : (a >> k) + static_cast<uint64_t>(k + 1) * count;
    const int32_t raw = width > 1 ? width : 1;
    const uint64_t escaped = 5 + count * static_cast<uint64_t>(raw);
    const uint64_t bias = k > 0 ? half : 0;
    const bool escape = raw <= 31 && escaped + bias < coded;
    return {escape ? kEscapedPartition : k, raw, escape ? escaped + bias : coded};
}

// The sum of the prices of `parts` partitions of `count` values each
// (1 <= count < 2^32) from their folded sums and value widths, each chosen
// as choose_wide_partition chooses it; *wide set when some partition
// takes a Rice parameter above 14 (else left alone).
using WideLevelPriceFn = uint64_t (*)(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                                      uint64_t count, bool* wide);

struct WideKernels {
    WideLevelPriceFn level_price;
};

uint64_t wide_level_price_plain(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                                uint64_t count, bool* wide);
// Run only at the AVX2 and AVX-512 levels; elsewhere than on x86-64 they
// are the plain one.
uint64_t wide_level_price_avx2(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                               uint64_t count, bool* wide);
uint64_t wide_level_price_avx512(const uint64_t* sums, const uint8_t* widths, int32_t parts,
                                 uint64_t count, bool* wide);

// The kernels of one level, whatever the CPU. Only call the levels the CPU
// runs.
const WideKernels& wide_kernels_for(KernelLevel level);

}  // namespace tavol
