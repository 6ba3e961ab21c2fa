// Signal analysis: the stereo coding, each channel's subframe kind and
// predictor, the LPC coefficients and order, and the Rice partitioning, all
// chosen by estimated size. Every call that reaches a kernel takes the
// encoder's kernel table (kernels.h).
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/kernels.h"
#include "bitstream/bit_writer.h"
#include "bitstream/channel_state.h"
#include "tavol/params.h"

namespace tavol {

// ---- Rice parameter and partition search ----

// fold_residual, the folded value of a residual, is the bit writer's
// (bit_writer.h).

// The Rice parameter (0 to 14) for `count` values whose folded sum is `sum`.
int32_t rice_param_estimate(uint32_t sum, int32_t count);

// p lowered to the largest partition order the block length and the
// predictor order allow.
int32_t partition_order_limit(int32_t p, int32_t n, int32_t order);

// Searches partition orders pmin to pmax for residual[order .. n-1], copies
// the best into `rice` and returns its estimated cost in bits.
uint32_t rice_partition_search(const Kernels& kernels, RiceParams* rice, int32_t pmin, int32_t pmax,
                               const int32_t* residual, int32_t n, int32_t order);

// Estimated size of a FIXED subframe, header excluded; fills `rice`.
uint32_t fixed_subframe_bits(const Kernels& kernels, RiceParams* rice, int32_t pmin, int32_t pmax,
                             const int32_t* residual, int32_t n, int32_t order,
                             int32_t sample_bits);

// Estimated size of an LPC subframe, header excluded; fills `rice`.
uint32_t lpc_subframe_bits(const Kernels& kernels, RiceParams* rice, int32_t pmin, int32_t pmax,
                           const int32_t* residual, int32_t n, int32_t order, int32_t sample_bits,
                           int32_t precision);

// The search for streams of other widths than 16 bits (rice->extended):
// 64-bit partition sums, parameters up to 30 and escaped partitions where
// raw values are smaller. rice_partition_search hands such records over.
uint32_t rice_partition_search_extended(const Kernels& kernels, RiceParams* rice, int32_t pmin,
                                        int32_t pmax, const int32_t* residual, int32_t n,
                                        int32_t order);

// ---- LPC analysis ----

// Windows and autocorrelates the block, derives predictor coefficients and
// quantises the rows the order method needs into qcoefs/qshifts. Returns the
// order the analysis stands for. `window` is scratch of at least n + 1.
int32_t lpc_analyze(const Kernels& kernels, const int32_t* samples, int32_t n, int32_t max_order,
                    int32_t precision, int32_t order_method, int32_t qcoefs[32][32],
                    int32_t qshifts[32], double* window);

// Warm-up samples and residual of a quantised predictor; the prediction sum
// is formed in 64 bits, as a decoder computes it. Returns false when some
// residual does not fit in signed 32 bits: no decoder could reproduce such a
// subframe, so the caller must not choose it (the stored values are then
// meaningless).
bool compute_lpc_residual(const Kernels& kernels, int32_t* residual, const int32_t* samples,
                          int32_t n, int32_t order, const int32_t* coefs, int32_t shift);

// ---- Window sets (EncoderParams::window_set) ----

// The number of windows of a set beside the classic window of lpc_window,
// which every set holds: 0 for set 0 (the classic window alone) and for
// unknown sets.
int32_t window_count(int32_t set);

// The weights of window `index` of `set` for a block of n samples, into
// w[0 .. n - 1].
void make_window(int32_t set, int32_t index, int32_t n, double* w);

// win[i] = weights[i] * samples[i] for i < n, and win[n] = 0.
void apply_window(const double* weights, const int32_t* samples, int32_t n, double* win);

// The weights of every window of a set for blocks of one length, made once
// and kept, so that a stream of blocks of that length makes them once. A
// few lengths are kept at a time: the variable block size search and a
// stream's last block use several.
struct WindowBank {
    int32_t set = 0;
    int32_t n = 0;
    std::unique_ptr<double[]> weights;  // window_count(set) * n
};
inline constexpr int kWindowBankSlots = 6;
struct WindowBanks {
    WindowBank slots[kWindowBankSlots];
    int next = 0;
};

// The weights of `set` for n samples, window k at k * n, made in a slot of
// `banks` when no slot has them; null when memory runs out.
const double* window_weights(WindowBanks* banks, int32_t set, int32_t n);

// Derives predictor coefficients from an already windowed block, as
// lpc_analyze does after its window: the unquantised rows into coefs (the
// estimated order's row alone for order method 1), the quantised ones into
// qcoefs/qshifts. Returns the order the analysis stands for.
int32_t lpc_analyze_windowed(const Kernels& kernels, const double* window, int32_t n,
                             int32_t max_order, int32_t precision, int32_t order_method,
                             double coefs[32][32], int32_t qcoefs[32][32], int32_t qshifts[32]);

// ---- Prediction order selection ----

// The largest size estimate: the size of an order whose residual does not
// fit in signed 32 bits and of a candidate not evaluated yet, so that it is
// never strictly smaller than any other.
inline constexpr uint32_t kUnfitSize = UINT32_MAX;

// The order a search kept, with its size: the first evaluated of the
// smallest size, or order 0 when none was evaluated or none fits.
struct KeptOrder {
    int32_t order = 0;
    uint32_t size = kUnfitSize;
};

struct OrderSearch {
    const Kernels* kernels;
    const int32_t* samples;
    int32_t n;
    int32_t min_order;
    int32_t max_order;
    int32_t order_method;
    int32_t analysis_order;  // the result of lpc_analyze
    const int32_t (*qcoefs)[32];
    const int32_t* qshifts;
    int32_t min_partition_order;
    int32_t max_partition_order;
    int32_t sample_bits;
    int32_t precision;
    int32_t* residual;  // scratch: overwritten by every evaluation
    RiceParams* rice;   // scratch: overwritten by every evaluation
    // Test seam, null in the encoder: when set, evaluating an order calls
    // this instead of computing its residual and size.
    uint32_t (*evaluate_hook)(void* context, int32_t order) = nullptr;
    void* hook_context = nullptr;
    // Optional, all three or none: room for a second residual and
    // partitioning. The search then keeps the residual and partitioning of
    // the order it reports in *kept in `residual` and `rice` when it
    // returns, so that the caller need not compute them again.
    int32_t* spare_residual = nullptr;
    RiceParams* spare_rice = nullptr;
    KeptOrder* kept = nullptr;
    // Optional: room for n values, where the search builds the block's
    // 16-bit pairs once for all the orders it evaluates, when the kernels
    // have pair kernels and the samples fit 16 bits.
    int32_t* pairs = nullptr;
};

// The chosen LPC order (1 to max), or -1 for an unknown order method. An
// order whose residual does not fit 32 bits is chosen only when no candidate
// evaluated fits (or, for "maximum" and "estimate", without a look): the
// caller recomputes the residual of the returned order and must code the
// channel VERBATIM when compute_lpc_residual reports that it does not fit.
int32_t select_lpc_order(const OrderSearch* search);

// ---- Subframe decision and fixed prediction ----

// Warm-up samples and residual of the fixed predictor of order 0 to 4.
void compute_fixed_residual(const Kernels& kernels, int32_t* residual, const int32_t* samples,
                            int32_t n, int32_t order);

// Chooses and fills the subframe of a channel of n samples with the
// prediction settings of `params`; `window` is scratch of at least n + 2.
// `banks` holds the weights of params.window_set (may be null when that is
// 0). Returns its estimated size in bits (header excluded), or -1 for an
// unknown order method or when memory for the windows runs out.
int32_t encode_channel(const Kernels& kernels, ChannelState* channel, int32_t n,
                       const EncoderParams& params, int32_t lpc_precision, double* window,
                       WindowBanks* banks = nullptr);

// Makes the channel's subframe a verbatim one of its n samples, as they are
// (decorrelated or not). Returns its size in bits (header excluded).
int32_t make_verbatim(ChannelState* channel, int32_t n);

// The fixed residual of a channel of `sample_bits` bits, formed in 64 bits
// where 32 could overflow. Returns false when some residual does not fit
// in signed 32 bits (the stored values are then meaningless).
bool compute_fixed_residual_checked(const Kernels& kernels, int32_t* residual,
                                    const int32_t* samples, int32_t n, int32_t order,
                                    int32_t sample_bits);

// ---- Stereo decorrelation ----

// The cheapest coding of a channel pair from the estimated bits of its
// left, right, mid and side signals: 0 independent, 1 left/side, 2
// right/side, 3 mid/side. A later coding wins only when strictly cheaper,
// at every width alike: the stored bytes depend on it.
int cheapest_stereo_coding(uint64_t left, uint64_t right, uint64_t mid, uint64_t side);

// Chooses the coding of a channel pair of n samples (with stereo_method 0
// always CHANNELS_INDEPENDENT), transforms the two channels' samples in
// place and returns the ChannelMode.
int32_t choose_channel_mode(const Kernels& kernels, ChannelState* left, ChannelState* right,
                            int32_t n, int32_t stereo_method);

// For streams of other widths than 16 bits: shifts out the bits that every
// channel of the block wastes, chooses the coding of a pair as
// choose_channel_mode does (in 64-bit sums; a 32-bit pair only where its
// side signal fits 32 bits), then shifts out each channel's own wasted
// bits. The channels' sample_bits are the stream's width and their
// wasted_bits 0 on entry. Returns the ChannelMode.
int32_t prepare_extended_channels(const Kernels& kernels, ChannelState* channels, int count,
                                  int32_t n, int32_t stereo_method);

}  // namespace tavol
