// Fuzz target of the decoder: decodes the input as a FLAC stream read
// through a pipe-like stream, on one thread or on several, and whenever the
// decoder accepts the stream, libFLAC must decode it too, to the same
// samples. The first byte chooses the thread count and whether the MD5 is
// checked; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "memory_source.h"
#include "support/flac_oracle.h"
#include "tavol/decoder.h"

namespace {

[[noreturn]] void fail() {
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    fuzz::Source source{data + 1, static_cast<int64_t>(size - 1), 0};
    std::FILE* stream = fuzz::open_source(&source, false);
    if (!stream) return 0;

    tavol::FlacDecoderOptions options;
    options.threads = 1 + (control & 3);
    options.check_md5 = (control & 4) == 0;
    tavol::DecodeError error;
    tavol::FlacDecoderPtr decoder = tavol::flac_decoder_open(stream, options, &error);
    if (!decoder) {
        if (error.status == tavol::DECODE_OK) fail();
        std::fclose(stream);
        return 0;
    }
    const tavol::FlacStreamInfo info = tavol::flac_decoder_header(decoder.get()).info;
    if (info.channels < 1 || info.channels > 8 || info.bits_per_sample < 4 ||
        info.bits_per_sample > 32)
        fail();
    std::vector<std::vector<int32_t>> samples(info.channels);
    uint64_t total = 0;
    int32_t status;
    for (;;) {
        const int32_t* frame = nullptr;
        uint32_t count = 0;
        status = tavol::flac_decoder_next(decoder.get(), &frame, &count);
        if (status != tavol::DECODE_OK || count == 0) break;
        if (count > info.max_block_size) fail();
        total += count;
        for (uint32_t i = 0; i < count; i++) {
            for (uint32_t c = 0; c < info.channels; c++) {
                const int32_t v = frame[size_t(i) * info.channels + c];
                if (samples[c].size() < (1u << 20)) samples[c].push_back(v);
            }
        }
    }
    if (status == tavol::DECODE_OK) {
        if (info.total_samples != 0 && total != info.total_samples) fail();
        if (total != tavol::flac_decoder_samples(decoder.get())) fail();
        // What we accept, libFLAC decodes alike.
        const tavol::test::DecodedStream reference =
            tavol::test::decode_flac(std::vector<uint8_t>(data + 1, data + size));
        // Unless the MD5 went unchecked here, when libFLAC may find it wrong.
        if (!reference.ok) fail();
        for (const std::string& e : reference.errors)
            if (options.check_md5 || e != "MD5 mismatch reported by libFLAC") fail();
        for (uint32_t c = 0; c < info.channels; c++) {
            const std::vector<int32_t>& theirs = reference.samples[c];
            const size_t n = std::min(samples[c].size(), theirs.size());
            if (!std::equal(samples[c].begin(), samples[c].begin() + ptrdiff_t(n), theirs.begin()))
                fail();
        }
    } else if (tavol::flac_decoder_error(decoder.get()).status != status) {
        fail();
    }
    // A failure is final: the next call repeats it.
    const int32_t* frame = nullptr;
    uint32_t count = 0;
    if (tavol::flac_decoder_next(decoder.get(), &frame, &count) != status || count != 0) fail();
    decoder.reset();
    std::fclose(stream);
    return 0;
}
