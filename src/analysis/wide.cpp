// The analysis of streams of other widths than 16 bits: wasted bits, the
// stereo choice with 64-bit sums (and the 33-bit side channel of a 32-bit
// pair), fixed residuals checked to fit 32 bits, and the Rice search with
// 64-bit partition sums, 5-bit parameters and escaped partitions. Streams
// of 16 bits never come here, so their bytes stay those of the 16-bit path.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "analysis/analysis.h"

namespace tavol {

namespace {

inline uint64_t abs64(int64_t v) {
    return v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The parameter choice of rice_param_estimate without wrap-around and with parameters up
// to `max_param`: the costs (A >> k) + (k + 1) * count fall strictly while
// A >> k > 2 * count and never again afterwards, so the smallest is at the
// first k with A >> k <= 2 * count. A sum below count / 2 takes k = 0.
inline int32_t wide_param(uint64_t sum, uint64_t count, int32_t max_param) {
    const uint64_t half = count >> 1;
    if (sum < half) return 0;
    const uint64_t a = sum - half;
    const uint64_t twice = 2 * count;
    const int32_t guess = std::bit_width(a) - std::bit_width(twice);
    if (guess >= max_param) return max_param;
    const int32_t k = guess > 0 ? guess : 0;
    return k + ((a >> k) > twice ? 1 : 0);
}

// The estimated bits of `count` values with folded sum `sum` at parameter k,
// as the 16-bit search prices them (a sum below count / 2 as the wrapped
// 32-bit cost of k = 0 comes back to).
inline uint64_t wide_cost(uint64_t sum, uint64_t count, int32_t k) {
    const uint64_t half = count >> 1;
    if (sum < half) return sum + count - half;
    return ((sum - half) >> k) + static_cast<uint64_t>(k + 1) * count;
}

// Bits of the whole block priced with one parameter; twice the sum of
// magnitudes stands in for the sum of folded residuals.
inline uint64_t single_param_estimate(uint64_t sum, int32_t n) {
    const uint64_t count = static_cast<uint64_t>(n);
    return wide_cost(2 * sum, count, wide_param(2 * sum, count, kMaxWideRiceParam));
}

inline int32_t trailing_zeros(uint32_t bits) {
    return bits == 0 ? 0 : std::countr_zero(bits);
}

uint32_t low_bits_in_use(const int32_t* x, int32_t n) {
    uint32_t bits = 0;
    for (int32_t i = 0; i < n; ++i) bits |= static_cast<uint32_t>(x[i]);
    return bits;
}

void shift_right(ChannelState* cs, int32_t n, int32_t k) {
    if (k <= 0) return;
    int32_t* __restrict x = cs->samples;
    for (int32_t i = 0; i < n; ++i) x[i] >>= k;
    cs->wasted_bits += k;
    cs->sample_bits -= k;
}

// The stereo choice on a pair whose common wasted bits are already shifted
// out. With `parity_in_mid` (some bits were wasted) the mid channel must
// carry the sum L + R itself: a decoder takes the bit that halving drops
// from the side channel, whose low bit is then a wasted zero. The mid
// channel then costs about a bit per sample more, and is priced so.
int32_t choose_pair(const Kernels& kernels, ChannelState* left, ChannelState* right, int32_t n,
                    int32_t stereo_method, bool parity_in_mid) {
    if (n <= 32 || stereo_method == 0) return CHANNELS_INDEPENDENT;
    int32_t* __restrict l = left->samples;
    int32_t* __restrict r = right->samples;
    // The side channel of a 32-bit pair has 33 bits, which the channel
    // records cannot hold: such a pair is coded apart unless every
    // difference of the block fits 32 bits.
    if (left->sample_bits + 1 > 32) {
        for (int32_t i = 0; i < n; ++i) {
            const int64_t d = static_cast<int64_t>(l[i]) - r[i];
            if (d < INT32_MIN || d > INT32_MAX) return CHANNELS_INDEPENDENT;
        }
    }

    uint64_t sl = 0, sr = 0, sm = 0, ss = 0;
    if (left->sample_bits <= 28 && right->sample_bits <= 28) {
        // Second differences and their sums and differences fit 32 bits: the
        // stereo kernel of the 16-bit path serves. The sum L + R is priced at
        // twice its half.
        int64_t sums[4];
        kernels.signal.stereo_sums(l, r, n, sums);
        sl = static_cast<uint64_t>(sums[0]);
        sr = static_cast<uint64_t>(sums[1]);
        sm = static_cast<uint64_t>(sums[2]) * (parity_in_mid ? 2 : 1);
        ss = static_cast<uint64_t>(sums[3]);
    } else {
        for (int32_t i = 2; i < n; ++i) {
            const int64_t a =
                static_cast<int64_t>(l[i]) - 2 * static_cast<int64_t>(l[i - 1]) + l[i - 2];
            const int64_t b =
                static_cast<int64_t>(r[i]) - 2 * static_cast<int64_t>(r[i - 1]) + r[i - 2];
            sl += abs64(a);
            sr += abs64(b);
            sm += abs64(parity_in_mid ? a + b : (a + b) >> 1);
            ss += abs64(a - b);
        }
    }
    const uint64_t el = single_param_estimate(sl, n);
    const uint64_t er = single_param_estimate(sr, n);
    const uint64_t em = single_param_estimate(sm, n);
    const uint64_t es = single_param_estimate(ss, n);

    switch (cheapest_stereo_coding(el, er, em, es)) {
        case 0:
            return CHANNELS_INDEPENDENT;
        case 1:
            for (int32_t i = 0; i < n; ++i) r[i] = l[i] - r[i];
            right->sample_bits += 1;
            return CHANNELS_LEFT_SIDE;
        case 2:
            for (int32_t i = 0; i < n; ++i) l[i] = l[i] - r[i];
            left->sample_bits += 1;
            return CHANNELS_RIGHT_SIDE;
        default:
            for (int32_t i = 0; i < n; ++i) {
                const int64_t a = l[i];
                const int64_t b = r[i];
                l[i] = static_cast<int32_t>(parity_in_mid ? a + b : (a + b) >> 1);
                r[i] = static_cast<int32_t>(a - b);
            }
            if (parity_in_mid) {
                // One wasted bit fewer: the sum's low bit is real.
                left->wasted_bits -= 1;
                left->sample_bits += 1;
            }
            right->sample_bits += 1;
            return CHANNELS_MID_SIDE;
    }
}

}  // namespace

int32_t prepare_extended_channels(const Kernels& kernels, ChannelState* channels, int count,
                                  int32_t n, int32_t stereo_method) {
    // Bits wasted by every channel come out before the stereo choice, so
    // that it judges the signal as a narrower stream would hold it.
    uint32_t bits[kMaxChannels];
    uint32_t in_use = 0;
    for (int c = 0; c < count; ++c) {
        bits[c] = low_bits_in_use(channels[c].samples, n);
        in_use |= bits[c];
    }
    const int32_t common = trailing_zeros(in_use);
    for (int c = 0; c < count; ++c) shift_right(&channels[c], n, common);

    const int32_t mode =
        count == 2 ? choose_pair(kernels, &channels[0], &channels[1], n, stereo_method, common > 0)
                   : CHANNELS_APART;
    // A channel may waste more bits than the others, or than the pair's
    // side and mid signals show; the channels the stereo coding left alone
    // have their bits known already.
    const bool changed[2] = {mode == CHANNELS_RIGHT_SIDE || mode == CHANNELS_MID_SIDE,
                             mode == CHANNELS_LEFT_SIDE || mode == CHANNELS_MID_SIDE};
    for (int c = 0; c < count; ++c) {
        const uint32_t own =
            c < 2 && changed[c] ? low_bits_in_use(channels[c].samples, n) : bits[c] >> common;
        shift_right(&channels[c], n, trailing_zeros(own));
    }
    return mode;
}

bool compute_fixed_residual_checked(const Kernels& kernels, int32_t* residual,
                                    const int32_t* samples, int32_t n, int32_t order,
                                    int32_t sample_bits) {
    // |residual| <= 2^order * 2^(sample_bits - 1): within 32 bits the fast
    // kernels are exact.
    if (sample_bits + order <= 31) {
        compute_fixed_residual(kernels, residual, samples, n, order);
        return true;
    }
    if (order < 0 || order > kMaxFixedOrder) return true;
    for (int32_t i = 0; i < order && i < n; ++i) residual[i] = samples[i];
    for (int32_t i = order; i < n; ++i) {
        const int64_t x0 = samples[i];
        int64_t e = x0;
        switch (order) {
            case 1:
                e = x0 - samples[i - 1];
                break;
            case 2:
                e = x0 - 2 * static_cast<int64_t>(samples[i - 1]) + samples[i - 2];
                break;
            case 3:
                e = x0 - 3 * static_cast<int64_t>(samples[i - 1]) +
                    3 * static_cast<int64_t>(samples[i - 2]) - samples[i - 3];
                break;
            case 4:
                e = x0 - 4 * static_cast<int64_t>(samples[i - 1]) +
                    6 * static_cast<int64_t>(samples[i - 2]) -
                    4 * static_cast<int64_t>(samples[i - 3]) + samples[i - 4];
                break;
            default:
                break;
        }
        if (e < INT32_MIN || e > INT32_MAX) return false;
        residual[i] = static_cast<int32_t>(e);
    }
    return true;
}

uint32_t rice_partition_search_extended(const Kernels& kernels, RiceParams* rice, int32_t pmin,
                                        int32_t pmax, const int32_t* residual, int32_t n,
                                        int32_t order) {
    if (pmin > pmax) return kUnfitSize;

    // Level pmax from the residual, the coarser levels by merging: the bit
    // length of the largest folded value, the width an escaped partition
    // needs, and the folded sums in 64 bits.
    uint64_t sums[kMaxPartitionOrder + 1][1 << kMaxPartitionOrder];
    uint8_t widths[kMaxPartitionOrder + 1][1 << kMaxPartitionOrder];
    const int32_t finest = 1 << pmax;
    const int32_t s = n >> pmax;
    uint32_t all = 0;
    for (int32_t j = 0; j < finest; ++j) {
        const int32_t begin = j == 0 ? order : j * s;
        const int32_t end = (j + 1) * s;
        uint32_t bits = 0;
        for (int32_t i = begin; i < end; ++i) bits |= fold_residual(residual[i]);
        widths[pmax][j] = static_cast<uint8_t>(std::bit_width(bits));
        all |= bits;
    }
    if (std::bit_width(all) + std::bit_width(static_cast<uint32_t>(s)) <= 32) {
        // No partition's sum reaches 2^32: the 16-bit search's kernel serves.
        uint32_t narrow[1 << kMaxPartitionOrder];
        kernels.signal.partition_sums(residual, n, order, pmax, narrow);
        for (int32_t j = 0; j < finest; ++j) sums[pmax][j] = narrow[j];
    } else {
        for (int32_t j = 0; j < finest; ++j) {
            const int32_t begin = j == 0 ? order : j * s;
            const int32_t end = (j + 1) * s;
            uint64_t sum = 0;
            for (int32_t i = begin; i < end; ++i) sum += fold_residual(residual[i]);
            sums[pmax][j] = sum;
        }
    }
    for (int32_t p = pmax - 1; p >= pmin; --p) {
        for (int32_t j = 0; j < (1 << p); ++j) {
            sums[p][j] = sums[p + 1][2 * j] + sums[p + 1][2 * j + 1];
            widths[p][j] = std::max(widths[p + 1][2 * j], widths[p + 1][2 * j + 1]);
        }
    }

    // Each order priced by the kernel (partition 0, short of the warm-up
    // samples, apart), the winner's parameters filled in once.
    uint64_t best_total = 0;
    int32_t best_order = -1;
    for (int32_t p = pmin; p <= pmax; ++p) {
        const uint64_t len = static_cast<uint64_t>(n >> p);
        const int32_t parts = 1 << p;
        const PartitionChoice first = choose_wide_partition(sums[p][0], widths[p][0], len - order);
        bool wide = first.param > kMaxRiceParam;
        uint64_t total = first.price;
        if (parts > 1)
            total += kernels.wide.level_price(sums[p] + 1, widths[p] + 1, parts - 1, len, &wide);
        total += static_cast<uint64_t>(wide ? 5 : 4) * static_cast<uint64_t>(parts);
        // Equal totals go to the finer partitioning.
        if (best_order < 0 || total <= best_total) {
            best_total = total;
            best_order = p;
        }
    }
    const uint64_t len = static_cast<uint64_t>(n >> best_order);
    rice->partition_order = best_order;
    for (int32_t j = 0; j < (1 << best_order); ++j) {
        const PartitionChoice c = choose_wide_partition(sums[best_order][j], widths[best_order][j],
                                                        j == 0 ? len - order : len);
        rice->rice_params[j] = c.param;
        rice->raw_bits[j] = static_cast<uint8_t>(c.param == kEscapedPartition ? c.raw : 0);
    }
    return best_total >= kUnfitSize ? kUnfitSize - 1 : static_cast<uint32_t>(best_total);
}

}  // namespace tavol
