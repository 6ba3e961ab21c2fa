#include <cstdint>
#include <cstring>
#include <utility>

#include "analysis/analysis.h"
#include "analysis/lpc_kernels.h"

namespace tavol {

namespace {

// Entries not evaluated yet hold kUnfitSize, so that neither they nor an
// unfit order can win a strict comparison.

// One search over one block; the block's peak is found once for all the
// residuals the search computes. Each evaluation goes to the work room;
// with room to spare, a new smallest size swaps it with the kept room.
struct Search {
    const OrderSearch* s;
    uint32_t peak;
    int32_t* work;
    RiceParams* work_rice;
    int32_t* kept;  // null: nothing is kept
    RiceParams* kept_rice;
    KeptOrder best;
    const int32_t* pairs;  // null, or the block's pairs
};

uint32_t evaluate_order(Search& search, int32_t order) {
    const OrderSearch* const s = search.s;
    if (s->evaluate_hook != nullptr) return s->evaluate_hook(s->hook_context, order);
    const int32_t row = order - 1;
    if (!lpc_residual_with_peak(s->kernels->lpc, search.work, s->samples, s->n, order,
                                s->qcoefs[row], s->qshifts[row], search.peak, search.pairs)) {
        return kUnfitSize;
    }
    const uint32_t size = lpc_subframe_bits(*s->kernels, search.work_rice, s->min_partition_order,
                                            s->max_partition_order, search.work, s->n, order,
                                            s->sample_bits, s->precision);
    if (search.kept != nullptr && size < search.best.size) {
        std::swap(search.work, search.kept);
        std::swap(search.work_rice, search.kept_rice);
        search.best = {order, size};
    }
    return size;
}

// Puts the kept residual and partitioning where the caller reads them.
void hand_over(const Search& search) {
    const OrderSearch* const s = search.s;
    if (search.kept == nullptr) return;
    *s->kept = search.best;
    if (search.best.order == 0) return;
    if (search.kept != s->residual)
        std::memcpy(s->residual, search.kept, sizeof(int32_t) * static_cast<size_t>(s->n));
    if (search.kept_rice != s->rice) *s->rice = *search.kept_rice;
}

// "2-level", "4-level", "8-level": candidates spread over min .. max from the
// top down. The top candidate is always max and is the default; a lower one
// wins only with a strictly smaller size.
int32_t level_search(Search& search, int32_t levels) {
    const OrderSearch* const s = search.s;
    const int32_t min = s->min_order;
    const int32_t max = s->max_order;
    const int32_t span = max - min + 1;
    uint32_t size[8];
    int32_t best_order = max;
    int32_t best_slot = levels - 1;
    size[best_slot] = kUnfitSize;
    for (int32_t slot = levels - 1; slot >= 0; --slot) {
        int32_t q = min + (slot + 1) * span / levels;
        if (q > max) q = max;
        size[slot] = evaluate_order(search, q);
        if (size[slot] < size[best_slot]) {
            best_slot = slot;
            best_order = q;
        }
    }
    return best_order;
}

// "full search": every order from 1 up; equal sizes keep the lower order.
int32_t full_search(Search& search) {
    const OrderSearch* const s = search.s;
    int32_t best = 1;
    uint32_t best_size = evaluate_order(search, 1);
    for (int32_t q = 2; q <= s->max_order; ++q) {
        const uint32_t size = evaluate_order(search, q);
        if (size < best_size) {
            best = q;
            best_size = size;
        }
    }
    return best;
}

// "log search": passes with steps 16, 8, 4, 2, 1 around the best index so
// far, each looking at b - step, b and b + step (fixed at the pass's start);
// no order is evaluated twice.
int32_t log_search(Search& search) {
    const OrderSearch* const s = search.s;
    const int32_t min = s->min_order;
    const int32_t max = s->max_order;
    uint32_t size[32];
    for (uint32_t& entry : size) entry = kUnfitSize;
    // Kept apart from the sizes, so that an unfit order (whose size equals
    // the not-evaluated mark) is not evaluated a second time.
    uint32_t evaluated = 0;
    int32_t b = (max - min) / 3 + min - 1;
    for (int32_t step = 16; step >= 1; step /= 2) {
        const int32_t lo = b - step;
        const int32_t hi = b + step;
        for (int32_t i = lo; i <= hi; i += step) {
            if (i < min - 1 || i > max - 1 || (evaluated >> i & 1u) != 0) continue;
            evaluated |= 1u << i;
            size[i] = evaluate_order(search, i + 1);
            if (size[i] < size[b]) b = i;
        }
    }
    return b + 1;
}

}  // namespace

int32_t select_lpc_order(const OrderSearch* search) {
    const int32_t method = search->order_method;
    if (method == 0) return search->max_order;
    if (method == 1) return search->analysis_order;
    if (method < 2 || method > 6) return -1;
    const bool keep = search->spare_residual != nullptr && search->spare_rice != nullptr &&
                      search->kept != nullptr && search->evaluate_hook == nullptr;
    Search s{search,
             0,
             search->residual,
             search->rice,
             keep ? search->spare_residual : nullptr,
             search->spare_rice,
             {},
             nullptr};
    if (search->evaluate_hook == nullptr && search->n > 0) {
        const LpcKernels& lpc = search->kernels->lpc;
        s.peak = lpc.peak(search->samples, search->n);
        // The block's pairs serve searches of up to 16 taps. Above, the pair
        // kernels that build each chunk's pairs in a small buffer were as
        // fast at level 12 and faster at level 99 (4 to 9 % on some music),
        // where the block's pairs compete for the first-level cache.
        if (search->pairs != nullptr && lpc.build_pairs != nullptr && s.peak <= 32767 &&
            search->max_order <= 16) {
            lpc.build_pairs(search->samples, search->n, search->pairs);
            s.pairs = search->pairs;
        }
    }
    int32_t order;
    if (method == 5) {
        order = full_search(s);
    } else if (method == 6) {
        order = log_search(s);
    } else {
        order = level_search(s, 1 << (method - 1));
    }
    hand_over(s);
    return order;
}

}  // namespace tavol
