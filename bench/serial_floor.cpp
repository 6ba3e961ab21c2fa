// The serial floor of encoding a stream: reading its WAV input and feeding
// every sample to the stream's MD5 in order, which no number of threads can
// split. The benchmark times this program beside the encoders; it prints each
// file's MD5 (the signature a FLAC stream of it carries) and its name.
//   serial_floor IN.wav...
#include <cstdio>
#include <vector>

#include "bitstream/md5.h"
#include "wav_file.h"

namespace tavol::bench {
namespace {

// The encoder reads blocks of this many frames at its default levels.
constexpr int32_t kBlock = 4608;

bool digest_file(const char* path) {
    WavInput in;
    if (!open_wav(path, &in, true)) return false;
    const int channels = in.reader.channels;
    // Other widths than 16 bits are read as the encoder reads them under
    // -w 0, and take the MD5 at their own width.
    const bool wide = in.reader.output_format == SAMPLE_S32;
    const int bytes = (wav_stream_width(&in.reader) + 7) / 8;
    std::vector<int16_t> buffer(wide ? 0 : static_cast<size_t>(kBlock) * channels);
    std::vector<int32_t> wide_buffer(wide ? static_cast<size_t>(kBlock) * channels : 0);
    Md5Context md5;
    md5_begin(&md5);
    for (;;) {
        const int32_t got = wide ? wav_read_samples_s32(&in.reader, wide_buffer.data(), kBlock)
                                 : wav_read_samples(&in.reader, buffer.data(), kBlock);
        if (got < 0) {
            std::fprintf(stderr, "read error in %s\n", path);
            return false;
        }
        if (got == 0) break;
        if (wide)
            md5_add_samples_wide(&md5, wide_buffer.data(), channels, got, bytes);
        else
            md5_add_samples(&md5, buffer.data(), channels, got);
    }
    uint8_t digest[16];
    md5_finish(digest, &md5);
    for (const uint8_t b : digest) std::printf("%02x", b);
    std::printf("  %s\n", path);
    return true;
}

}  // namespace
}  // namespace tavol::bench

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: serial_floor IN.wav...\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        if (!tavol::bench::digest_file(argv[i])) return 1;
    }
    return 0;
}
