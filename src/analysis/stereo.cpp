// Stereo decorrelation: the four codings of a channel pair priced from their
// second-order fixed residuals, the cheapest applied in place.
#include <cstdint>

#include "analysis/analysis.h"

namespace tavol {

namespace {

struct StereoSums {
    int64_t left, right, mid, side;
};

inline int64_t abs64(int32_t v) {
    return v < 0 ? -static_cast<int64_t>(v) : v;
}

// One pass for all four sums. Kept branch-free and free of loop-carried
// dependencies other than the four additions, so it vectorises.
StereoSums second_order_sums(const int32_t* __restrict l, const int32_t* __restrict r, int32_t n) {
    int64_t sl = 0, sr = 0, sm = 0, ss = 0;
    for (int32_t i = 2; i < n; ++i) {
        const int32_t a = l[i] - 2 * l[i - 1] + l[i - 2];
        const int32_t b = r[i] - 2 * r[i - 1] + r[i - 2];
        sl += abs64(a);
        sr += abs64(b);
        sm += abs64((a + b) >> 1);
        ss += abs64(a - b);
    }
    return {sl, sr, sm, ss};
}

// Bits of the block priced with one Rice parameter; twice the sum of
// magnitudes stands in for the sum of folded residuals.
inline uint64_t single_param_estimate(int64_t sum, int32_t n) {
    const uint64_t twice = 2 * static_cast<uint64_t>(sum);
    const int32_t k = rice_param_estimate(static_cast<uint32_t>(twice), n);
    return static_cast<uint64_t>(k + 1) * static_cast<uint64_t>(n) +
           ((twice - static_cast<uint64_t>(n / 2)) >> k);
}

}  // namespace

void choose_channel_mode(EncoderState* state) {
    const int32_t n = state->frame_block_size;
    if (n <= 32 || state->params.stereo_method == 0) {
        state->channel_mode = 1;
        return;
    }
    ChannelState& ch0 = state->channel_states[0];
    ChannelState& ch1 = state->channel_states[1];
    int32_t* __restrict l = ch0.samples;
    int32_t* __restrict r = ch1.samples;

    const StereoSums sums = second_order_sums(l, r, n);
    const uint64_t el = single_param_estimate(sums.left, n);
    const uint64_t er = single_param_estimate(sums.right, n);
    const uint64_t em = single_param_estimate(sums.mid, n);
    const uint64_t es = single_param_estimate(sums.side, n);

    // Codings in the order independent, left/side, right/side, mid/side; a
    // later one wins only when strictly cheaper.
    const uint64_t totals[4] = {el + er, el + es, er + es, em + es};
    int best = 0;
    for (int m = 1; m < 4; ++m) {
        if (totals[m] < totals[best]) best = m;
    }

    switch (best) {
        case 0:
            state->channel_mode = 1;
            break;
        case 1:
            state->channel_mode = 8;
            for (int32_t i = 0; i < n; ++i) r[i] = l[i] - r[i];
            ch1.sample_bits += 1;
            break;
        case 2:
            state->channel_mode = 9;
            for (int32_t i = 0; i < n; ++i) l[i] = l[i] - r[i];
            ch0.sample_bits += 1;
            break;
        default:
            state->channel_mode = 10;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t a = l[i];
                const int32_t b = r[i];
                l[i] = (a + b) >> 1;
                r[i] = a - b;
            }
            ch1.sample_bits += 1;
            break;
    }
}

}  // namespace tavol
