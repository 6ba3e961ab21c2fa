// Encodes one WAV file into a FLAC file through the Tavol library, at the
// default compression level: the same steps as the tavol program, without
// its reports.
//   usage: encode_wav input.wav output.flac
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tavol/encoder.h"
#include "tavol/params.h"
#include "tavol/version.h"
#include "tavol/wav_reader.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes the encoder however the function that opened it returns.
struct EncoderCloser {
    tavol::EncoderContext* ctx;
    ~EncoderCloser() { tavol::encoder_close(ctx); }
};

int fail(const char* message, const char* name) {
    std::fprintf(stderr, "encode_wav: %s: %s\n", message, name);
    return 1;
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
    reader.output_format = tavol::SAMPLE_S16;

    // The encoder takes 16-bit samples; wider input is converted as it is read.
    tavol::EncoderContext ctx{};
    ctx.channels = reader.channels;
    ctx.sample_rate = reader.sample_rate;
    ctx.bits_per_sample = 16;
    // The first header holds up to 32 bits of the count; 0 is unknown.
    ctx.total_samples =
        reader.frame_count <= UINT32_MAX ? static_cast<uint32_t>(reader.frame_count) : 0;
    ctx.params.compression_level = 5;
    if (tavol::apply_preset(&ctx.params) != 0 || tavol::validate_settings(&ctx) < 0)
        return fail("settings refused for", input_name);

    const EncoderCloser closer{&ctx};
    const int header_length = tavol::encoder_init(&ctx);
    if (header_length < 0) return fail("cannot encode", input_name);
    // encoder_init has settled the block size (the preset gives a duration).
    const int32_t block_size = ctx.params.block_size;

    const File output(std::fopen(output_name, "wb"));
    if (!output) return fail("cannot create", output_name);
    bool ok = std::fwrite(ctx.header, 1, static_cast<size_t>(header_length), output.get()) ==
              static_cast<size_t>(header_length);

    std::vector<int16_t> samples(static_cast<size_t>(ctx.channels) * block_size);
    std::vector<uint8_t> frame(static_cast<size_t>(ctx.max_frame_size));
    uint32_t samples_encoded = 0;
    int n = 0;
    while (ok && (n = tavol::wav_read_samples(&reader, samples.data(), block_size)) > 0) {
        // The block in hand sets the size; only the stream's last is shorter.
        ctx.params.block_size = n;
        const int bytes = tavol::encode_block(&ctx, frame.data(), samples.data());
        if (bytes < 0) return fail("cannot encode", input_name);
        ok = std::fwrite(frame.data(), 1, static_cast<size_t>(bytes), output.get()) ==
             static_cast<size_t>(bytes);
        samples_encoded += static_cast<uint32_t>(n);
    }
    if (n < 0) return fail("cannot read", input_name);

    // Closing finishes the MD5 signature of the audio. The stream header
    // holds the sample count at bytes 22 to 25 and the signature at 26 to 41:
    // both are known only now.
    tavol::encoder_close(&ctx);
    uint8_t tail[20] = {
        static_cast<uint8_t>(samples_encoded >> 24), static_cast<uint8_t>(samples_encoded >> 16),
        static_cast<uint8_t>(samples_encoded >> 8), static_cast<uint8_t>(samples_encoded)};
    for (int i = 0; i < 16; i++) tail[4 + i] = ctx.md5_digest[i];
    ok = ok && std::fseek(output.get(), 22, SEEK_SET) == 0 &&
         std::fwrite(tail, 1, sizeof tail, output.get()) == sizeof tail;
    if (!ok || std::fflush(output.get()) != 0) return fail("cannot write", output_name);
    return 0;
}
