// Encodes one WAV file into a FLAC file through the Tavol library's stream
// encoder, at the default compression level: the file the tavol program
// writes, without its reports.
//   usage: encode_wav input.wav output.flac
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tavol/params.h"
#include "tavol/stream_encoder.h"
#include "tavol/version.h"
#include "tavol/wav_reader.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct EncoderFree {
    void operator()(tavol::StreamEncoder* e) const { tavol::stream_encoder_free(e); }
};
using Encoder = std::unique_ptr<tavol::StreamEncoder, EncoderFree>;

int fail(const char* message, const char* name) {
    std::fprintf(stderr, "encode_wav: %s: %s\n", message, name);
    return 1;
}

// The encoder's output: the bytes go to the file as they come, and the
// final header goes back to where the stream starts.
bool write_bytes(void* file, const uint8_t* data, size_t size, uint32_t /*samples*/) {
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(file)) == size;
}
bool seek_to(void* file, uint64_t offset) {
    return std::fseek(static_cast<std::FILE*>(file), static_cast<long>(offset), SEEK_SET) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: encode_wav input.wav output.flac  (Tavol %s)\n",
                     TAVOL_VERSION_STRING);
        return 1;
    }
    const char* input_name = argv[1];
    const char* output_name = argv[2];

    const File input(std::fopen(input_name, "rb"));
    if (!input) return fail("cannot open", input_name);
    // The reader parses the header and leaves the stream at the audio; the
    // caller keeps owning the stream.
    tavol::WavReader reader{};
    if (tavol::wav_open(&reader, input.get()) != 0) return fail("not a WAV file", input_name);
    // The encoder takes 16-bit samples; wider input is converted as it is read.
    reader.output_format = tavol::SAMPLE_S16;

    tavol::StreamConfig config;
    config.channels = reader.channels;
    config.sample_rate = reader.sample_rate;
    config.bits_per_sample = 16;
    config.total_samples = reader.unknown_length ? 0 : reader.frame_count;
    config.params.compression_level = 5;
    if (tavol::apply_preset(&config.params) != 0) return fail("no such level for", input_name);

    const File output(std::fopen(output_name, "wb"));
    if (!output) return fail("cannot create", output_name);
    tavol::StreamCallbacks callbacks{};
    callbacks.write = write_bytes;
    callbacks.seek = seek_to;
    callbacks.user = output.get();

    tavol::StreamEncoder* created = nullptr;
    const tavol::StreamError made = tavol::stream_encoder_new(&config, callbacks, &created);
    if (made != tavol::STREAM_OK) return fail(tavol::stream_error_string(made), input_name);
    const Encoder encoder(created);

    // Any number of samples at a time: the encoder cuts its own blocks and
    // encodes them on every core.
    std::vector<int16_t> samples(static_cast<size_t>(config.channels) * 4096);
    int n = 0;
    tavol::StreamError e = tavol::STREAM_OK;
    while (e == tavol::STREAM_OK &&
           (n = tavol::wav_read_samples(&reader, samples.data(), 4096)) > 0)
        e = tavol::stream_encoder_process(encoder.get(), samples.data(), static_cast<size_t>(n));
    if (n < 0) return fail("cannot read", input_name);
    // The last block, then the sample count and the MD5 into the header.
    if (e == tavol::STREAM_OK) e = tavol::stream_encoder_finish(encoder.get());
    if (e != tavol::STREAM_OK) return fail(tavol::stream_error_string(e), output_name);
    if (std::fflush(output.get()) != 0) return fail("cannot write", output_name);
    return 0;
}
