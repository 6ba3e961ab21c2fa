// Fuzz target of the stream encoder: settings, a sample width, a thread
// count and the sizes of the pieces the audio is fed in come from the first
// bytes, the audio from the rest. The stream must be the one that the same
// audio fed whole on one thread gives, byte for byte, and libFLAC must
// decode it to every sample with the MD5 its header holds. A write that
// fails at a chosen point must stop the stream there without a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream_settings.h"
#include "support/flac_oracle.h"
#include "tavol/params.h"
#include "tavol/stream_encoder.h"

namespace {

// An output in memory that can seek, failing its write number `fail_at`
// when that is not negative.
struct Output {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    int fail_at = -1;
    int writes = 0;
    bool written_after_failure = false;
    bool failed = false;
};

bool write_bytes(void* user, const uint8_t* data, size_t size, uint32_t) {
    Output* o = static_cast<Output*>(user);
    if (o->failed) o->written_after_failure = true;
    if (o->writes++ == o->fail_at) o->failed = true;
    if (o->failed) return false;
    if (o->position + size > o->bytes.size()) o->bytes.resize(o->position + size);
    if (size > 0) std::memcpy(o->bytes.data() + o->position, data, size);
    o->position += size;
    return true;
}

bool seek_to(void* user, uint64_t offset) {
    Output* o = static_cast<Output*>(user);
    if (offset > o->bytes.size()) return false;
    o->position = static_cast<size_t>(offset);
    return true;
}

// Encodes `frames` frames in pieces whose sizes cycle through `pieces`.
tavol::StreamError encode(const tavol::StreamConfig& config, const std::vector<int32_t>& samples,
                          size_t frames, const std::vector<size_t>& pieces, Output* out) {
    tavol::StreamCallbacks cb{};
    cb.write = write_bytes;
    cb.seek = seek_to;
    cb.user = out;
    tavol::StreamEncoder* enc = nullptr;
    tavol::StreamError e = tavol::stream_encoder_new(&config, cb, &enc);
    if (e != tavol::STREAM_OK) return e;
    const size_t channels = static_cast<size_t>(config.channels);
    std::vector<int16_t> narrow(samples.begin(), samples.end());
    size_t at = 0;
    for (size_t k = 0; at < frames && e == tavol::STREAM_OK; k++) {
        const size_t n = std::min(pieces[k % pieces.size()], frames - at);
        e = config.bits_per_sample == 16 && k % 2 == 0
                ? tavol::stream_encoder_process(enc, narrow.data() + at * channels, n)
                : tavol::stream_encoder_process_int32(enc, samples.data() + at * channels, n);
        at += n;
    }
    const tavol::StreamError finished = tavol::stream_encoder_finish(enc);
    if (e == tavol::STREAM_OK) e = finished;
    tavol::stream_encoder_free(enc);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavol::fuzz::ByteReader in{data, size, 0};
    tavol::StreamConfig config;
    if (!tavol::fuzz::read_stream_settings(in, &config)) return 0;
    const int bits = config.bits_per_sample;
    config.params.padding_size = in.byte() % 2 == 0 ? 0 : 100;
    const int threads = 1 + in.byte() % 4;
    std::vector<size_t> pieces;
    for (int k = 0; k < 3; k++) pieces.push_back(1 + static_cast<size_t>(in.byte()) * 37);
    const int fail_at = in.byte() % 16 == 0 ? in.byte() % 8 : -1;

    // The rest, two bytes a sample, sign-extended from the top of the width.
    const size_t channels = static_cast<size_t>(config.channels);
    const size_t frames = std::min<size_t>((size - in.pos) / 2 / channels, 6000 / channels);
    std::vector<int32_t> samples(frames * channels);
    for (int32_t& v : samples) {
        const uint32_t raw = static_cast<uint32_t>(in.byte()) | static_cast<uint32_t>(in.byte())
                                                                    << 8;
        const int64_t wide = static_cast<int64_t>(static_cast<int16_t>(raw));
        v = static_cast<int32_t>(bits >= 16 ? wide * (int64_t{1} << (bits - 16))
                                            : wide >> (16 - bits));
    }
    config.total_samples = frames;

    config.threads = 1;
    Output whole;
    if (encode(config, samples, frames, {frames == 0 ? 1 : frames}, &whole) != tavol::STREAM_OK)
        return 0;
    const tavol::test::DecodedStream d = tavol::test::decode_flac(whole.bytes);
    if (!d.clean()) std::abort();
    if (d.total_samples != frames || d.channels != channels ||
        d.bits_per_sample != static_cast<uint32_t>(bits))
        std::abort();
    for (size_t c = 0; c < channels && frames > 0; c++)
        for (size_t i = 0; i < frames; i++)
            if (d.samples[c][i] != samples[i * channels + c]) std::abort();

    config.threads = threads;
    Output pieced;
    pieced.fail_at = fail_at;
    const tavol::StreamError e = encode(config, samples, frames, pieces, &pieced);
    if (fail_at < 0) {
        if (e != tavol::STREAM_OK || pieced.bytes != whole.bytes) std::abort();
    } else {
        // A failed write reaches the caller, and nothing is written after it.
        if (pieced.failed && e != tavol::STREAM_WRITE_FAILED) std::abort();
        if (pieced.written_after_failure) std::abort();
        if (!pieced.failed && (e != tavol::STREAM_OK || pieced.bytes != whole.bytes)) std::abort();
    }
    return 0;
}
