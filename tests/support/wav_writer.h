// Test fixtures: WAV files in any layout, built in memory from samples, with
// every header field open to tampering for malformed cases.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavol::test {

enum class WavLayout { U8, S16, S20, S24, S32, Float32, Float64 };

struct WavChunk {
    std::string id;  // four characters
    std::vector<uint8_t> body;
    bool pad = true;  // add the RIFF pad byte after an odd-sized body
};

struct WavShape {
    WavLayout layout = WavLayout::S16;
    int channels = 2;
    int sample_rate = 44100;
    bool extensible = false;            // WAVE_FORMAT_EXTENSIBLE, 40-byte fmt chunk
    int extension_size = 22;            // cbSize of an extensible header (below 22 to shorten it)
    uint32_t channel_mask = 0;          // speaker mask of an extensible header
    int valid_bits = -1;                // valid bits of an extensible header (-1: the width)
    int format_tag = -1;                // override of the tag (-1: from the layout)
    int bits_per_sample = -1;           // override of the declared width
    int block_align = -1;               // override of the declared block alignment
    int64_t data_size = -1;             // override of the declared data size (-1: true size)
    std::vector<WavChunk> before_fmt;   // extra chunks before "fmt "
    std::vector<WavChunk> before_data;  // extra chunks between "fmt " and "data"
};

// Integer layouts take the stored integer value (u8 as 0..255, s20 in the
// low 20 bits); float layouts take the double value.
std::vector<uint8_t> make_wav(const WavShape& shape, const std::vector<int32_t>& interleaved);
std::vector<uint8_t> make_wav_float(const WavShape& shape, const std::vector<double>& interleaved);

// A RIFF/WAVE file of exactly these chunks in this order (the RIFF size is
// the true one), for headers no WavShape describes.
std::vector<uint8_t> make_riff(const std::vector<WavChunk>& chunks);

// An RF64 (or BW64) file of a ds64 chunk and then these chunks: its RIFF
// size and the data's 32-bit size are 0xFFFFFFFF, the data's true size
// `data_size` stands in the ds64 chunk, and so do those of the chunks
// `table` lists (their 32-bit sizes 0xFFFFFFFF too).
std::vector<uint8_t> make_rf64(const std::vector<WavChunk>& chunks, uint64_t data_size,
                               const std::vector<std::pair<std::string, uint64_t>>& table = {},
                               const char* container = "RF64");

// The 16-byte body of a plain "fmt " chunk.
std::vector<uint8_t> fmt_body(int format_tag, int channels, int sample_rate, int block_align,
                              int bits_per_sample);

// Little-endian appends, for hand-built headers.
void put_le16(std::vector<uint8_t>& v, uint32_t x);
void put_le32(std::vector<uint8_t>& v, uint32_t x);
void put_id(std::vector<uint8_t>& v, const char* id);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A unique path under the system temporary folder, removed by the caller.
std::string temp_path(const std::string& suffix);

// A readable stream over given bytes: a temporary file (seekable), or the
// read end of a pipe that a child process fills (not seekable). Destroying
// it closes the stream, removes the file and reaps the child.
enum class StreamKind { File, Pipe };
struct ByteStream {
    std::FILE* file = nullptr;
    std::string path;  // File only
    int child = -1;    // Pipe only: the writer's process id
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    ~ByteStream();
};
std::unique_ptr<ByteStream> open_stream(const std::vector<uint8_t>& bytes, StreamKind kind);

// Deterministic test signals, interleaved 16-bit values.
std::vector<int32_t> sine_wave(int channels, int frames, double freq, int rate, double amplitude);
std::vector<int32_t> white_noise(int channels, int frames, uint32_t seed, int32_t amplitude);

// 16-bit values as stored values of an integer layout whose conversion to
// 16 bits gives them back; integer layouts get extra low bits that the
// conversion drops. Float layouts and 16-bit keep the values.
std::vector<int32_t> widen_to_layout(WavLayout layout, std::vector<int32_t> values);

// One channel of uniform noise in [-amplitude, amplitude] (std::mt19937).
std::vector<int32_t> uniform_noise(size_t n, int32_t amplitude, uint32_t seed);

}  // namespace tavol::test
