// Stereo decorrelation: the four codings of a channel pair priced from their
// second-order fixed residuals, the cheapest applied in place.
#include <cstdint>

#include "analysis/analysis.h"
#include "analysis/signal_kernels.h"

namespace tavol {

namespace {

// Bits of the block priced with one Rice parameter; twice the sum of
// magnitudes stands in for the sum of folded residuals.
inline uint64_t single_param_estimate(int64_t sum, int32_t n) {
    const uint64_t twice = 2 * static_cast<uint64_t>(sum);
    const int32_t k = rice_param_estimate(static_cast<uint32_t>(twice), n);
    return static_cast<uint64_t>(k + 1) * static_cast<uint64_t>(n) +
           ((twice - static_cast<uint64_t>(n / 2)) >> k);
}

}  // namespace

int cheapest_stereo_coding(uint64_t left, uint64_t right, uint64_t mid, uint64_t side) {
    // Codings in the order independent, left/side, right/side, mid/side; a
    // later one wins only when strictly cheaper.
    const uint64_t totals[4] = {left + right, left + side, right + side, mid + side};
    int best = 0;
    for (int m = 1; m < 4; ++m) {
        if (totals[m] < totals[best]) best = m;
    }
    return best;
}

int32_t choose_channel_mode(const Kernels& kernels, ChannelState* left, ChannelState* right,
                            int32_t n, int32_t stereo_method) {
    if (n <= 32 || stereo_method == 0) return CHANNELS_INDEPENDENT;
    ChannelState& ch0 = *left;
    ChannelState& ch1 = *right;
    int32_t* __restrict l = ch0.samples;
    int32_t* __restrict r = ch1.samples;

    // One pass for all four sums: left, right, mid, side.
    int64_t sums[4];
    kernels.signal.stereo_sums(l, r, n, sums);
    const uint64_t el = single_param_estimate(sums[0], n);
    const uint64_t er = single_param_estimate(sums[1], n);
    const uint64_t em = single_param_estimate(sums[2], n);
    const uint64_t es = single_param_estimate(sums[3], n);

    switch (cheapest_stereo_coding(el, er, em, es)) {
        case 0:
            return CHANNELS_INDEPENDENT;
        case 1:
            for (int32_t i = 0; i < n; ++i) r[i] = l[i] - r[i];
            ch1.sample_bits += 1;
            return CHANNELS_LEFT_SIDE;
        case 2:
            for (int32_t i = 0; i < n; ++i) l[i] = l[i] - r[i];
            ch0.sample_bits += 1;
            return CHANNELS_RIGHT_SIDE;
        default:
            for (int32_t i = 0; i < n; ++i) {
                const int32_t a = l[i];
                const int32_t b = r[i];
                l[i] = (a + b) >> 1;
                r[i] = a - b;
            }
            ch1.sample_bits += 1;
            return CHANNELS_MID_SIDE;
    }
}

}  // namespace tavol
