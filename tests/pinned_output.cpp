// Pinned outputs: encodes a table of generated WAV inputs with a table of
// settings, in-process through the command line, and compares the SHA-256 of
// every whole output file with the digest written below: once on one thread
// for every kernel level this CPU runs, and at the highest level on several
// threads. The same digests must come out of every build: gcc or clang,
// x86-64 or ARM64, any kernel level, any thread count.
//
//   pinned_output           check every case; exit status 0 when all match
//   pinned_output --print   print the table, and the analysis digest, that this
//                           build makes
//
// A change to any byte of any output fails this check. Such a change must be
// deliberate: run --print, paste its table over kPinned (and its last line
// into kPinnedAnalysis when the LPC analysis changed), and say in the
// commit why the bytes changed. Never update the table to make a refactoring
// pass: a refactoring that changes a byte is a fault.
//
// The inputs are made with integer arithmetic only (a fixed-point oscillator,
// xorshift noise, float samples built from their bit patterns), so they are
// the same bytes on every CPU and compiler. Needs neither GoogleTest nor
// libFLAC, so that it also runs on a cross-compiled build under emulation.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analysis/lpc_internal.h"
#include "analysis/lpc_kernels.h"
#include "bitstream/cpu.h"
#include "cli/command_line.h"
#include "support/sha256.h"

namespace {

// The cases: every kind of input at a common level, the main input at every
// setting. One row a case: input | settings | SHA-256 of the output file.
constexpr const char* kPinned = R"(
music2_44k | -0 | cf6382d45378444fe264f1def51c9d84e7bd04eec8034260199e0cab3c0346a9
music2_44k | -5 | d9ee6014e2f9a05ef1aa5b10891cbe22b59fb9ef94b3b6b5ed29f50c20b0fb0b
music2_44k | -8 | 10d5d02fd03b4e99f48583a1c005a6aaee4e4cf13f23951a0b1bbe498cc59d06
music2_44k | -12 | 3de19988b27cfa7c0619362119892269bf066748868d79b979fb08bce2597eac
music2_44k | -99 | 2c3e9ce2b813f8f2a48c5c45e7681007c1b6cf53b5f64e2319bd6ed89782d1a4
music2_44k | -9 | 06db5b386495de9303feb955c3e8644104477872f76519d70fe000c69cb9033f
music2_44k | -5 -v 1 | d8fc065f9b81a6237c98acee06bbcd9280f808c6189953590fd7c1530bb772cd
music2_44k | -8 -v 2 | 5f590278018bdba2abad2f6f4ad2be66199f46ebdd5d215079b92907a07d8e1d
music2_44k | -5 -s 0 | 6004a0ee4e0522cce71b9eb74773d296c9461748edcfd2b9b85e1ab2e947ff14
music2_44k | -t 1 -l 1,3 | ad0c949485b8ed35d92f8516b32dc694ce9b9386dc9c4b3e85dfc07f0df68513
music2_44k | -t 1 -l 0,4 -r 2,5 | 41dc0d2e66bcf2530abcc72c7114e1f70a53857651053a73214206408ec19616
music2_44k | -t 0 | 1eac69553ab674c31865fe11bb28eab243c07098142765c130cd14d45e5433d2
music2_44k | -5 -b 1000 | 87a8558ad9424877ef3c16deecb7edbde76b806578c7fa1aa07e6371b4107199
music2_44k | -8 -b 17 | 766fb00fb992fedc25d4f5cb76203344c0bdeb9dc710ab0fe5c0938fcbeff9a0
music2_44k | -5 -b 4609 | 064ebecd1d36167b14d15f48ea919f8628b2e42cff1cf827f70a5263c5480b98
music2_44k | -5 -p 0 | 053e5146e86fd634b60435d73169ffebd3913a159e7265f9e24ead96405e0156
music2_44k | -5 -m 4 -l 2,20 | 6b3e1c7d7525bce441a48b27e1d6f09bbf43e2816505d258198ce65723c68cdf
music1_8k | -5 | a162a78acd660509d3363bc481b991e772ca3a0503eea7b834c6fe4410454430
music1_8k | -12 | d9975f981cf0972a4fc59487f6994bf3063f569d9ac004c4728d07760fcc3da3
music6_48k | -5 | 54b83b4ea031f351c32c4ea294719dc6c6c4644693a02f0dac190642295ab8b3
music6_48k | -8 | 0bacd0a483c1f34067ccf3cf12f5a0d15851ff204d5a559aba3567711d856e0b
music8_96k | -5 | e64b1fdd2749bb1accaeddfc34a8277bf65ad4daff97bd932a1cf534390aff9e
music8_96k | -12 | 5d714a4909d9e1bc56c1f69883d3eb855602d3012fabca701d9aee8745b69402
music2_65535 | -5 | 272bd6197a3ce5ffea6169170959678e00c7eba27e313389f67b09313d1f91e1
music1_11025 | -8 | 9ab9737346d2c5433c99f7b79d13e63f549a56d183cb06ecdc51cdbc7d6ced72
music3_32k_s24 | -5 | 37f6f8e7eb604cd08ccac88687cb25d0f7a1d481608aeb03f6e6e181256d561a
music2_22k_u8 | -5 | 63511ad404158537998b6cde5770498ac37a7b3c2481ccead52b73806f0badf0
music2_44k_f32 | -5 | 6ed21296fe000a2ff0ccf8903e1ca3bde25d60c9fbaee6e82d2860cdb5fefb15
silence2_44k | -5 | 183a3e2b1690e34d2643a8b714cbea36608dfead728fd3f4daee8e6bffde4822
silence2_44k | -99 | edd0f9ad045c00149a3420bed8f8fb3c5731908530360aeeb6ccee38142146fa
square2_44k | -0 | e4b09d6968baa058f724f1920e5e65c61098b14905867d745fa7192630cc7875
square2_44k | -8 | 05bed8b78ae55b4995b1396cefabf3270e28e069f80c86efe56d95b2687ad81f
noise2_44k | -5 | 6a1964a1b2d41e2da66298e17fd2506a7839c233763efc41edaeedea02af6732
noise2_44k | -12 | 6a1964a1b2d41e2da66298e17fd2506a7839c233763efc41edaeedea02af6732
quiet1_44k | -8 | a1feca8d7f91267367a7fdd92f608f2ac4975f30a6197ec750b2a28e1916b751
impulses1_44k | -5 | 15d0c02e198987395da769a6dd8836165022efc17feeb6807dc2c469dcc1d0cf
impulses1_44k | -99 | 0e44a0bde4cbdf1ea8425d5566462ec069d5b9ff1fa74cb6706ba824132f53b6
impulses4_48k | -8 | 669da1ee1717225032eda9ac1d2126148cabc677c4fe030cf1057d41962015f5
tiny1_44k | -5 | c087b97b9caff25f83fa9297bb5aa48923cbeaf0b0ba0be289e21600383603f9
tiny1_44k | -12 | 1e34ed766a2de856146735e630c3fd56037b863b53bf7320420afac790491fce
)";

// The doubles of the LPC analysis itself (window, autocorrelation, Levinson
// rows, reflection coefficients) on blocks of the music signal, as their
// little-endian bytes. The files above change only when a rounding happens
// to cross a quantisation step, so a build that fused multiplies and adds
// or kept wider intermediates could still write them all; it cannot give
// these doubles.
constexpr const char* kPinnedAnalysis =
    "51bde8efb944070a70d1c91ae8a9705337f6b2cfa20c305a59a57bb52b256835";

// ---- generated inputs ----

struct Xorshift {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Uniform in [-amplitude, amplitude], amplitude < 2^16.
    int32_t noise(int32_t amplitude) {
        const uint32_t span = 2 * static_cast<uint32_t>(amplitude) + 1;
        return static_cast<int32_t>((next() >> 8) % span) - amplitude;
    }
};

// A sine-like oscillator by the circle recurrence x -= e*y, y += e*x in
// 24.8 fixed point: stable, with a frequency close to `hz`.
struct Oscillator {
    int64_t x, y, e;
    Oscillator(int32_t hz, int32_t rate, int32_t amplitude)
        : x(static_cast<int64_t>(amplitude) * 256), y(0), e(411775LL * hz / rate) {}
    int32_t next() {
        x -= (y * e) >> 16;
        y += (x * e) >> 16;
        return static_cast<int32_t>(x >> 8);
    }
};

int32_t clamp16(int64_t v) {
    return v < -32768 ? -32768 : v > 32767 ? 32767 : static_cast<int32_t>(v);
}

enum class Kind { Music, Silence, Square, Noise, QuietNoise, Impulses };

// Interleaved 16-bit values.
std::vector<int32_t> make_signal(Kind kind, int32_t channels, int32_t rate, int32_t frames) {
    std::vector<int32_t> out(static_cast<size_t>(channels) * frames, 0);
    Xorshift rng{0x9e3779b9u + static_cast<uint32_t>(channels * 131 + rate)};
    switch (kind) {
        case Kind::Silence:
            break;
        case Kind::Square:
            // Full scale, a different period per channel.
            for (int32_t i = 0; i < frames; ++i) {
                for (int32_t c = 0; c < channels; ++c) {
                    const int32_t period = 64 + 37 * c;
                    out[static_cast<size_t>(i) * channels + c] =
                        (i + 11 * c) % period < period / 2 ? 32767 : -32768;
                }
            }
            break;
        case Kind::Noise:
        case Kind::QuietNoise: {
            const int32_t amplitude = kind == Kind::Noise ? 32767 : 3;
            for (int32_t& v : out) v = clamp16(rng.noise(amplitude));
            break;
        }
        case Kind::Impulses:
            // Lone full-scale clicks on silence, at irregular spacing.
            for (int32_t i = 0; i < frames; ++i) {
                if (rng.next() % 997 == 0) {
                    const int32_t v = rng.next() % 2 ? 32767 : -32768;
                    for (int32_t c = 0; c < channels; ++c)
                        out[static_cast<size_t>(i) * channels + c] = c % 2 ? -v - 1 : v;
                }
            }
            break;
        case Kind::Music: {
            // Decaying notes of three partials over a held bass, each channel
            // its own mix of the two voices plus a little noise.
            static constexpr int32_t kNotes[] = {220, 247, 262, 294, 330, 349, 392, 440};
            const int32_t note_length = rate / 4 + rate / 8;
            std::vector<Oscillator> partials;
            int64_t envelope = 0;
            Oscillator bass(55, rate, 6000);
            int32_t note = 0;
            for (int32_t i = 0; i < frames; ++i) {
                if (i % note_length == 0) {
                    const int32_t hz = kNotes[(note * 5) % 8];
                    ++note;
                    partials.clear();
                    for (int32_t h = 1; h <= 3; ++h)
                        if (hz * h * 2 < rate) partials.emplace_back(hz * h, rate, 9000 >> h);
                    envelope = 65536;
                }
                int64_t voice = 0;
                for (Oscillator& p : partials) voice += p.next();
                voice = (voice * envelope) >> 16;
                envelope -= envelope >> 11;
                const int64_t low = bass.next();
                for (int32_t c = 0; c < channels; ++c) {
                    const int64_t w = 1 + (c * 3) % 4;  // 1 to 4
                    out[static_cast<size_t>(i) * channels + c] =
                        clamp16((voice * w + low * (5 - w)) / 4 + rng.noise(24));
                }
            }
            break;
        }
    }
    return out;
}

enum class Layout { U8, S16, S24, Float32 };

void put_id(std::vector<uint8_t>& v, const char* id) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(id[i]));
}

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The float whose value is v / 32768 exactly, built from its bit pattern.
uint32_t float_bits(int32_t v) {
    if (v == 0) return 0;
    const uint32_t sign = v < 0 ? 0x80000000u : 0;
    uint32_t m = static_cast<uint32_t>(v < 0 ? -v : v);  // 1 to 32768
    int32_t top = 31;
    while (!(m >> top)) --top;
    // value = m * 2^-15 = 1.f * 2^(top - 15)
    const uint32_t exponent = static_cast<uint32_t>(127 + top - 15);
    const uint32_t fraction = (m << (23 - top)) & 0x7fffffu;
    return sign | exponent << 23 | fraction;
}

std::vector<uint8_t> make_wav(Layout layout, int32_t channels, int32_t rate,
                              const std::vector<int32_t>& samples) {
    const int32_t bytes = layout == Layout::U8    ? 1
                          : layout == Layout::S16 ? 2
                          : layout == Layout::S24 ? 3
                                                  : 4;
    const uint32_t data_size = static_cast<uint32_t>(samples.size()) * bytes;
    std::vector<uint8_t> w;
    put_id(w, "RIFF");
    put_le(w, 36 + data_size + (data_size & 1), 4);
    put_id(w, "WAVE");
    put_id(w, "fmt ");
    put_le(w, 16, 4);
    put_le(w, layout == Layout::Float32 ? 3 : 1, 2);
    put_le(w, static_cast<uint32_t>(channels), 2);
    put_le(w, static_cast<uint32_t>(rate), 4);
    put_le(w, static_cast<uint32_t>(rate * channels * bytes), 4);
    put_le(w, static_cast<uint32_t>(channels * bytes), 2);
    put_le(w, static_cast<uint32_t>(8 * bytes), 2);
    put_id(w, "data");
    put_le(w, data_size, 4);
    Xorshift low_bits{12345};
    for (const int32_t v : samples) {
        switch (layout) {
            case Layout::U8:
                put_le(w, static_cast<uint32_t>((v >> 8) + 128), 1);
                break;
            case Layout::S16:
                put_le(w, static_cast<uint32_t>(v), 2);
                break;
            case Layout::S24:
                // Low bits that the conversion to 16 bits must drop.
                put_le(w,
                       static_cast<uint32_t>(v * 256 + static_cast<int32_t>(low_bits.next() & 255)),
                       3);
                break;
            case Layout::Float32:
                put_le(w, float_bits(v), 4);
                break;
        }
    }
    if (data_size & 1) w.push_back(0);
    return w;
}

struct Input {
    const char* name;
    Kind kind;
    Layout layout;
    int32_t channels;
    int32_t rate;
    int32_t frames;
};

// Frame counts are no multiple of any block size, so every stream ends with
// a short block.
const Input kInputs[] = {
    {"music2_44k", Kind::Music, Layout::S16, 2, 44100, 3 * 44100 + 17},
    {"music1_8k", Kind::Music, Layout::S16, 1, 8000, 2 * 8000 + 5},
    {"music6_48k", Kind::Music, Layout::S16, 6, 48000, 48000 + 3},
    {"music8_96k", Kind::Music, Layout::S16, 8, 96000, 96000 / 2 + 9},
    {"music2_65535", Kind::Music, Layout::S16, 2, 65535, 65535 + 1},
    {"music1_11025", Kind::Music, Layout::S16, 1, 11025, 11025 + 2},
    {"music3_32k_s24", Kind::Music, Layout::S24, 3, 32000, 32000 + 7},
    {"music2_22k_u8", Kind::Music, Layout::U8, 2, 22050, 22050 + 1},
    {"music2_44k_f32", Kind::Music, Layout::Float32, 2, 44100, 44100 + 13},
    {"silence2_44k", Kind::Silence, Layout::S16, 2, 44100, 2 * 44100 + 1},
    {"square2_44k", Kind::Square, Layout::S16, 2, 44100, 44100 + 19},
    {"noise2_44k", Kind::Noise, Layout::S16, 2, 44100, 44100 + 23},
    {"quiet1_44k", Kind::QuietNoise, Layout::S16, 1, 44100, 44100 + 29},
    {"impulses1_44k", Kind::Impulses, Layout::S16, 1, 44100, 44100 + 31},
    {"impulses4_48k", Kind::Impulses, Layout::S16, 4, 48000, 48000 + 37},
    {"tiny1_44k", Kind::Music, Layout::S16, 1, 44100, 10},
};

struct Case {
    std::string input;
    std::string settings;
    std::string digest;
};

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    const size_t b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<Case> parse_table() {
    std::vector<Case> cases;
    const std::string text = kPinned;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t bar1 = line.find('|');
        const size_t bar2 = line.find('|', bar1 + 1);
        if (bar1 == std::string::npos || bar2 == std::string::npos) continue;
        cases.push_back({trim(line.substr(0, bar1)), trim(line.substr(bar1 + 1, bar2 - bar1 - 1)),
                         trim(line.substr(bar2 + 1))});
    }
    return cases;
}

const Input* find_input(const std::string& name) {
    for (const Input& in : kInputs)
        if (name == in.name) return &in;
    return nullptr;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + got);
    std::fclose(f);
    return true;
}

// Runs `tavol -q SETTINGS -o OUTPUT INPUT` in this process; the digest of the
// output, or a text saying why there is none.
void add_doubles(tavol::test::Sha256* ctx, const double* v, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t bits = std::bit_cast<uint64_t>(v[i]);
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(bits >> (8 * b));
        tavol::test::sha256_add(ctx, bytes, sizeof bytes);
    }
}

// The digest of kPinnedAnalysis, by the kernels of the level in use.
std::string analysis_digest() {
    const std::vector<int32_t> x = make_signal(Kind::Music, 1, 44100, 44100);
    tavol::test::Sha256 ctx;
    tavol::test::sha256_begin(&ctx);
    int32_t at = 0;
    for (const int32_t n : {17, 192, 1153, 4096, 4608, 65535 / 4}) {
        for (const int32_t max_order : {4, 12, 32}) {
            if (max_order >= n) continue;
            std::vector<double> win(static_cast<size_t>(n) + 1);
            tavol::lpc_window(x.data() + at, n, win.data());
            double ac[33];
            tavol::lpc_kernels().autocorrelation(win.data(), n, max_order, ac);
            double coefs[32][32] = {};
            tavol::lpc_levinson(ac, max_order, coefs);
            double k[32] = {};
            tavol::lpc_reflection(ac, max_order, k);
            add_doubles(&ctx, win.data(), static_cast<size_t>(n));
            add_doubles(&ctx, ac, static_cast<size_t>(max_order) + 1);
            add_doubles(&ctx, &coefs[0][0], 32 * 32);
            add_doubles(&ctx, k, 32);
        }
        at += n;
    }
    return tavol::test::hex_digest(tavol::test::sha256_finish(&ctx));
}

std::string encode(const std::string& settings, const std::string& input,
                   const std::string& output) {
    std::vector<std::string> args = {"tavol", "-q"};
    size_t at = 0;
    while (at < settings.size()) {
        const size_t end = settings.find(' ', at);
        const std::string word = settings.substr(at, end == std::string::npos ? end : end - at);
        if (!word.empty()) args.push_back(word);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    args.insert(args.end(), {"-o", output, input});
    // The command line cuts the ',' of -l and -r in place: hand it copies.
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const std::string& a : args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    for (std::vector<char>& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = tavol::tavol_main(static_cast<int>(args.size()), argv.data());
    std::vector<uint8_t> bytes;
    const bool have = read_file(output, &bytes);
    std::remove(output.c_str());
    if (status != 0) return "(exit status " + std::to_string(status) + ")";
    if (!have) return "(no output file)";
    return tavol::test::sha256_hex(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    const bool print = argc == 2 && std::strcmp(argv[1], "--print") == 0;
    if (argc > 1 && !print) {
        std::fprintf(stderr, "usage: pinned_output [--print]\n");
        return 2;
    }
    char dir_template[] = "/tmp/tavol-pinned-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const std::vector<Case> cases = parse_table();
    std::map<std::string, std::string> input_paths;
    for (const Case& c : cases) {
        if (input_paths.count(c.input)) continue;
        const Input* in = find_input(c.input);
        if (!in) {
            std::fprintf(stderr, "unknown input %s\n", c.input.c_str());
            return 1;
        }
        const std::string path = std::string(dir) + "/" + in->name + ".wav";
        const std::vector<int32_t> samples =
            make_signal(in->kind, in->channels, in->rate, in->frames);
        if (!write_file(path, make_wav(in->layout, in->channels, in->rate, samples))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        input_paths[c.input] = path;
    }
    const std::string output = std::string(dir) + "/out.flac";

    // Every kernel level on one thread, then the highest on several.
    struct Run {
        tavol::KernelLevel level;
        const char* threads;
    };
    const tavol::KernelLevel top = tavol::kernel_level_detected();
    std::vector<Run> runs;
    for (int level = tavol::KERNELS_SCALAR; level <= top; ++level)
        runs.push_back({static_cast<tavol::KernelLevel>(level), "1"});
    runs.push_back({top, "2"});
    runs.push_back({top, "7"});
    const char* const threads_before = std::getenv("TAVOL_THREADS");
    const std::string saved_threads = threads_before ? threads_before : "";

    int passed = 0;
    int failed = 0;
    for (const Case& c : cases) {
        std::string first;
        bool agree = true;
        for (const Run& run : runs) {
            tavol::force_kernel_level(run.level);
            setenv("TAVOL_THREADS", run.threads, 1);
            const std::string digest = encode(c.settings, input_paths[c.input], output);
            if (first.empty()) first = digest;
            if (print) {
                if (digest != first) agree = false;
                continue;
            }
            if (digest == c.digest) {
                ++passed;
            } else {
                ++failed;
                std::printf("FAIL %s | %s at kernel level %d on %s threads: %s, pinned %s\n",
                            c.input.c_str(), c.settings.c_str(), run.level, run.threads,
                            digest.c_str(), c.digest.c_str());
            }
        }
        if (print) {
            std::printf("%s | %s | %s\n", c.input.c_str(), c.settings.c_str(), first.c_str());
            if (!agree) {
                ++failed;
                std::fprintf(stderr, "kernel levels or thread counts disagree on %s | %s\n",
                             c.input.c_str(), c.settings.c_str());
            }
        }
    }
    std::string first_analysis;
    bool analysis_agrees = true;
    for (int level = tavol::KERNELS_SCALAR; level <= top; ++level) {
        tavol::force_kernel_level(static_cast<tavol::KernelLevel>(level));
        const std::string digest = analysis_digest();
        if (first_analysis.empty()) first_analysis = digest;
        if (print) {
            analysis_agrees = analysis_agrees && digest == first_analysis;
        } else if (digest == kPinnedAnalysis) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL the LPC analysis at kernel level %d: %s, pinned %s\n", level,
                        digest.c_str(), kPinnedAnalysis);
        }
    }
    if (print) {
        std::printf("kPinnedAnalysis: %s\n", first_analysis.c_str());
        if (!analysis_agrees) {
            ++failed;
            std::fprintf(stderr, "kernel levels disagree on the LPC analysis\n");
        }
    }
    tavol::force_kernel_level(top);
    if (threads_before) {
        setenv("TAVOL_THREADS", saved_threads.c_str(), 1);
    } else {
        unsetenv("TAVOL_THREADS");
    }
    for (const auto& entry : input_paths) std::remove(entry.second.c_str());
    rmdir(dir);
    if (!print) std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
