/*
 * Decodes one job's FLAC input to a WAV file or standard output. decode_job opens the input and
 * the decoder, builds the WAV header from the stream's header, and only then opens the output. It
 * pulls blocks from the decoder, packs them into one reused buffer and writes them through
 * WavOutput, whose failure flag is sticky and checked in the loop and before the commit. When the
 * stream does not state its length, the header first carries placeholder sizes and is rewritten at
 * the end if the output can seek.
 */
#include "decode.h"

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver.h"
#include "output_file.h"
#include "stream/pipeline.h"
#include "tavol/decoder.h"
#include "tavol/wav_writer.h"

namespace tavol {
namespace {

// Null tells print_stream to print the number of channels instead of a word.
const char* channel_word(uint32_t channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : nullptr;
}

void print_stream(const FileJob& job, const FlacStreamInfo& info) {
    std::fputs("\n", stderr);
    std::fprintf(stderr, "input file:  \"%s\"\n", job.input_name);
    std::fprintf(stderr, "output file: \"%s\"\n", job.output_name.c_str());
    if (const char* word = channel_word(info.channels)) {
        std::fprintf(stderr, "FLAC %u-bit %u Hz %s\n", info.bits_per_sample, info.sample_rate,
                     word);
    } else {
        std::fprintf(stderr, "FLAC %u-bit %u Hz %u channels\n", info.bits_per_sample,
                     info.sample_rate, info.channels);
    }
    if (info.total_samples != 0) {
        // Whole milliseconds, rounded down: 10000000 samples at 44100 Hz make 226757 ms, so 226 s
        // and 3 minutes, printed as 3m46.757s. Hours appear only when there are any.
        const uint64_t ms = static_cast<uint64_t>(static_cast<double>(info.total_samples) * 1000.0 /
                                                  static_cast<double>(info.sample_rate));
        const uint64_t s = ms / 1000;
        const uint64_t minutes = s / 60;
        const uint64_t hours = minutes / 60;
        std::fprintf(stderr, "samples: %" PRIu64 " (", info.total_samples);
        if (hours != 0) std::fprintf(stderr, "%" PRIu64 "h", hours);
        std::fprintf(stderr, "%" PRIu64 "m%" PRIu64 ".%03" PRIu64 "s)\n", minutes % 60, s % 60,
                     ms % 1000);
    } else {
        std::fputs("samples: unknown\n", stderr);
    }
}

// The WAV's speaker mask: the stream's WAVEFORMATEXTENSIBLE_CHANNEL_MASK
// tag when it holds a usable number, else the default for the count.
uint32_t channel_mask(const FlacStreamHeader& header) {
    std::string value;
    // Returning 0, here and below, is what asks for the default mask.
    if (!flac_find_tag(header, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK", &value)) return 0;
    const char* text = value.c_str();
    char* end = nullptr;
    // Base 0 lets the tag be hexadecimal or decimal: "0x3F" and "63" both give 63.
    const unsigned long mask = std::strtoul(text, &end, 0);
    // Refuses text with no number, anything left after it, a zero mask and values beyond 32 bits.
    if (end == text || *end != '\0' || mask == 0 || mask > 0xFFFFFFFFul) return 0;
    return static_cast<uint32_t>(mask);
}

// The WAV goes through the job's OutputFile: a named output is written
// under a temporary name beside it and renamed over it only once complete,
// so a failed decode leaves no WAV that looks whole, and an existing file
// survives it.
struct WavOutput {
    OutputFile file;
    bool failed = false;

    std::FILE* stream() const { return file.stream; }
    void write(const void* data, size_t length) {
        // After the first short write nothing more is written, so callers can write on and test
        // failed once.
        if (failed || length == 0) return;
        if (std::fwrite(data, 1, length, file.stream) != length) failed = true;
    }
};

}  // namespace

int decode_job(FileJob* job, const CommandLineOptions* options) {
    const bool quiet = options->quiet != 0;
    // -j stands over the environment, as when encoding.
    const int thread_choice = options->threads > 0 ? options->threads : thread_setting();
    if (thread_choice < 0) return 1;

    const bool input_is_std = std::strcmp(job->input_name, "-") == 0;
    std::FILE* input = input_is_std ? stdin : std::fopen(job->input_name, "rb");
    if (!input) {
        std::fprintf(stderr, "error opening input file: %s\n", job->input_name);
        return 1;
    }
    // Closes the input on every return below but leaves stdin open. It is declared before the
    // decoder and so destroyed after it, which keeps the stream open for as long as the decoder
    // exists.
    struct InputCloser {
        std::FILE* f;
        bool is_std;
        ~InputCloser() {
            if (!is_std) std::fclose(f);
        }
    } input_closer{input, input_is_std};
    job->input_stream = input;

    const std::string& output_name = job->output_name;
    if (output_name != "-" && output_is_input(input, input_is_std, output_name.c_str())) {
        std::fputs("output filename cannot match input filename\n", stderr);
        return 1;
    }

    // The header is read before the output is touched: a file that is no
    // FLAC stream leaves nothing behind.
    DecodeError error;
    FlacDecoderOptions decoder_options;
    decoder_options.threads = thread_count(thread_choice, 0, 0);
    FlacDecoderPtr decoder = flac_decoder_open(input, decoder_options, &error);
    if (!decoder) {
        std::fprintf(stderr, "error decoding input file: %s: %s\n", job->input_name,
                     decode_error_text(error).c_str());
        return 1;
    }
    const FlacStreamHeader& header = flac_decoder_header(decoder.get());
    const FlacStreamInfo& info = header.info;
    WavOutputFormat format;
    format.channels = info.channels;
    format.sample_rate = info.sample_rate;
    format.bits_per_sample = info.bits_per_sample;
    format.channel_mask = channel_mask(header);
    format.frames = info.total_samples;
    std::vector<uint8_t> wav_header;
    // A stream whose stated length cannot fit a WAV is refused here, before any output exists; one
    // of unknown length is caught while decoding.
    if (!wav_build_header(format, &wav_header)) {
        std::fprintf(stderr, "error decoding input file: %s: too long for a WAV file\n",
                     job->input_name);
        return 1;
    }
    if (!quiet) print_stream(*job, info);

    WavOutput output;
    if (!output_open(&output.file, output_name.c_str()) || !output_begin(&output.file)) {
        output_abandon(&output.file);
        std::fprintf(stderr, "error opening output file: %s\n", output_name.c_str());
        return 1;
    }
    job->output_stream = output.stream();
    // A stream of unknown length: the largest sizes stand in the header,
    // as streaming writers leave them, until the end rewrites them where
    // the output can be positioned.
    const bool length_unknown = info.total_samples == 0;
    if (length_unknown) {
        // The RIFF size stands at byte 4 and the data size in the header's last four bytes, so the
        // header must end with the data chunk's size field. Both become 0xFFFFFFFF.
        const size_t riff_at = 4;
        const size_t data_at = wav_header.size() - 4;
        for (size_t at : {riff_at, data_at}) std::memset(wav_header.data() + at, 0xFF, 4);
    }
    // Negative when the output has no position, such as a pipe; the header is then left as first
    // written.
    const long header_start = std::ftell(output.stream());
    output.write(wav_header.data(), wav_header.size());

    const size_t container = wav_container_bytes(info.bits_per_sample);
    // One buffer serves all blocks, so it is sized for the largest the stream declares. The
    // nothrow form gives a null that is reported here instead of an exception.
    std::unique_ptr<uint8_t[]> packed(
        new (std::nothrow) uint8_t[size_t(info.max_block_size) * info.channels * container + 1]);
    if (!packed) {
        std::fputs("error decoding input file: out of memory\n", stderr);
        return 1;
    }
    uint64_t data_bytes = 0;
    int32_t status = DECODE_OK;
    for (;;) {
        const int32_t* samples = nullptr;
        uint32_t count = 0;
        status = flac_decoder_next(decoder.get(), &samples, &count);
        // A count of 0 with DECODE_OK marks the end of the stream. A failed write also leaves the
        // loop, with status still DECODE_OK, and is reported after it.
        if (status != DECODE_OK || count == 0 || output.failed) break;
        const size_t values = size_t(count) * info.channels;
        const size_t bytes = wav_pack_samples(samples, values, info.bits_per_sample, packed.get());
        data_bytes += bytes;
        // Header and data together must stay within 32 bits: with a 44-byte header, at most
        // 4294967251 data bytes. The test comes before the write, so the block that would cross
        // the limit is not written.
        if (data_bytes > 0xFFFFFFFFu - wav_header.size()) {
            std::fprintf(stderr, "error decoding input file: %s: too long for a WAV file\n",
                         job->input_name);
            return 1;
        }
        output.write(packed.get(), bytes);
    }
    if (status != DECODE_OK) {
        std::fprintf(stderr, "error decoding input file: %s: %s\n", job->input_name,
                     decode_error_text(flac_decoder_error(decoder.get())).c_str());
        return 1;
    }
    if (!output.failed) {
        // RIFF chunks are padded to an even length, and the chunk's own size does not count the
        // pad. Three mono frames of 3 bytes make 9 bytes and need one.
        if (data_bytes & 1) {
            const uint8_t pad = 0;
            output.write(&pad, 1);
        }
        if (length_unknown && header_start >= 0 &&
            std::fseek(output.stream(), header_start, SEEK_SET) == 0) {
            // The decoder's own count now replaces the unknown length. The new header is written
            // over the old one, so it must have the same size or it would run into the samples.
            format.frames = flac_decoder_samples(decoder.get());
            wav_build_header(format, &wav_header);
            output.write(wav_header.data(), wav_header.size());
            // Back to the end, so that the stream is not left positioned in the middle of the
            // data.
            std::fseek(output.stream(), 0, SEEK_END);
        }
    }
    const uint64_t file_bytes = wav_header.size() + data_bytes + (data_bytes & 1);
    // The commit is tried only if all writes succeeded; its own failure gives the same message.
    if (output.failed || !output_commit(&output.file)) {
        std::fprintf(stderr, "error writing output file: %s\n", output_name.c_str());
        return 1;
    }
    if (!quiet) std::fprintf(stderr, "bytes: %" PRIu64 "\n\n", file_bytes);
    return 0;
}

}  // namespace tavol
