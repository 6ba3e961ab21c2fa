/*
 * Bridges in-memory byte vectors and the two decoders' worlds of streams and files. One part opens
 * the bytes as a stdio stream, pulls blocks from Tavol's decoder and splits them by channel.
 * Another passes bytes through temporary files to shell commands and reads the outcome back. The
 * rest makes the input: synthetic samples, and a WAV wrapper that packs them for the external
 * encoder.
 */
#include "support/our_decoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/flac_oracle.h"
#include "support/wav_writer.h"

namespace tavol::test {

// Failures are reported in `status` and `error`, not thrown. Blocks decoded before an error stay
// in the result, so a test can inspect how far decoding came.
OurDecode decode_ours(const std::vector<uint8_t>& bytes, int threads) {
    OurDecode result;
    // fmemopen refuses a zero-sized buffer: an empty stream reads from a
    // one-byte buffer of which nothing is handed out.
    static uint8_t empty = 0;
    // The const_cast is needed because fmemopen takes a mutable pointer; the "rb" mode only reads.
    std::FILE* f = bytes.empty() ? fmemopen(&empty, 1, "rb")
                                 : fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
    if (bytes.empty() && f) std::fgetc(f);
    if (!f) {
        result.status = DECODE_READ_ERROR;
        return result;
    }
    FlacDecoderOptions options;
    options.threads = threads;
    FlacDecoderPtr decoder = flac_decoder_open(f, options, &result.error);
    if (!decoder) {
        result.status = result.error.status;
        std::fclose(f);
        return result;
    }
    result.header = flac_decoder_header(decoder.get());
    const uint32_t channels = result.header.info.channels;
    // One vector per channel exists even when no block follows.
    result.samples.assign(channels, {});
    for (;;) {
        const int32_t* data = nullptr;
        uint32_t count = 0;
        const int32_t status = flac_decoder_next(decoder.get(), &data, &count);
        if (status != DECODE_OK) {
            result.status = status;
            result.error = flac_decoder_error(decoder.get());
            break;
        }
        // An OK status with no samples marks the end of the stream.
        if (count == 0) break;
        result.block_sizes.push_back(count);
        for (uint32_t i = 0; i < count; i++)
            for (uint32_t c = 0; c < channels; c++)
                result.samples[c].push_back(data[size_t(i) * channels + c]);
    }
    std::fclose(f);
    return result;
}

// `args` enters the command unquoted so that the shell splits it into separate options. Both
// temporary files are removed whether or not the command succeeds.
std::vector<uint8_t> xiph_encode(const std::vector<uint8_t>& wav, const std::string& args) {
    const std::string in = temp_path(".wav");
    const std::string out = temp_path(".flac");
    std::vector<uint8_t> bytes;
    if (write_file(in, wav)) {
        const std::string command =
            "/usr/bin/flac -s -f " + args + " -o '" + out + "' '" + in + "' 2>/dev/null";
        if (std::system(command.c_str()) == 0) bytes = read_file(out);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return bytes;
}

// The command must change the file in place, since the same path is read back. Each FILE becomes
// the quoted path.
std::vector<uint8_t> edit_with(const std::vector<uint8_t>& bytes, const std::string& command) {
    const std::string path = temp_path(".flac");
    std::vector<uint8_t> edited;
    if (write_file(path, bytes)) {
        std::string line = command;
        for (size_t at; (at = line.find("FILE")) != std::string::npos;)
            line.replace(at, 4, "'" + path + "'");
        if (std::system((line + " 2>/dev/null").c_str()) == 0) edited = read_file(path);
    }
    std::remove(path.c_str());
    return edited;
}

std::vector<uint8_t> wav_of_width(const std::vector<int32_t>& values, int channels, int bits,
                                  int rate, uint32_t channel_mask) {
    // Rounds up to whole bytes: 12 bits take 2, 20 bits take 3.
    const int container = (bits + 7) / 8;
    const bool extensible = channels > 2 || bits % 8 != 0;
    std::vector<uint8_t> fmt =
        fmt_body(extensible ? 0xFFFE : 1, channels, rate, channels * container, container * 8);
    if (extensible) {
        // The extension is 22 bytes long: 2 for the significant width, 4 for the channel mask and
        // 16 for the subformat.
        put_le16(fmt, 22);
        put_le16(fmt, static_cast<uint32_t>(bits));
        put_le32(fmt, channel_mask);
        const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), pcm, pcm + 16);
    }
    std::vector<uint8_t> data;
    const unsigned shift = static_cast<unsigned>(container * 8 - bits);
    for (const int32_t v : values) {
        // Left-justifies the value: 12 bits in 2 bytes shift by 4, so -1 becomes 0xFFF0 and is
        // stored as F0 FF. The cast to unsigned keeps the shift of negative values well defined.
        uint32_t u = static_cast<uint32_t>(v) << shift;
        // One-byte samples are offset to unsigned after the shift: with 4 bits, -8 becomes 0x00, 0
        // becomes 0x80 and 7 becomes 0xF0.
        if (container == 1) u += 0x80;
        for (int b = 0; b < container; b++) data.push_back(static_cast<uint8_t>(u >> (8 * b)));
    }
    return make_riff({{"fmt ", fmt}, {"data", data}});
}

std::vector<int32_t> test_audio(int channels, int frames, int bits, uint32_t seed) {
    std::mt19937 rng(seed);
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    const int64_t top = static_cast<int64_t>(full);
    std::vector<int32_t> v;
    v.reserve(size_t(channels) * size_t(frames));
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            double x = 0.4 * std::sin(i * 0.013 * (c + 1)) + 0.2 * std::sin(i * 0.2 + c);
            // With 1000 frames the loud stretch is frames 501 to 599.
            if (i > frames / 2 && i < frames / 2 + frames / 10) x *= 2.2;  // loud, clipped
            x += (static_cast<double>(rng() % 2001) - 1000.0) / 20000.0;
            // Held in 64 bits because the loud stretch can pass full scale, which at 32 bits would
            // not fit an int32_t before the clamp.
            int64_t s = static_cast<int64_t>(std::llround(x * full));
            if (s > top) s = top;
            if (s < -top - 1) s = -top - 1;
            v.push_back(static_cast<int32_t>(s));
        }
    }
    return v;
}

}  // namespace tavol::test
