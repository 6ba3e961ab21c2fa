// Fuzz target of -V: settings, a sample width and a thread count come from
// the first bytes, the audio from the rest. The stream encoder runs with
// the command line's verification of every block on the threads that
// encode them, which must never report a mismatch on a correct encode; and
// one frame, with one bit of it flipped (the input chooses which, and
// whether both CRCs are then recomputed), must be proven by the frame check
// exactly when the full decoder decodes it to the block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bitstream/crc.h"
#include "bitstream/md5.h"
#include "cli/verify.h"
#include "decoder/frame_check.h"
#include "stream/stream_encoder_internal.h"
#include "stream_settings.h"
#include "tavol/decoder.h"
#include "tavol/params.h"
#include "tavol/stream_encoder.h"

namespace {

bool write_bytes(void* user, const uint8_t* data, size_t size, uint32_t) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), data, data + size);
    return true;
}

// The first block's frames, kept for the flipped-bit check.
struct Kept {
    std::mutex mutex;
    std::vector<uint8_t> frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavol::fuzz::ByteReader in{data, size, 0};
    tavol::StreamConfig config;
    if (!tavol::fuzz::read_stream_settings(in, &config)) return 0;
    const int bits = config.bits_per_sample;
    config.params.padding_size = 0;
    config.threads = 1 + in.byte() % 4;
    const uint32_t flip_bit = static_cast<uint32_t>(in.byte()) << 8 | in.byte();
    const bool fix_crcs = in.byte() % 2 == 0;
    // How loud: the top bits of each sample, the rest a scaled copy, so that
    // both quiet, wasted-bit and full-scale audio come out.
    const int shift = in.byte() % 8;

    const size_t channels = static_cast<size_t>(config.channels);
    const size_t frames = std::min<size_t>((size - in.pos) / 2 / channels, 8000 / channels);
    std::vector<int32_t> samples(frames * channels);
    for (int32_t& v : samples) {
        const uint32_t raw = static_cast<uint32_t>(in.byte()) | static_cast<uint32_t>(in.byte())
                                                                    << 8;
        const int64_t wide = static_cast<int64_t>(static_cast<int16_t>(raw)) >> shift;
        v = static_cast<int32_t>(bits >= 16 ? wide * (int64_t{1} << (bits - 16))
                                            : wide >> (16 - bits));
    }
    config.total_samples = frames;
    if (frames == 0) return 0;

    tavol::JobVerifier verifier;
    verifier.info.channels = static_cast<uint32_t>(config.channels);
    verifier.info.sample_rate = static_cast<uint32_t>(config.sample_rate);
    verifier.info.bits_per_sample = static_cast<uint32_t>(bits);
    verifier.info.min_block_size = 1;
    verifier.info.max_block_size = static_cast<uint32_t>(config.params.block_size);
    verifier.variable_blocks = config.params.variable_block_size != 0;
    verifier.block_size = config.params.block_size;
    Kept kept;
    tavol::PipelineHooks hooks;
    hooks.check = [&](uint8_t* out, size_t bytes, const int16_t* s, int32_t n, uint32_t index) {
        if (index == 0) {
            std::lock_guard<std::mutex> lock(kept.mutex);
            kept.frames.assign(out, out + bytes);
        }
        return tavol::verify_block(&verifier, out, bytes, s, n, index);
    };
    hooks.check_s32 = [&](uint8_t* out, size_t bytes, const int32_t* s, int32_t n, uint32_t index) {
        if (index == 0) {
            std::lock_guard<std::mutex> lock(kept.mutex);
            kept.frames.assign(out, out + bytes);
        }
        return tavol::verify_block(&verifier, out, bytes, s, n, index);
    };

    std::vector<uint8_t> stream;
    tavol::StreamCallbacks cb{};
    cb.write = write_bytes;
    cb.user = &stream;
    tavol::StreamEncoder* enc = nullptr;
    if (tavol::stream_encoder_new(&config, cb, &enc) != tavol::STREAM_OK) return 0;
    tavol::stream_encoder_set_hooks(enc, hooks);
    std::vector<int16_t> narrow(samples.begin(), samples.end());
    tavol::StreamError e = bits == 16
                               ? tavol::stream_encoder_process(enc, narrow.data(), frames)
                               : tavol::stream_encoder_process_int32(enc, samples.data(), frames);
    const tavol::StreamError finished = tavol::stream_encoder_finish(enc);
    // The digest, whose blocks the check's passes may have taken beside
    // their own work, is that of the audio.
    tavol::Md5Context md5{};
    tavol::md5_begin(&md5);
    if (bits == 16)
        tavol::md5_add_samples(&md5, narrow.data(), config.channels, static_cast<int>(frames));
    else
        tavol::md5_add_samples_wide(&md5, samples.data(), config.channels, static_cast<int>(frames),
                                    (bits + 7) / 8);
    uint8_t digest[16];
    tavol::md5_finish(digest, &md5);
    if (finished == tavol::STREAM_OK &&
        std::memcmp(digest, tavol::stream_encoder_md5(enc), 16) != 0)
        std::abort();
    tavol::stream_encoder_free(enc);
    if (verifier.failed) std::abort();  // a correct encode reported as a mismatch
    if (e != tavol::STREAM_OK || finished != tavol::STREAM_OK) std::abort();

    // The first frame of the first block, one bit flipped.
    if (kept.frames.empty()) std::abort();
    const tavol::FlacStreamInfo& info = verifier.info;
    tavol::FlacFrameDecoderPtr decoder = tavol::flac_frame_decoder_new(info);
    std::vector<int32_t> out(size_t(info.max_block_size) * channels);
    tavol::FlacFrameInfo frame;
    size_t length = 0;
    if (tavol::flac_decode_frame(decoder.get(), kept.frames.data(), kept.frames.size(), out.data(),
                                 &frame, &length) != tavol::DECODE_OK)
        std::abort();
    std::vector<uint8_t> bytes(kept.frames.begin(), kept.frames.begin() + std::ptrdiff_t(length));
    const size_t bit = flip_bit % (bytes.size() * 8);
    bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    if (fix_crcs && bit / 8 + 2 < bytes.size()) {
        bytes[frame.header_bytes - 1] =
            static_cast<uint8_t>(tavol::crc8(bytes.data(), int32_t(frame.header_bytes - 1)));
        const uint16_t crc = tavol::crc16_bytewise(bytes.data(), int32_t(bytes.size() - 2));
        bytes[bytes.size() - 2] = static_cast<uint8_t>(crc >> 8);
        bytes[bytes.size() - 1] = static_cast<uint8_t>(crc);
    }
    tavol::FlacFrameInfo flipped;
    size_t flipped_length = 0;
    bool decodes = tavol::flac_decode_frame(decoder.get(), bytes.data(), bytes.size(), out.data(),
                                            &flipped, &flipped_length) == tavol::DECODE_OK &&
                   flipped.block_size <= frames;
    for (size_t i = 0; decodes && i < size_t(flipped.block_size) * channels; i++)
        decodes = out[i] == samples[i];
    for (const tavol::KernelLevel level : {tavol::KERNELS_SCALAR, tavol::kernel_level_detected()}) {
        tavol::FrameCheckerPtr checker = tavol::frame_checker_new(info, level);
        if (!checker) std::abort();
        tavol::FlacFrameInfo proven_frame;
        size_t proven_length = 0;
        const bool proven =
            tavol::frame_matches(checker.get(), bytes.data(), bytes.size(), samples.data(),
                                 static_cast<uint32_t>(frames), &proven_frame, &proven_length);
        if (proven != decodes) std::abort();
        if (proven && proven_length != flipped_length) std::abort();
        // A 16-bit block takes its own way through the check: the same answer.
        if (bits <= 16) {
            const bool proven16 =
                tavol::frame_matches(checker.get(), bytes.data(), bytes.size(), narrow.data(),
                                     static_cast<uint32_t>(frames), &proven_frame, &proven_length);
            if (proven16 != decodes) std::abort();
            if (proven16 && proven_length != flipped_length) std::abort();
        }
    }
    return 0;
}
