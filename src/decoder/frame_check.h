// Proves that a frame's bytes decode to a block the caller holds, without
// restoring the signal sample after sample as a decoder must. The check
// runs forward: every warm-up sample read from the frame must equal the
// block's, and every residual read from it must equal the one the frame's
// own predictor (order, coefficients and shift read from the frame) leaves
// on the block's samples, in the decoder's arithmetic. By induction over
// the samples the decoder then restores exactly the block. The prediction
// of every sample is independent of the one before, so it vectorises, and
// the residual codes are checked where they must lie rather than decoded
// one after another. The channels are compared subframe by subframe with
// the left, right, mid or side signal made from the block, the wasted bits
// with the block's low bits, and the CRC-8 and CRC-16 are checked as the
// decoder checks them.
//
// None of it calls the encoder's kernels: an encoder kernel that computed a
// wrong residual cannot pass its own error through here.
//
// A frame that this check cannot prove is not thereby wrong: the caller
// decodes it in full (flac_decode_frame), which says what is wrong, if
// anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bitstream/cpu.h"
#include "tavol/decoder.h"

namespace tavol {

// u[i - order] = the folded residual that s[order .. n - 1] leaves after the
// prediction sum_j coefs[j] * s[i - 1 - j], taken modulo 2^32 and shifted
// right by `shift`, for 1 <= order <= 32, order < n: the arithmetic in which
// the decoder restores 32-bit samples (fixed predictors are the
// coefficients 1; 2 -1; 3 -3 1; 4 -6 4 -1 with shift 0).
using FoldResidualFn = void (*)(const int32_t* s, uint32_t n, uint32_t order, const int32_t* coefs,
                                unsigned shift, uint32_t* u);

// Checks the bits from *p on (of the `length` bytes at `data`) against the
// Rice codes of parameter k (0 to 30) of the `count` folded values u, from
// the first on, and returns how many it proved right, with *p moved past
// them, or -1 when a code is wrong. It may stop early, before a code longer
// than 57 bits or near the end of the bytes: the caller checks that code by
// itself and goes on.
using RiceRunMatchesFn = int64_t (*)(const uint8_t* data, size_t length, uint64_t* p,
                                     const uint32_t* u, uint32_t count, unsigned k);

// Channel `ch`'s subframe signal under a frame's channel assignment (0 to
// 10) from the block's `channels` interleaved channels: e[0 .. n - 1]. For
// frames up to 31 bits wide.
using SubframeSignal16Fn = void (*)(const int16_t* block, uint32_t channels, uint32_t n,
                                    uint32_t assignment, uint32_t ch, int32_t* e);
using SubframeSignal32Fn = void (*)(const int32_t* block, uint32_t channels, uint32_t n,
                                    uint32_t assignment, uint32_t ch, int32_t* e);

// The folded residual of channel `ch`'s subframe signal (as SubframeSignal16Fn
// makes it from the block) under the predictor, as FoldResidualFn leaves it:
// u[0 .. n - order - 1], for 1 <= order <= 32, order < n, coefficients of at
// most 15 bits. Only for predictors whose 32-bit sum is the decoder's (the
// sum modulo 2^32). `work` holds 4 * (n + 64) entries of scratch.
using FoldResidual16Fn = void (*)(const int16_t* block, uint32_t channels, uint32_t n,
                                  uint32_t assignment, uint32_t ch, uint32_t order,
                                  const int32_t* coefs, unsigned shift, uint32_t* u, int32_t* work);

// A subframe with `wasted` (1 to 31) wasted bits against e[0 .. n - 1]: true
// when the low `wasted` bits of every e[i] are zero, each then shifted
// right by `wasted` (arithmetically) in place; false, with e left in any
// state, otherwise.
using StripWastedFn = bool (*)(int32_t* e, uint32_t n, unsigned wasted);

// The CRC-16 of a frame's bytes, as crc16_bytewise computes it.
using FrameCrc16Fn = uint16_t (*)(const uint8_t* data, int32_t length);

struct FrameCheckKernels {
    FoldResidualFn fold_residual;
    FoldResidualFn fold_residual_wide;  // the sum in 64 bits, shifted, then modulo 2^32
    RiceRunMatchesFn rice_run_matches;
    SubframeSignal16Fn subframe_signal16;
    SubframeSignal32Fn subframe_signal32;
    FoldResidual16Fn fold_residual16;
    FrameCrc16Fn crc16;
    StripWastedFn strip_wasted;
};

// The kernels of one level (scalar: the plain reference loop). Only ask for
// levels the CPU runs.
const FrameCheckKernels& frame_check_kernels_for(KernelLevel level);

// Declared on every x86-64 build, defined where the build compiles them
// (TAVOL_X86_64), and only then chosen.
#if defined(__x86_64__)
extern const FrameCheckKernels kFrameCheckKernelsAvx2;
extern const FrameCheckKernels kFrameCheckKernelsAvx512;
#endif

struct FrameChecker;
struct FrameCheckerDeleter {
    void operator()(FrameChecker* checker) const;
};
using FrameCheckerPtr = std::unique_ptr<FrameChecker, FrameCheckerDeleter>;

// The working memory of one thread checking frames of streams described by
// `info`, with the kernels of `level`. Null when memory runs out or `info`
// is unusable (as for flac_frame_decoder_new).
FrameCheckerPtr frame_checker_new(const FlacStreamInfo& info, KernelLevel level);

// True when the frame at the start of `data` (`length` bytes available) is
// proven to decode to the first frame.block_size samples per channel of
// `block` (interleaved, `available` samples per channel): then `frame` and
// `*frame_bytes` are filled as flac_decode_frame fills them. False when it
// cannot be proven, whatever the reason. The block's samples must fit the
// stream's width, as an encoder's input does.
bool frame_matches(FrameChecker* checker, const uint8_t* data, size_t length, const int16_t* block,
                   uint32_t available, FlacFrameInfo* frame, size_t* frame_bytes);
bool frame_matches(FrameChecker* checker, const uint8_t* data, size_t length, const int32_t* block,
                   uint32_t available, FlacFrameInfo* frame, size_t* frame_bytes);

}  // namespace tavol
