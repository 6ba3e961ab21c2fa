/*
 * Checks encoded blocks against the samples they were made from and keeps one failure per job.
 * verifier_start fills the shared stream description first, without a lock; verify_block then
 * walks a block's frames with a checker and a decoder that belong to its thread, so only recording
 * a failure takes the mutex. The frames must carry the expected numbers and together cover exactly
 * n samples. verify_message reads the kept failure without the lock, so it belongs after the
 * checks have ended.
 */
#include "verify.h"

#include <cstdio>
#include <vector>

#include "bitstream/cpu.h"
#include "decoder/frame_check.h"

namespace tavol {
namespace {

// One frame decoder per thread, remade when the stream it serves changes.
struct ThreadDecoder {
    FrameCheckerPtr checker;
    FlacFrameDecoderPtr decoder;
    FlacStreamInfo info{};
    // Interleaved samples of one frame decoded in full, with room for the largest block.
    std::vector<int32_t> out;
};

bool same_stream(const FlacStreamInfo& a, const FlacStreamInfo& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate &&
           a.bits_per_sample == b.bits_per_sample && a.max_block_size == b.max_block_size;
}

// Threads report in any order, so a failure replaces the kept one only when its block is earlier:
// with block 7 kept, block 3 takes its place and block 9 is dropped.
void record(JobVerifier* v, uint32_t block_index, uint64_t frame, std::string what) {
    std::lock_guard<std::mutex> lock(v->mutex);
    if (v->failed && v->failed_block <= block_index) return;
    v->failed = true;
    v->failed_block = block_index;
    v->failed_frame = frame;
    v->what = std::move(what);
}

}  // namespace

void verifier_start(JobVerifier* verifier, const EncoderContext& ctx) {
    FlacStreamInfo& info = verifier->info;
    info = FlacStreamInfo{};
    info.channels = static_cast<uint32_t>(ctx.channels);
    info.sample_rate = static_cast<uint32_t>(ctx.sample_rate);
    info.bits_per_sample = static_cast<uint32_t>(ctx.bits_per_sample);
    info.min_block_size = 1;
    info.max_block_size = static_cast<uint32_t>(ctx.params.block_size);
    verifier->variable_blocks = ctx.params.variable_block_size != 0;
    verifier->block_size = ctx.params.block_size;
    // Clearing this flag is enough to forget an old failure: record() looks at failed_block only
    // while it is set, and overwrites the other fields together.
    verifier->failed = false;
}

namespace {

template <typename Sample>
bool verify_samples(JobVerifier* verifier, const uint8_t* frames, size_t bytes,
                    const Sample* samples, int32_t n, uint32_t block_index) {
    thread_local ThreadDecoder local;
    const FlacStreamInfo& info = verifier->info;
    if (!local.decoder || !same_stream(local.info, info)) {
        local.checker = frame_checker_new(info, kernel_level_detected());
        local.decoder = flac_frame_decoder_new(info);
        local.info = info;
        local.out.assign(size_t(info.max_block_size) * info.channels, 0);
    }
    // The product is taken in 64 bits: block 1100000 of 4096 samples starts at sample 4505600000,
    // which 32 bits cannot hold.
    const uint64_t first_sample = uint64_t(block_index) * uint64_t(verifier->block_size);
    // Frames are numbered by their first sample with variable blocks, otherwise by block: block 3
    // of 4096 samples expects 12288 or 3.
    uint64_t expected = verifier->variable_blocks ? first_sample : block_index;
    if (!local.decoder || !local.checker) {
        record(verifier, block_index, expected, decode_status_text(DECODE_NO_MEMORY));
        return false;
    }
    const size_t channels = info.channels;
    size_t at = 0;
    int32_t done = 0;
    while (at < bytes) {
        FlacFrameInfo frame;
        size_t length = 0;
        const Sample* block = samples + size_t(done) * channels;
        // The forward check proves almost every frame; one it cannot prove
        // is decoded in full, which names the fault (or finds none).
        if (!frame_matches(local.checker.get(), frames + at, bytes - at, block,
                           static_cast<uint32_t>(n - done), &frame, &length)) {
            const int32_t status = flac_decode_frame(local.decoder.get(), frames + at, bytes - at,
                                                     local.out.data(), &frame, &length);
            if (status != DECODE_OK) {
                record(verifier, block_index, expected, decode_status_text(status));
                return false;
            }
            // Tested before the comparison below, which would otherwise read past the block's n
            // samples.
            if (done + int32_t(frame.block_size) > n) {
                record(verifier, block_index, expected, decode_status_text(DECODE_FRAME_ORDER));
                return false;
            }
            const size_t values = size_t(frame.block_size) * channels;
            for (size_t i = 0; i < values; i++) {
                if (local.out[i] != block[i]) {
                    record(verifier, block_index, expected, "decodes to other samples");
                    return false;
                }
            }
        }
        // Tested for both paths, so that a frame with the right samples but the wrong number still
        // fails.
        if (frame.number != expected || done + int32_t(frame.block_size) > n) {
            record(verifier, block_index, expected, decode_status_text(DECODE_FRAME_ORDER));
            return false;
        }
        done += int32_t(frame.block_size);
        at += length;
        expected = verifier->variable_blocks ? expected + frame.block_size : expected + 1;
    }
    // The bytes can run out at a frame boundary with samples still uncovered; zero bytes for a
    // block that has samples end here too.
    if (done != n) {
        record(verifier, block_index, expected, "holds fewer samples than its block");
        return false;
    }
    return true;
}

}  // namespace

bool verify_block(JobVerifier* verifier, const uint8_t* frames, size_t bytes,
                  const int16_t* samples, int32_t n, uint32_t block_index) {
    return verify_samples(verifier, frames, bytes, samples, n, block_index);
}

bool verify_block(JobVerifier* verifier, const uint8_t* frames, size_t bytes,
                  const int32_t* samples, int32_t n, uint32_t block_index) {
    return verify_samples(verifier, frames, bytes, samples, n, block_index);
}

std::string verify_message(const JobVerifier& verifier) {
    char where[64];
    std::snprintf(where, sizeof where,
                  verifier.variable_blocks ? "the frame at sample %llu" : "frame %llu",
                  static_cast<unsigned long long>(verifier.failed_frame));
    return std::string("error verifying ") + where + ": " + verifier.what;
}

}  // namespace tavol
