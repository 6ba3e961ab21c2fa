/*
 * Builds the test inputs: WAV images as byte vectors, the files or pipes that deliver them, and
 * repeatable sample data. The make_* builders put samples or chunks into little-endian bytes
 * through put_le16, put_le32 and put_id. make_wav and make_wav_float encode the samples and hand
 * them to assemble, which lays the header around them, while make_riff and make_rf64 join ready
 * chunks. open_stream then turns bytes into a FILE, and the ByteStream it returns owns the
 * temporary file or the writing child until it is destroyed. Header values are written without
 * checks, so a malformed file comes out exactly as asked.
 */
#include "support/wav_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace tavol::test {

// Keeps the low 16 bits and drops the rest, so a negative sample cast to unsigned comes out in
// two's complement: -2 gives FE FF.
void put_le16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put_le32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Copies exactly four bytes without looking for a terminator, so an id of four zero bytes is
// written as it stands. `id` must have four readable bytes.
void put_id(std::vector<uint8_t>& v, const char* id) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(id[i]));
}

namespace {

int layout_bits(WavLayout l) {
    switch (l) {
        case WavLayout::U8:
            return 8;
        case WavLayout::S16:
            return 16;
        case WavLayout::S20:
            return 20;
        case WavLayout::S24:
            return 24;
        case WavLayout::S32:
            return 32;
        case WavLayout::Float32:
            return 32;
        case WavLayout::Float64:
            return 64;
    }
    // Reached only by a value outside the enumeration, as every layout returns above.
    return 16;
}

// Rounds up to whole bytes: S20 takes (20 + 7) / 8 = 3 bytes, the same container as S24.
int layout_bytes(WavLayout l) {
    return (layout_bits(l) + 7) / 8;
}

bool is_float(WavLayout l) {
    return l == WavLayout::Float32 || l == WavLayout::Float64;
}

// The size field gives the body without its pad byte. A 3-byte body declares 3 but takes 8 + 3 + 1
// = 12 bytes, and 11 when `pad` is off.
void put_chunk(std::vector<uint8_t>& out, const WavChunk& c) {
    put_id(out, c.id.c_str());
    put_le32(out, static_cast<uint32_t>(c.body.size()));
    out.insert(out.end(), c.body.begin(), c.body.end());
    if (c.pad && (c.body.size() & 1)) out.push_back(0);
}

// Negative overrides mean "derive it". A default shape gives 16 bits, tag 1 and an alignment of 2
// * 2 = 4. An override changes only what the header claims: the bytes in `data` are already
// encoded by layout and go in unchanged.
std::vector<uint8_t> assemble(const WavShape& shape, const std::vector<uint8_t>& data) {
    const int bits = shape.bits_per_sample >= 0 ? shape.bits_per_sample : layout_bits(shape.layout);
    const int tag = shape.format_tag >= 0 ? shape.format_tag : (is_float(shape.layout) ? 3 : 1);
    const int align =
        shape.block_align >= 0 ? shape.block_align : layout_bytes(shape.layout) * shape.channels;

    std::vector<uint8_t> fmt;
    put_le16(fmt, shape.extensible ? 0xFFFE : static_cast<uint32_t>(tag));
    put_le16(fmt, static_cast<uint32_t>(shape.channels));
    put_le32(fmt, static_cast<uint32_t>(shape.sample_rate));
    // Computed in unsigned arithmetic from the claimed alignment, so an overridden block_align
    // shows up in the byte rate too.
    put_le32(fmt, static_cast<uint32_t>(shape.sample_rate) * static_cast<uint32_t>(align));
    put_le16(fmt, static_cast<uint32_t>(align));
    put_le16(fmt, static_cast<uint32_t>(bits));
    if (shape.extensible) {
        put_le16(fmt, static_cast<uint32_t>(shape.extension_size));
        std::vector<uint8_t> ext;
        put_le16(ext, static_cast<uint32_t>(shape.valid_bits >= 0 ? shape.valid_bits : bits));
        put_le32(ext, shape.channel_mask);
        put_le16(ext, static_cast<uint32_t>(tag));  // sub-format GUID starts with the tag
        static const uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        ext.insert(ext.end(), guid_rest, guid_rest + 14);
        // The extension is built whole, 2 + 4 + 2 + 14 = 22 bytes, and then cut to the declared
        // size. A size of 8 ends just after the tag, and one of 6 just after the channel mask.
        // Above 22 the declared size grows but no bytes are added.
        ext.resize(static_cast<size_t>(shape.extension_size < 22 ? shape.extension_size : 22));
        fmt.insert(fmt.end(), ext.begin(), ext.end());
    }

    std::vector<uint8_t> body;
    put_id(body, "WAVE");
    for (const auto& c : shape.before_fmt) put_chunk(body, c);
    put_chunk(body, WavChunk{"fmt ", fmt, true});
    for (const auto& c : shape.before_data) put_chunk(body, c);
    put_id(body, "data");
    // The declared size may differ from what follows, since all of `data` is appended either way.
    // No pad byte comes after it, even when its length is odd.
    put_le32(body, shape.data_size >= 0 ? static_cast<uint32_t>(shape.data_size)
                                        : static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());

    std::vector<uint8_t> out;
    put_id(out, "RIFF");
    put_le32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

// Writes the low bytes of each value without range checks. The cast to unsigned comes first, so
// that shifting negative values is plain bit movement: -256 in S24 becomes 00 FF FF. The values
// should make up whole frames, as nothing here checks the count against the channels.
std::vector<uint8_t> make_wav(const WavShape& shape, const std::vector<int32_t>& interleaved) {
    std::vector<uint8_t> data;
    for (const int32_t v : interleaved) {
        const uint32_t u = static_cast<uint32_t>(v);
        switch (shape.layout) {
            case WavLayout::U8:
                data.push_back(static_cast<uint8_t>(u));
                break;
            case WavLayout::S16:
                put_le16(data, u & 0xFFFF);
                break;
            case WavLayout::S20:
            case WavLayout::S24:
                for (int i = 0; i < 3; i++) data.push_back(static_cast<uint8_t>(u >> (8 * i)));
                break;
            case WavLayout::S32:
                put_le32(data, u);
                break;
            case WavLayout::Float32: {
                // Float layouts take 16-bit values here and scale them to [-1, 1): 16384 becomes
                // 0.5.
                const float f = static_cast<float>(v) / 32768.0f;
                uint32_t bits;
                // Copying the representation into an integer avoids aliasing trouble and lets
                // put_le32 fix the byte order whatever the host's is.
                std::memcpy(&bits, &f, 4);
                put_le32(data, bits);
                break;
            }
            case WavLayout::Float64: {
                const double d = static_cast<double>(v) / 32768.0;
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                put_le32(data, static_cast<uint32_t>(bits));
                put_le32(data, static_cast<uint32_t>(bits >> 32));
                break;
            }
        }
    }
    return assemble(shape, data);
}

// The layout must be a float one: assemble takes the header from it, while anything but Float64 is
// stored here as 4-byte floats. Values beyond [-1, 1] are kept, which lets tests reach the
// reader's clipping.
std::vector<uint8_t> make_wav_float(const WavShape& shape, const std::vector<double>& interleaved) {
    std::vector<uint8_t> data;
    for (const double d : interleaved) {
        if (shape.layout == WavLayout::Float64) {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            put_le32(data, static_cast<uint32_t>(bits));
            put_le32(data, static_cast<uint32_t>(bits >> 32));
        } else {
            const float f = static_cast<float>(d);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            put_le32(data, bits);
        }
    }
    return assemble(shape, data);
}

std::vector<uint8_t> make_riff(const std::vector<WavChunk>& chunks) {
    std::vector<uint8_t> body;
    put_id(body, "WAVE");
    for (const auto& c : chunks) put_chunk(body, c);
    std::vector<uint8_t> out;
    put_id(out, "RIFF");
    put_le32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The ds64 body takes 8 + 8 + 8 + 4 = 28 bytes, plus 12 for each table entry. It comes first after
// "WAVE", ahead of the chunks whose sizes it supplies.
std::vector<uint8_t> make_rf64(const std::vector<WavChunk>& chunks, uint64_t data_size,
                               const std::vector<std::pair<std::string, uint64_t>>& table,
                               const char* container) {
    std::vector<uint8_t> ds64;
    const auto put_le64 = [&ds64](uint64_t x) {
        put_le32(ds64, static_cast<uint32_t>(x));
        put_le32(ds64, static_cast<uint32_t>(x >> 32));
    };
    put_le64(0);  // RIFF size: not read
    put_le64(data_size);
    put_le64(0);  // sample count: not read
    put_le32(ds64, static_cast<uint32_t>(table.size()));
    for (const auto& [id, size] : table) {
        put_id(ds64, id.c_str());
        put_le64(size);
    }
    std::vector<uint8_t> out;
    put_id(out, container);
    put_le32(out, 0xFFFFFFFF);
    put_id(out, "WAVE");
    put_chunk(out, WavChunk{"ds64", ds64});
    for (const auto& c : chunks) {
        // An offset rather than an iterator, because put_chunk may reallocate `out`.
        const size_t at = out.size();
        put_chunk(out, c);
        // put_chunk has written the true size. For "data" and the ids in the table it is
        // overwritten with 0xFFFFFFFF, in the four bytes after the id; other chunks keep their
        // true size.
        const bool listed =
            c.id == "data" ||
            std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == c.id; });
        if (listed)
            std::fill(out.begin() + static_cast<long>(at) + 4,
                      out.begin() + static_cast<long>(at) + 8, 0xFF);
    }
    return out;
}

// Nothing is validated, so zero channels, rates or widths can be written for rejection tests.
std::vector<uint8_t> fmt_body(int format_tag, int channels, int sample_rate, int block_align,
                              int bits_per_sample) {
    std::vector<uint8_t> fmt;
    put_le16(fmt, static_cast<uint32_t>(format_tag));
    put_le16(fmt, static_cast<uint32_t>(channels));
    put_le32(fmt, static_cast<uint32_t>(sample_rate));
    put_le32(fmt, static_cast<uint32_t>(sample_rate) * static_cast<uint32_t>(block_align));
    put_le16(fmt, static_cast<uint32_t>(block_align));
    put_le16(fmt, static_cast<uint32_t>(bits_per_sample));
    return fmt;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector may hold no storage at all; fwrite must not see it.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered bytes may fail only at this last flush.
    return std::fclose(f) == 0 && ok;
}

// The read end must be closed before waitpid: a child blocked on a full pipe would otherwise never
// finish, and the wait would hang.
ByteStream::~ByteStream() {
    if (file) std::fclose(file);
    if (!path.empty()) std::remove(path.c_str());
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
    }
}

// Returns null on failure, and whatever was acquired by then is released by the destructor of `s`.
std::unique_ptr<ByteStream> open_stream(const std::vector<uint8_t>& bytes, StreamKind kind) {
    auto s = std::make_unique<ByteStream>();
    if (kind == StreamKind::File) {
        // The path is stored before writing, so a partly written file is removed too.
        s->path = temp_path(".wav");
        if (!write_file(s->path, bytes)) return nullptr;
        s->file = std::fopen(s->path.c_str(), "rb");
        return s->file ? std::move(s) : nullptr;
    }
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    // A separate process does the writing because a pipe holds a limited amount: with a large
    // fixture, writing it all before anyone reads would block for good.
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // The reader may stop early and close its end; the write then fails
        // (or SIGPIPE ends the child), which is fine.
        close(fds[0]);
        size_t done = 0;
        while (done < bytes.size()) {
            // write may accept only part of the bytes, so the loop continues from `done`.
            const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which could
        // otherwise print pending test output twice.
        _exit(0);
    }
    // While the parent held a write end, the reader would never see the end of the stream.
    close(fds[1]);
    s->child = pid;
    s->file = fdopen(fds[0], "rb");
    // The destructor closes only `file`, so the bare descriptor is closed here; that also lets the
    // child end before it is waited for.
    if (!s->file) close(fds[0]);
    return s->file ? std::move(s) : nullptr;
}

// Only makes a name and creates nothing. The atomic counter gives each call in the process its own
// number, so two calls with the same suffix differ. An unset or empty TMPDIR means /tmp.
std::string temp_path(const std::string& suffix) {
    static std::atomic<unsigned> counter{0};
    // The process id alone comes round again on a busy machine, and an older
    // process's leftovers (a temporary file of a killed encoder) would then
    // stand beside the new names: the start time of the process tells them
    // apart.
    static const unsigned long long started = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    const char* dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/tavol_test_" + std::to_string(getpid()) + "_" + std::to_string(started) + "_" +
           std::to_string(counter.fetch_add(1)) + suffix;
}

// Channel c runs at freq * (1 + 0.25 * c), so 440 Hz in stereo gives 440 and 550 Hz and the
// channels differ. Nothing is clipped: the amplitude must keep the values within 16 bits.
std::vector<int32_t> sine_wave(int channels, int frames, double freq, int rate, double amplitude) {
    std::vector<int32_t> out(static_cast<size_t>(channels) * static_cast<size_t>(frames));
    const double kPi = 3.14159265358979323846;
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            out[static_cast<size_t>(i) * channels + c] = static_cast<int32_t>(
                std::lround(amplitude * std::sin(2.0 * kPi * freq * (1.0 + 0.25 * c) * i / rate)));
    return out;
}

std::vector<int32_t> widen_to_layout(WavLayout layout, std::vector<int32_t> v) {
    for (size_t i = 0; i < v.size(); i++) {
        // A repeating pattern of low bits, 0, 37, 74 and so on, always within 0..255.
        const int32_t low = static_cast<int32_t>(i * 37 % 256);
        switch (layout) {
            case WavLayout::U8:
                // Moves the signed range to the unsigned one: -32768 gives 0, 0 gives 128 and
                // 32767 gives 255.
                v[i] = (v[i] >> 8) + 128;
                break;
            case WavLayout::S20:
                // The filler stays below 16, so an arithmetic shift right by 4 restores the value:
                // 1000 at index 1 becomes 16000 + 5 = 16005.
                v[i] = v[i] * 16 + (low & 15);
                break;
            case WavLayout::S24:
                v[i] = v[i] * 256 + low;
                break;
            case WavLayout::S32:
                // The shift goes through unsigned because the value may be negative. The filler is
                // at most 255 * 97 = 24735, below 65536, so it never carries into the upper 16
                // bits.
                v[i] = static_cast<int32_t>(static_cast<uint32_t>(v[i]) << 16) + low * 97;
                break;
            default:
                break;
        }
    }
    return v;
}

std::vector<int32_t> white_noise(int channels, int frames, uint32_t seed, int32_t amplitude) {
    std::vector<int32_t> out(static_cast<size_t>(channels) * static_cast<size_t>(frames));
    // A zero state would stay zero through the xor shifts, so seed 0 is treated as 1.
    uint32_t x = seed ? seed : 1;
    for (auto& v : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // With amplitude 3 the span is 7, the remainder 0..6 and the result -3..3. The 64-bit type
        // keeps large amplitudes from overflowing.
        const int64_t span = 2 * static_cast<int64_t>(amplitude) + 1;
        v = static_cast<int32_t>(static_cast<int64_t>(x % static_cast<uint64_t>(span)) - amplitude);
    }
    return out;
}

// `amplitude` must not be negative. The same seed repeats the signal with one standard library,
// but the standard leaves the distribution's mapping open, so expected values should not be
// hard-coded.
std::vector<int32_t> uniform_noise(size_t n, int32_t amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
    std::vector<int32_t> v(n);
    for (int32_t& x : v) x = d(rng);
    return v;
}

}  // namespace tavol::test
