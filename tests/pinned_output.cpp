// Pinned outputs: encodes a table of generated WAV inputs with a table of
// settings, in-process through the command line, and compares the SHA-256 of
// every output file's STREAMINFO and frames with the digest written below
// (the metadata blocks after STREAMINFO are left out: they hold the vendor
// string, which changes with every version, and the header tests check them
// byte for byte): once on one thread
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
#include "support/image_writer.h"
#include "support/kernel_levels.h"
#include "support/sha256.h"

namespace {

// The cases: every kind of input at a common level, the main input at every
// setting. One row a case: input | settings | SHA-256 of the output file. A
// row with -V has the digest of the same row without it: the check, which
// runs beside the encoder's MD5, changes no byte.
constexpr const char* kPinned = R"(
music2_44k | -0 | 5c1ecfe915d6f44bb13a4fb91f7b6d7a8027d09804c4e99ced5931c74e283adf
music2_44k | -5 | c29d8fe2eb5327d4fdfb8d6991e2e1809be2266ce107e21d89555f7de3d12408
music2_44k | -8 | b37432d1f9daf334377cedd8f01f6c34ebea15b6113cac6ca61b5a6d402b303c
music2_44k | -8 -V | b37432d1f9daf334377cedd8f01f6c34ebea15b6113cac6ca61b5a6d402b303c
music2_44k | -12 | e7e2270456b8d3a0ee9b8c94e6e84603a0e6b21c53173e29104e333e66138a75
music2_44k | -99 | 33113e387e9b25c26de008402543ab4359febf79397a0051dc3b446e4f90143d
music2_44k | -9 | 41f262a315e03e41842fb85cb21f1198a460fdb0a30886b7880ec9acc80bb374
music2_44k | -5 -v 1 | 4b831f435dccb9ec325d2f2b9202d7d67c3af7d19a195559951c3babf2b9492f
music2_44k | -8 -v 2 | 9ed679d4617210c6da122005b1e596cd00e06c44de265589f147202ffa150c18
music2_44k | -5 -s 0 | 91978210d2a00af640dd14ed87c8fe231fb4472cdbce03a3e0e24e1d0a2f2157
music2_44k | -t 1 -l 1,3 | 1feba89caa36d0a399b217d78cbca211159eb7652ce5c5cf4605798c5a0d6ed0
music2_44k | -t 1 -l 0,4 -r 2,5 | 08c2899d8c5046d46a1bfdac9910a2107fa349d53eabd9bede77af9bdcb5f18e
music2_44k | -t 0 | fb302c5c619f4371e358162ef4a219e916605c273cf843704c134e6f24c4f9c1
music2_44k | -5 -b 1000 | 8a14cfe2c5dc73a909de0264b33c13447f7b87b5abe870ef1466c43fb219e0dd
music2_44k | -8 -b 17 | 04fe5e771edd117cfcc5e4e521a0d65216fd81485e3ab7ee371128f9149780db
music2_44k | -5 -b 4609 | 0e10eda0a9bfd59aa2a81f88b5d23507d84015cbb58fe6b84b14de81a776d118
music2_44k | -5 -p 0 | c29d8fe2eb5327d4fdfb8d6991e2e1809be2266ce107e21d89555f7de3d12408
music2_44k | -5 -T ARTIST=Tavol -T TITLE=Grüß -i COVER -S 1 | faf0c7c405afe12c6a73e06212f54d1e4ba0f544a193f5697883e5941750a473
music2_44k | -8 -v 2 -T ALBUM=Pinned -S 1 | e60daa7480b94a1d12a52560941282b51dfa801c48c8aa40556dd26ab3e33ecf
music2_44k | -5 -m 4 -l 2,20 | f58f66ac2ad1ebfba08018392fbbfa4aa12bc17ee4fa7440c4dca84029ad8f67
music1_8k | -5 | ef00dc81030e532a2fd95a197f645379bdc1ccb3874116f8d971769cda24af3d
music1_8k | -12 | 3ad8a4de194d55a6bdd1fa0e248d3a548c1dcbf1fd176fcde5dee0ee7ea254b9
music6_48k | -5 | 5a57b1a8878e5b320765a045b397d00c6c39498a1eee912f0c6c7617ca97c974
music6_48k | -8 | 079ce6c88ea4f4581b23af8c96f047ba40751618ecd8ff15cf644f43ad345d8e
music6_48k | -8 -V | 079ce6c88ea4f4581b23af8c96f047ba40751618ecd8ff15cf644f43ad345d8e
music8_96k | -5 | a2514299655c3ee8f780b8090772c5154a080f0e06a631e1290f24af06331fa9
music8_96k | -12 | 5e044138e75a36c3a9a700073429d785b4598342a7f07bd230401c8e816b4c9e
music2_65535 | -5 | c21e1c051a29cf022a2595856a0e92796e4d166ea352c21eb1b08504ffcf8623
music1_11025 | -8 | 3fe162aa806f79858c9cf4a07dee741227f1d0a7e8cdba8cc287142fe6919223
music3_32k_s24 | -5 | 31b92d85dd2ef0dbf9d5d8e623c30925432bec6a216d39facd798606369e210c
music2_22k_u8 | -5 | 33fe0a1d003c45c29c075f6ff45269028541e1940c696d4241f0994557dd7b27
music2_44k_f32 | -5 | 0d45d29e951f1ff438d58fb73559470521b1d8807cb03bc6819da6896dd77f4f
silence2_44k | -5 | fad416faa8e0ba0316b41ab9ed99672bcdc3a444ed1573404d50e1960a6f358b
silence2_44k | -99 | 9feff4c715141e9e50634ee9bb8e6c45829bece22993dc963378b1629fcc1fb3
square2_44k | -0 | 8f86fbd948d1fd453d98d60feead260284d6e5fd9e9547f121dca8fc63f974c4
square2_44k | -8 | fe652ec9e9aeae0eb38fcc2e8aebb3e7d9895f1c3770aee0730c8ca971771bf0
noise2_44k | -5 | 20809740594fc1ea08041e50172ba9559586b91c371e9214faedc2f13cf966cf
noise2_44k | -12 | 20809740594fc1ea08041e50172ba9559586b91c371e9214faedc2f13cf966cf
quiet1_44k | -8 | b800f8e892280fb3821a7ac2670c930e84733ad4f5bed39eb825b800ffa31c4b
impulses1_44k | -5 | fd3f980447cd0c31acabf40f57e877bda861b7d18067fbdeba6723a783ed4203
impulses1_44k | -99 | 40bfb194044f80a65d5da4f0b750bfef5a5bce287a4fcbcda0c936fd7e5b3e6a
impulses4_48k | -8 | cace53ed6676e8e28b6a0bf6d8032fc101edf122bc942ceb8811e22f1b17d1dc
tiny1_44k | -5 | e334197e49c0afd54620b3ce0c8de2997ce324bd9892d610b10d598216e36dbd
tiny1_44k | -12 | 2c03b53e9dd620e15edb988767b0e1d56920cd598e86eab482e4f36d155677f4
music2_44k | -w 0 -5 | c29d8fe2eb5327d4fdfb8d6991e2e1809be2266ce107e21d89555f7de3d12408
music2_22k_u8 | -w 0 -5 | 2388fd68866136b041cd8409f050532f5738ae12d965bf1b9dab9cba7c628f3e
music2_22k_u8 | -w 0 -5 -V | 2388fd68866136b041cd8409f050532f5738ae12d965bf1b9dab9cba7c628f3e
music2_44k_s12 | -w 0 -5 | 4d296b10e3f11c8e05a0635ea8482b744fb7af3905c39cb73143deb3fb09dc15
music2_44k_s20 | -w 0 -8 | 6a74f035f2302d98064385f6496c5e7e5e1c618cbb0e883da87d901fa769bcfc
music2_44k_s20 | -w 0 -8 -V | 6a74f035f2302d98064385f6496c5e7e5e1c618cbb0e883da87d901fa769bcfc
music3_32k_s24 | -w 0 -5 | d21722c8de3e06fe941c5250fe35aefd0bd0cf35caf3affdac2ab0d4d05e40cf
music3_32k_s24 | -w 0 -8 -v 2 | 67aaf851fbde445867d646bb59bf725b2fe8b88cdbf59519f3925654bbc6eca5
music3_32k_s24 | -w 0 -8 -v 2 -T ARTIST=Wide -i COVER -S 1 | 2057bc85260b30e3bdaffa320c557ae94ea733963f219e2e0b269b90a6937ffb
music3_32k_s24 | -w 0 -0 | 33ff6bfaae71a8db7044705b1bad5b268549dc0468a8834a6923e0a7369d55bd
music2_48k_s32 | -w 0 -5 | 79a78c5dbd59672c0362309f56d9d568150bf152f41f5097be0ba17185f4a71c
music2_48k_s32 | -w 0 -12 | e88da0aab0b87a059cdd4120fd25ec89301fca6a59b7e607243f0b9fd85fba59
music2_48k_s32 | -w 0 -12 -V | e88da0aab0b87a059cdd4120fd25ec89301fca6a59b7e607243f0b9fd85fba59
square2_48k_s32 | -w 0 -8 | e2a2f1518b3198175632ce98d7db6afe66a85b373931b2ddaa2ab0391fc6ffe1
music2_44k_f32 | -w 0 -5 | 88fbcbf5ac06e18059291a6c3d1ad2efaa0dfc11c7aea363e4fdcf675ff7a4bb
music2_44k | -13 | d2e9602923a42029cdf105c1ad929190287cb65da8142467b05ccbfa014fad14
music2_44k | -14 | 6c6b15813d334592e49b1c16847ce140d7a95d78d53a401d988822a2c9de94a5
music2_44k | -15 | 06e154d3c88d66903f7c12214ed6a3bf0345e61dfff63516f3381963bbb01afc
music2_44k | -16 | 8e605a1c475285d9a690ec75baeee8b583864e0f53713ae2518491114fb97650
music2_44k | -17 | a610320578ad19412eb7d915cfc2cd2711c7b4b4ac6667193da42ebb74be399f
music2_44k | -8 -A 3 | 608a4052c14d709f2f5013d73508931f8fa31b6b5b4f9c2e75863e4968630f1c
music2_44k | -5 -A 2 | fbca9e7112a2d0965c6a4c175be689fa022a7c087b6c653a892c037ac3c75e87
music2_44k | -5 -c 5,15 | 93aff7c161062675e4bd71a31ba3dcd0eb3126d0e613578468cbe7b30643fa1d
music2_44k | -8 -c 7 | ab52b85472c6e3f75c7967a102def3329cb24e781c6d34787198ab49507182c5
music2_44k | -5 -M 1 | 215a581cb8c4db058249b3520d81a4417e10e5b22db345b40c54d8f065c1a6f1
music2_44k | -8 -v 2 -A 1 -M 1 | e59520f0c87cc0a6564af9a9dfa6ae1b89a38b7f941914808c48361cc388078c
music1_8k | -16 | 6f7cfb8cb31592fcd05d0884c918cc14b112d597d54640c512322cb6b8f2a3a6
music6_48k | -13 | ac114f518783c7d9191c9ffb10ccb1b2e563240ca394882dfd0bf67b6f809ccc
music6_48k | -15 | 165b7340eb05f1dc18f087cdb13a6b784d4204c3d97e85aa7b948e5cee422de3
music8_96k | -14 | d89de462d3c375b2a4e64f99b8cd9549600e3532a5164b9c6c24e5856f7632dc
music8_96k | -17 | df661bafbdb6130cde321dea40815993306fedba5cc02b9e097743fc6cdf339c
silence2_44k | -16 | 9feff4c715141e9e50634ee9bb8e6c45829bece22993dc963378b1629fcc1fb3
square2_44k | -15 | 72e225f4bb3ad6e8466673ff62214a2fc34a8a7b20ed3b2123218f7fcfd8bffa
noise2_44k | -15 | 6da09879fb263842f23184e4ec39d1435065049d2c16619f0d82889c4cf5c8d7
impulses4_48k | -14 | 683643194b206773ea20f36a2a4dea7f66c1cb6ddc2247f2033d49eb626b4510
tiny1_44k | -16 | cb54542ba12b3401741c10bb21fca1d9b34fc8aa4ed9d0f77d049b621be6e983
music2_44k_s20 | -w 0 -13 | 44e0e660dd08b80c534858fa24665225ff8b9f5895fc01696358c5b22aeb161b
music2_44k_s20 | -w 0 -15 | 07c11745d7c08107d9023b3cf7c439efd883958bff37198460d5773b6fc96ad4
music3_32k_s24 | -w 0 -16 | bc4c17ca335d74d6eccd87ba9a3214cfae2e63e778026fde5d4fca442ffab6d9
music2_48k_s32 | -w 0 -14 | 1e35297f8a2dcc81ca3ade6a38f805ef70c8719fe93ae24607602db0146cb1d2
square2_48k_s32 | -w 0 -15 | 90b7c6db29112fbbff1c25c544ba2ecf6d0874a2d6c50034b2d221cd28bf73bb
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

// S12 and S20 are WAVE_FORMAT_EXTENSIBLE with 12 valid bits in 2 bytes and
// 20 in 3; the others plain PCM or float.
enum class Layout { U8, S16, S24, Float32, S12, S20, S32 };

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
    const int32_t bytes = layout == Layout::U8                             ? 1
                          : layout == Layout::S16 || layout == Layout::S12 ? 2
                          : layout == Layout::S24 || layout == Layout::S20 ? 3
                                                                           : 4;
    const bool extensible = layout == Layout::S12 || layout == Layout::S20;
    const uint32_t fmt_size = extensible ? 40 : 16;
    const uint32_t data_size = static_cast<uint32_t>(samples.size()) * bytes;
    std::vector<uint8_t> w;
    put_id(w, "RIFF");
    put_le(w, 20 + fmt_size + data_size + (data_size & 1), 4);
    put_id(w, "WAVE");
    put_id(w, "fmt ");
    put_le(w, fmt_size, 4);
    put_le(w, extensible ? 0xFFFE : layout == Layout::Float32 ? 3 : 1, 2);
    put_le(w, static_cast<uint32_t>(channels), 2);
    put_le(w, static_cast<uint32_t>(rate), 4);
    put_le(w, static_cast<uint32_t>(rate * channels * bytes), 4);
    put_le(w, static_cast<uint32_t>(channels * bytes), 2);
    put_le(w, static_cast<uint32_t>(8 * bytes), 2);
    if (extensible) {
        put_le(w, 22, 2);
        put_le(w, layout == Layout::S12 ? 12 : 20, 2);  // valid bits
        put_le(w, 0, 4);                                // no speaker mask
        static const uint8_t kPcmGuid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                             0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        w.insert(w.end(), kPcmGuid, kPcmGuid + 16);
    }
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
            case Layout::S12:
                // The valid bits at the top of the container, as WAVE keeps them.
                put_le(w, static_cast<uint32_t>((v >> 4) * 16), 2);
                break;
            case Layout::S20:
                put_le(w,
                       static_cast<uint32_t>((v * 16 + static_cast<int32_t>(low_bits.next() & 15)) *
                                             16),
                       3);
                break;
            case Layout::S32:
                put_le(w, static_cast<uint32_t>(v) * 65536u + (low_bits.next() & 0xFFFFu), 4);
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
    {"music2_44k_s12", Kind::Music, Layout::S12, 2, 44100, 44100 + 41},
    {"music2_44k_s20", Kind::Music, Layout::S20, 2, 44100, 44100 + 43},
    {"music2_48k_s32", Kind::Music, Layout::S32, 2, 48000, 48000 + 47},
    {"square2_48k_s32", Kind::Square, Layout::S32, 2, 48000, 48000 + 53},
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

// The digest of kPinnedAnalysis, by the given kernels.
std::string analysis_digest(const tavol::Kernels& kernels) {
    const std::vector<int32_t> x = make_signal(Kind::Music, 1, 44100, 44100);
    tavol::test::Sha256 ctx;
    tavol::test::sha256_begin(&ctx);
    int32_t at = 0;
    for (const int32_t n : {17, 192, 1153, 4096, 4608, 65535 / 4}) {
        for (const int32_t max_order : {4, 12, 32}) {
            if (max_order >= n) continue;
            std::vector<double> win(static_cast<size_t>(n) + 1);
            tavol::lpc_window(kernels, x.data() + at, n, win.data());
            double ac[33];
            kernels.lpc.autocorrelation(win.data(), n, max_order, ac);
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

// The digest of a stream's marker, STREAMINFO block and frames, or a text
// saying why there is none. Blocks that options add are in it too, in
// stream order before the frames: a SEEKTABLE or PICTURE whole, and of a
// VORBIS_COMMENT that holds tags the bytes after the vendor string.
std::string pinned_digest(const std::vector<uint8_t>& stream) {
    constexpr size_t kStreamInfoEnd = 4 + 4 + 34;
    if (stream.size() < kStreamInfoEnd || std::memcmp(stream.data(), "fLaC", 4) != 0 ||
        (stream[4] & 0x7F) != 0)
        return "(no stream header)";
    tavol::test::Sha256 ctx;
    tavol::test::sha256_begin(&ctx);
    tavol::test::sha256_add(&ctx, stream.data(), kStreamInfoEnd);
    size_t at = kStreamInfoEnd;
    bool last = (stream[4] & 0x80) != 0;
    while (!last) {
        if (at + 4 > stream.size()) return "(stream header cut short)";
        last = (stream[at] & 0x80) != 0;
        const uint8_t type = stream[at] & 0x7F;
        const size_t length =
            size_t{stream[at + 1]} << 16 | size_t{stream[at + 2]} << 8 | stream[at + 3];
        if (at + 4 + length > stream.size()) return "(stream header cut short)";
        const uint8_t* body = stream.data() + at + 4;
        if (type == 3 || type == 6) tavol::test::sha256_add(&ctx, stream.data() + at, 4 + length);
        if (type == 4 && length >= 8) {
            const size_t vendor = size_t{body[0]} | size_t{body[1]} << 8 | size_t{body[2]} << 16 |
                                  size_t{body[3]} << 24;
            if (vendor > length - 8) return "(stream header cut short)";
            const uint8_t* comments = body + 4 + vendor;
            if (comments[0] | comments[1] | comments[2] | comments[3])
                tavol::test::sha256_add(&ctx, comments, length - 4 - vendor);
        }
        at += 4 + length;
    }
    tavol::test::sha256_add(&ctx, stream.data() + at, stream.size() - at);
    return tavol::test::hex_digest(tavol::test::sha256_finish(&ctx));
}

// The cover of the cases that name COVER in their settings.
std::string cover_path;

std::string encode(const std::string& settings, const std::string& input,
                   const std::string& output) {
    std::vector<std::string> args = {"tavol", "-q"};
    size_t at = 0;
    while (at < settings.size()) {
        const size_t end = settings.find(' ', at);
        const std::string word = settings.substr(at, end == std::string::npos ? end : end - at);
        if (word == "COVER")
            args.push_back(cover_path);
        else if (!word.empty())
            args.push_back(word);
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
    return pinned_digest(bytes);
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
    cover_path = std::string(dir) + "/cover.png";
    if (!write_file(cover_path, tavol::test::make_png(120, 90, 8, 3, 16, 700))) {
        std::fprintf(stderr, "cannot write %s\n", cover_path.c_str());
        return 1;
    }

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
    // What ran, and whether it is what CI expects of this processor.
    const int required = tavol::test::required_kernel_level();
    if (!print) std::printf("kernel levels: scalar to %s\n", tavol::kernel_level_name(top));
    if (required < 0 || required > top) {
        ++failed;
        std::printf(
            "FAIL this processor runs kernels up to %s, TAVOL_REQUIRE_KERNELS asks for %s\n",
            tavol::kernel_level_name(top), std::getenv("TAVOL_REQUIRE_KERNELS"));
    }
    for (const Case& c : cases) {
        std::string first;
        bool agree = true;
        for (const Run& run : runs) {
            setenv("TAVOL_KERNELS", tavol::kernel_level_name(run.level), 1);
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
                std::printf("FAIL %s | %s at kernel level %s on %s threads: %s, pinned %s\n",
                            c.input.c_str(), c.settings.c_str(),
                            tavol::kernel_level_name(run.level), run.threads, digest.c_str(),
                            c.digest.c_str());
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
        const std::string digest =
            analysis_digest(tavol::kernels_at(static_cast<tavol::KernelLevel>(level)));
        if (first_analysis.empty()) first_analysis = digest;
        if (print) {
            analysis_agrees = analysis_agrees && digest == first_analysis;
        } else if (digest == kPinnedAnalysis) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL the LPC analysis at kernel level %s: %s, pinned %s\n",
                        tavol::kernel_level_name(static_cast<tavol::KernelLevel>(level)),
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
    unsetenv("TAVOL_KERNELS");
    if (threads_before) {
        setenv("TAVOL_THREADS", saved_threads.c_str(), 1);
    } else {
        unsetenv("TAVOL_THREADS");
    }
    for (const auto& entry : input_paths) std::remove(entry.second.c_str());
    std::remove(cover_path.c_str());
    rmdir(dir);
    if (!print) std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
