// The subframe decision of one channel (constant, verbatim, fixed or LPC)
// and the fixed predictors of orders 0 to 4.
#include <cstdint>
#include <cstring>

#include "analysis/analysis.h"
#include "analysis/lpc_internal.h"
#include "analysis/signal_kernels.h"

namespace tavol {

namespace {

bool is_constant(const int32_t* x, int32_t n) {
    if (n == 1) return true;
    if (n < 2 || x[1] != x[0]) return false;
    const int32_t v = x[1];
    for (int32_t i = 2; i < n; ++i) {
        if (x[i] != v) return false;
    }
    return true;
}

int32_t code_fixed(const Kernels& kernels, ChannelState* cs, int32_t n, const EncoderParams& p) {
    const int32_t hi =
        p.max_prediction_order < kMaxFixedOrder ? p.max_prediction_order : kMaxFixedOrder;
    const int32_t lo =
        p.min_prediction_order < kMaxFixedOrder ? p.min_prediction_order : kMaxFixedOrder;
    uint32_t size[kMaxFixedOrder + 1];
    int32_t best = lo;
    size[lo] = kUnfitSize;
    int32_t last = hi;  // the order whose residual the channel holds
    for (int32_t o = lo; o <= hi; ++o) {
        if (cs->rice.extended) {
            // A residual that does not fit 32 bits cannot be coded; the
            // orders above it are not tried.
            if (!compute_fixed_residual_checked(kernels, cs->residual, cs->samples, n, o,
                                                cs->sample_bits)) {
                if (best == o) return make_verbatim(cs, n);
                last = o;
                break;
            }
        } else {
            compute_fixed_residual(kernels, cs->residual, cs->samples, n, o);
        }
        size[o] = fixed_subframe_bits(kernels, &cs->rice, p.min_partition_order,
                                      p.max_partition_order, cs->residual, n, o, cs->sample_bits);
        if (size[o] < size[best]) best = o;
    }
    cs->order = best;
    cs->subframe_type = SUBFRAME_FIXED;
    cs->type_code = SUBFRAME_FIXED + best;
    if (best == last) return static_cast<int32_t>(size[last]);
    // The residual and partitioning left behind belong to the last order tried.
    if (cs->rice.extended)
        compute_fixed_residual_checked(kernels, cs->residual, cs->samples, n, best,
                                       cs->sample_bits);
    else
        compute_fixed_residual(kernels, cs->residual, cs->samples, n, best);
    return static_cast<int32_t>(fixed_subframe_bits(kernels, &cs->rice, p.min_partition_order,
                                                    p.max_partition_order, cs->residual, n, best,
                                                    cs->sample_bits));
}

// The order search of a channel's LPC analysis, with room to keep the
// residual and partitioning of the order it chooses.
OrderSearch order_search(const Kernels& kernels, ChannelState* cs, int32_t n,
                         const EncoderParams& p, int32_t analysis_order,
                         const int32_t (*qcoefs)[kMaxLpcOrder], const int32_t* qshifts,
                         int32_t precision, RiceParams* spare_rice, KeptOrder* kept) {
    return {
        .kernels = &kernels,
        .samples = cs->samples,
        .n = n,
        .min_order = p.min_prediction_order,
        .max_order = p.max_prediction_order,
        .order_method = p.order_method,
        .analysis_order = analysis_order,
        .qcoefs = qcoefs,
        .qshifts = qshifts,
        .min_partition_order = p.min_partition_order,
        .max_partition_order = p.max_partition_order,
        .sample_bits = cs->sample_bits,
        .precision = precision,
        .residual = cs->residual,
        .rice = &cs->rice,
        .spare_residual = cs->spare_residual,
        .spare_rice = spare_rice,
        .kept = kept,
        .pairs = cs->pairs,
    };
}

int32_t code_lpc(const Kernels& kernels, ChannelState* cs, int32_t n, const EncoderParams& p,
                 int32_t precision, double* window) {
    int32_t qcoefs[kMaxLpcOrder][kMaxLpcOrder];
    int32_t qshifts[kMaxLpcOrder];
    // The spare partitioning searches as the channel's own does.
    RiceParams spare_rice;
    spare_rice.extended = cs->rice.extended;
    KeptOrder kept;
    const int32_t analysis_order = lpc_analyze(kernels, cs->samples, n, p.max_prediction_order,
                                               precision, p.order_method, qcoefs, qshifts, window);

    const OrderSearch search = order_search(kernels, cs, n, p, analysis_order, qcoefs, qshifts,
                                            precision, &spare_rice, &kept);
    const int32_t order = select_lpc_order(&search);
    if (order < 0) return -1;

    cs->order = order;
    cs->subframe_type = SUBFRAME_LPC;
    cs->type_code = SUBFRAME_LPC + (order - 1);
    cs->shift = qshifts[order - 1];
    cs->precision = 0;
    std::memcpy(cs->coefs, qcoefs[order - 1], static_cast<size_t>(order) * sizeof(int32_t));
    // The search left the order it kept in the record: the same residual
    // and partitioning as computing them again.
    if (kept.order == order) return static_cast<int32_t>(kept.size);
    // A residual outside signed 32 bits cannot be stored, and wrapping it
    // would decode to other audio; such a channel is stored as it is.
    if (!compute_lpc_residual(kernels, cs->residual, cs->samples, n, order, cs->coefs, cs->shift)) {
        return make_verbatim(cs, n);
    }
    return static_cast<int32_t>(lpc_subframe_bits(kernels, &cs->rice, p.min_partition_order,
                                                  p.max_partition_order, cs->residual, n, order,
                                                  cs->sample_bits, precision));
}

// The predictor a search kept: its order, precision and quantised
// coefficients, its estimated size and, for the precision search, the
// coefficients before quantisation.
struct KeptPredictor {
    int32_t order = 0;
    uint32_t size = kUnfitSize;
    int32_t precision = 0;
    int32_t shift = 0;
    int32_t coefs[kMaxLpcOrder] = {};
    double unquantised[kMaxLpcOrder] = {};
};

// The LPC subframe with the searches of the levels above 12: the order
// search under the classic window and each window of params.window_set, the
// smallest kept, at params.max_precision (or the block size's), then,
// with params.min_precision, the coefficients of the kept order quantised at
// each lower precision down to it: coarser ones cost fewer bits per
// coefficient, finer ones predict closer.
int32_t code_lpc_searched(const Kernels& kernels, ChannelState* cs, int32_t n,
                          const EncoderParams& p, int32_t block_precision, double* window,
                          WindowBanks* banks) {
    const int32_t precision = p.max_precision != 0 ? p.max_precision : block_precision;
    const int32_t windows = window_count(p.window_set);
    const double* weights = nullptr;
    if (windows > 0) {
        if (banks == nullptr) return -1;
        weights = window_weights(banks, p.window_set, n);
        if (weights == nullptr) return -1;
    }
    RiceParams spare_rice;
    spare_rice.extended = cs->rice.extended;
    KeptPredictor best;
    // Whether the record's residual and partitioning are those of `best`.
    bool best_in_record = false;
    // Round -1 is the classic window, which every set holds too: it suits
    // some music better than any tukey window.
    for (int32_t w = -1; w < windows; ++w) {
        if (weights != nullptr && w >= 0)
            apply_window(weights + static_cast<size_t>(w) * n, cs->samples, n, window);
        else
            lpc_window(kernels, cs->samples, n, window);
        double coefs[kMaxLpcOrder][kMaxLpcOrder];
        int32_t qcoefs[kMaxLpcOrder][kMaxLpcOrder];
        int32_t qshifts[kMaxLpcOrder];
        const int32_t analysis_order =
            lpc_analyze_windowed(kernels, window, n, p.max_prediction_order, precision,
                                 p.order_method, coefs, qcoefs, qshifts);
        KeptOrder kept;
        const OrderSearch search = order_search(kernels, cs, n, p, analysis_order, qcoefs, qshifts,
                                                precision, &spare_rice, &kept);
        const int32_t order = select_lpc_order(&search);
        if (order < 0) return -1;
        uint32_t size = kept.size;
        if (kept.order != order) {
            size = compute_lpc_residual(kernels, cs->residual, cs->samples, n, order,
                                        qcoefs[order - 1], qshifts[order - 1])
                       ? lpc_subframe_bits(kernels, &cs->rice, p.min_partition_order,
                                           p.max_partition_order, cs->residual, n, order,
                                           cs->sample_bits, precision)
                       : kUnfitSize;
        }
        best_in_record = size < best.size;
        if (best_in_record) {
            best.order = order;
            best.size = size;
            best.precision = precision;
            best.shift = qshifts[order - 1];
            std::memcpy(best.coefs, qcoefs[order - 1], sizeof(int32_t) * order);
            std::memcpy(best.unquantised, coefs[order - 1], sizeof(double) * order);
        }
    }
    if (best.order == 0) return make_verbatim(cs, n);

    if (p.min_precision != 0 && cs->spare_residual != nullptr) {
        const int32_t order = best.order;
        for (int32_t q = p.min_precision; q < p.max_precision; ++q) {
            int32_t coefs[kMaxLpcOrder];
            int32_t shift;
            lpc_quantize(best.unquantised, order, q, coefs, &shift);
            if (!compute_lpc_residual(kernels, cs->spare_residual, cs->samples, n, order, coefs,
                                      shift))
                continue;
            const uint32_t size = lpc_subframe_bits(kernels, &spare_rice, p.min_partition_order,
                                                    p.max_partition_order, cs->spare_residual, n,
                                                    order, cs->sample_bits, q);
            if (size >= best.size) continue;
            best.size = size;
            best.precision = q;
            best.shift = shift;
            std::memcpy(best.coefs, coefs, sizeof(int32_t) * order);
            std::memcpy(cs->residual, cs->spare_residual, sizeof(int32_t) * n);
            cs->rice = spare_rice;
            best_in_record = true;
        }
    }

    cs->order = best.order;
    cs->subframe_type = SUBFRAME_LPC;
    cs->type_code = SUBFRAME_LPC + (best.order - 1);
    cs->shift = best.shift;
    cs->precision = best.precision;
    std::memcpy(cs->coefs, best.coefs, sizeof(int32_t) * best.order);
    if (best_in_record) return static_cast<int32_t>(best.size);
    // A later window left its residual behind: the kept one again.
    compute_lpc_residual(kernels, cs->residual, cs->samples, n, best.order, cs->coefs, cs->shift);
    return static_cast<int32_t>(lpc_subframe_bits(kernels, &cs->rice, p.min_partition_order,
                                                  p.max_partition_order, cs->residual, n,
                                                  best.order, cs->sample_bits, best.precision));
}

}  // namespace

void compute_fixed_residual(const Kernels& kernels, int32_t* residual, const int32_t* samples,
                            int32_t n, int32_t order) {
    kernels.signal.fixed_residual(residual, samples, n, order);
}

int32_t make_verbatim(ChannelState* cs, int32_t n) {
    cs->subframe_type = SUBFRAME_VERBATIM;
    cs->type_code = SUBFRAME_VERBATIM;
    std::memcpy(cs->residual, cs->samples, static_cast<size_t>(n) * sizeof(int32_t));
    return n * cs->sample_bits;
}

int32_t encode_channel(const Kernels& kernels, ChannelState* cs, int32_t n, const EncoderParams& p,
                       int32_t lpc_precision, double* window, WindowBanks* banks) {
    if (is_constant(cs->samples, n)) {
        cs->subframe_type = SUBFRAME_CONSTANT;
        cs->type_code = SUBFRAME_CONSTANT;
        cs->residual[0] = cs->samples[0];
        return cs->sample_bits;
    }
    if (n <= 4 || p.prediction_type == 0) return make_verbatim(cs, n);
    // A block no longer than the largest LPC order is left to the fixed
    // predictors.
    if (p.prediction_type == 1 || n <= p.max_prediction_order) return code_fixed(kernels, cs, n, p);
    if (p.window_set != 0 || p.max_precision != 0)
        return code_lpc_searched(kernels, cs, n, p, lpc_precision, window, banks);
    return code_lpc(kernels, cs, n, p, lpc_precision, window);
}

}  // namespace tavol
