// Fuzz target of the WAV reader: opens the input as a seekable file or as a
// pipe, prints the format line and reads every block it can, as 16-bit
// samples and once more as 32-bit samples at the input's own width. The
// first byte chooses the stream kind and the block size; the rest is the
// stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "memory_source.h"
#include "tavol/wav_reader.h"

namespace {

using fuzz::open_source;
using fuzz::Source;

[[noreturn]] void fail() {
    __builtin_trap();
}

// The same stream read as 32-bit samples at its own width: every value
// within the width, the same bounds on what the reader consumes.
void read_wide(const uint8_t* data, size_t size, uint8_t control) {
    Source source{data, static_cast<int64_t>(size), 0};
    std::FILE* stream = open_source(&source, (control & 1) != 0);
    if (!stream) return;
    tavol::WavReader reader{};
    if (tavol::wav_open(&reader, stream) == 0) {
        const int32_t width = tavol::wav_stream_width(&reader);
        if (width != 0 && (width < 4 || width > 32)) fail();
        if (reader.valid_bits < 1 || reader.valid_bits > reader.bits_per_sample) fail();
        reader.output_format = tavol::SAMPLE_S32;
        const int32_t wanted = 1 + (control >> 1) * 37;
        const int32_t frames = std::max(1, std::min(wanted, 65536 / reader.channels));
        std::vector<int32_t> buffer(static_cast<size_t>(frames) *
                                    static_cast<size_t>(reader.channels));
        const int64_t high = width > 0 ? (int64_t{1} << (width - 1)) - 1 : 0;
        int got = 0;
        for (;;) {
            got = tavol::wav_read_samples_s32(&reader, buffer.data(), frames);
            if (got > frames) fail();
            if (width == 0 && got != -1) fail();
            if (!reader.unknown_length && reader.position - reader.data_start > reader.data_size)
                fail();
            if (got <= 0) break;
            for (size_t i = 0; i < static_cast<size_t>(got) * reader.channels; i++)
                if (buffer[i] > high || buffer[i] < -high - 1) fail();
        }
        // The end stays the end. (A sample with bits below its valid ones
        // fails that read alone: the samples after it are still there.)
        if (got == 0 && tavol::wav_read_samples_s32(&reader, buffer.data(), frames) > 0) fail();
    }
    std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    Source source{data + 1, static_cast<int64_t>(size - 1), 0};
    std::FILE* stream = open_source(&source, (control & 1) != 0);
    if (!stream) return 0;
    static std::FILE* const sink = std::fopen("/dev/null", "w");

    tavol::WavReader reader{};
    if (tavol::wav_open(&reader, stream) == 0) {
        if (reader.channels < 1 || reader.block_align < 1 || reader.bits_per_sample < 1) fail();
        if (reader.position != reader.data_start) fail();
        if (reader.unknown_length && reader.frame_count != 0) fail();
        tavol::wav_print_format(sink, &reader);
        reader.output_format = tavol::SAMPLE_S16;
        // Block sizes from 1 to 4608 frames, held to 64 Ki samples a block.
        const int32_t wanted = 1 + (control >> 1) * 37;
        const int32_t frames = std::max(1, std::min(wanted, 65536 / reader.channels));
        std::vector<int16_t> buffer(static_cast<size_t>(frames) *
                                    static_cast<size_t>(reader.channels));
        for (;;) {
            const int got = tavol::wav_read_samples(&reader, buffer.data(), frames);
            if (got > frames) fail();
            if (!reader.unknown_length && reader.position - reader.data_start > reader.data_size)
                fail();
            if (got <= 0) break;
        }
        // The end stays the end.
        if (tavol::wav_read_samples(&reader, buffer.data(), frames) > 0) fail();
    }
    std::fclose(stream);
    read_wide(data + 1, size - 1, control);
    return 0;
}
