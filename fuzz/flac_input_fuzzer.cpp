// Fuzz target of the FLAC-input path: the input is taken as a FLAC file to
// encode again, read block by block as the encoder reads it (at its own
// width or converted to 16 bits), encoded with a level the first byte
// chooses, and the new stream must decode through libFLAC to exactly the
// samples that were read. The first byte also chooses the read size; the
// rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli/flac_input.h"
#include "memory_source.h"
#include "support/flac_oracle.h"
#include "support/stream_encoder.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace {

[[noreturn]] void fail() {
    __builtin_trap();
}

// The samples the encoder reads, all of them, up to a bound that keeps one
// run short; false when the read fails.
template <typename Sample, typename Read>
bool read_all(tavol::FlacInput* flac, size_t channels, int32_t chunk, Read read,
              std::vector<Sample>* samples) {
    constexpr size_t kMaxFrames = 1 << 17;
    std::vector<Sample> buffer(size_t(chunk) * channels);
    for (;;) {
        const int got = read(flac, buffer.data(), chunk);
        if (got < 0) return false;
        if (got > chunk) fail();
        if (got == 0) return true;
        samples->insert(samples->end(), buffer.begin(),
                        buffer.begin() + ptrdiff_t(got) * ptrdiff_t(channels));
        if (samples->size() / channels > kMaxFrames) return true;
    }
}

template <typename Sample>
void encode_and_check(const tavol::WavReader& reader, int level, int bits,
                      const std::vector<Sample>& samples) {
    const size_t channels = size_t(reader.channels);
    const size_t frames = samples.size() / channels;
    tavol::EncoderContext ctx{};
    ctx.channels = reader.channels;
    ctx.sample_rate = reader.sample_rate;
    ctx.bits_per_sample = bits;
    ctx.total_samples = static_cast<uint32_t>(frames);
    ctx.params.compression_level = level;
    if (tavol::apply_preset(&ctx.params) != 0) fail();
    // Rates and widths the encoder does not take are refused, not a fault.
    if (tavol::validate_settings(&ctx) < 0) return;
    const int header_length = tavol::encoder_init(&ctx);
    if (header_length < 0) {
        tavol::encoder_close(&ctx);
        return;
    }
    const tavol::test::BlockByBlock encoded =
        tavol::test::encode_whole_stream(&ctx, header_length, samples.data(), frames);
    if (!encoded.complete) fail();
    const tavol::test::DecodedStream decoded = tavol::test::decode_flac(encoded.stream);
    if (!decoded.clean() || decoded.channels != channels) fail();
    for (size_t c = 0; c < channels; c++) {
        if (decoded.samples[c].size() != frames) fail();
        for (size_t i = 0; i < frames; i++)
            if (decoded.samples[c][i] != samples[i * channels + c]) fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    fuzz::Source source{data + 1, static_cast<int64_t>(size - 1), 0};
    std::FILE* stream = fuzz::open_source(&source, false);
    if (!stream) return 0;
    if (tavol::input_is_flac(stream)) {
        tavol::FlacInput flac;
        tavol::WavReader reader{};
        if (tavol::flac_input_open(&flac, stream, &reader)) {
            if (reader.channels < 1 || reader.channels > 8 || reader.bits_per_sample < 4 ||
                reader.bits_per_sample > 32)
                fail();
            const bool keep_width = (control & 1) != 0;
            const int32_t chunk = 1 + ((control >> 1) & 7) * 601;
            const int level = (control >> 4) % 9;
            const size_t channels = size_t(reader.channels);
            if (keep_width) {
                std::vector<int32_t> samples;
                if (read_all(&flac, channels, chunk, tavol::flac_input_read_s32, &samples))
                    encode_and_check(reader, level, reader.bits_per_sample, samples);
                else if (flac.error.status == tavol::DECODE_OK)
                    fail();
            } else {
                std::vector<int16_t> samples;
                if (read_all(&flac, channels, chunk, tavol::flac_input_read, &samples))
                    encode_and_check(reader, level, 16, samples);
                else if (flac.error.status == tavol::DECODE_OK)
                    fail();
            }
        } else if (flac.error.status == tavol::DECODE_OK) {
            fail();
        }
    }
    std::fclose(stream);
    return 0;
}
