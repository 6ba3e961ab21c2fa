// Builds the benchmark's corpus files out of decoded tracks, samples
// untouched:
//   wav_mix concat OUT IN...      the samples of each input in turn (same
//                                 rate and channel count)
//   wav_mix interleave OUT IN...  the channels of all inputs side by side, as
//                                 long as the shortest (same rate)
//   wav_mix widen OUT IN [dither] the samples at 24 bits: the low 8 bits
//                                 zero, or with "dither" triangular noise
//                                 of up to one 16-bit step either way in
//                                 them, as music made 24-bit with dither has
//   wav_mix info IN               "channels rate frames" as the header says
//   wav_mix split PREFIX SECONDS COUNT IN...
//                                 COUNT files PREFIX0001.wav... of SECONDS
//                                 each, cut from the inputs in turn (same
//                                 rate and channel count), from the first
//                                 again when they run out
// Writes 16-bit PCM WAV (24-bit for widen); exit status 1 with a message on
// any failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wav_file.h"

namespace tavol::bench {
namespace {

// Each command opens its inputs through open_wav, checks that they fit together, and apart from
// info copies samples in chunks of up to kStep frames behind a header from write_wav_header.
// concat corrects its header at the end; interleave, widen and split write the final frame count
// first and then fail if they can't deliver it. On success the output is closed explicitly so that
// a failed flush is noticed, while on an early return its File closes it. The commands return the
// exit status that main passes on.
constexpr int32_t kStep = 4608;
// The RIFF size field counts up to 60 header bytes on top of the data (4 + 8 + 40 + 8 for the
// extensible format), so the 64 held back keep that sum within 32 bits. For 16-bit stereo the
// limit is 1073741807 frames.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFu - 64;

// Opens the inputs as 16-bit and requires one sample rate. Channel counts are left to the callers,
// because interleave accepts different ones. The vector gets its full size first, so no open input
// is moved, and count must be at least 1 because the callers go on to read inputs[0].
bool open_all(int count, char** paths, std::vector<WavInput>* inputs) {
    inputs->resize(count);
    for (int i = 0; i < count; i++) {
        if (!open_wav(paths[i], &(*inputs)[i])) return false;
        if ((*inputs)[i].reader.sample_rate != (*inputs)[0].reader.sample_rate) {
            std::fprintf(stderr, "%s: sample rate differs from %s\n", paths[i], paths[0]);
            return false;
        }
    }
    return true;
}

// Takes any integer PCM width, unlike the other commands, and reads no samples: the frame count is
// the one the header declares.
int info(const char* path) {
    WavInput in;
    if (!open_wav(path, &in, true)) return 1;
    std::printf("%d %d %llu\n", in.reader.channels, in.reader.sample_rate,
                static_cast<unsigned long long>(in.reader.frame_count));
    return 0;
}

int concat(const char* out_path, int count, char** paths) {
    std::vector<WavInput> inputs;
    if (!open_all(count, paths, &inputs)) return 1;
    const int channels = inputs[0].reader.channels;
    uint64_t frames = 0;
    for (int i = 0; i < count; i++) {
        if (inputs[i].reader.channels != channels) {
            std::fprintf(stderr, "%s: channel count differs from %s\n", paths[i], paths[0]);
            return 1;
        }
        frames += inputs[i].reader.frame_count;
    }
    // Tested on the declared lengths before the output is created, so a hopeless job leaves an
    // existing file untouched. The product is 64-bit and can't wrap at 32 bits.
    if (frames * 2 * channels > kMaxDataBytes) {
        std::fprintf(stderr, "%s would be too long for a WAV file\n", out_path);
        return 1;
    }
    File out(std::fopen(out_path, "wb"));
    if (!out) {
        std::fprintf(stderr, "cannot create %s\n", out_path);
        return 1;
    }
    // The header is written again at the end with the frames actually read,
    // in case an input held fewer than it declared.
    if (!write_wav_header(out.get(), channels, inputs[0].reader.sample_rate, 0)) return 1;
    std::vector<int16_t> buffer(static_cast<size_t>(kStep) * channels);
    uint64_t written = 0;
    for (int i = 0; i < count; i++) {
        for (;;) {
            const int32_t got = wav_read_samples(&inputs[i].reader, buffer.data(), kStep);
            if (got < 0) {
                std::fprintf(stderr, "read error in %s\n", paths[i]);
                return 1;
            }
            // The end of one input is not an error here; the next one continues in the same
            // output.
            if (got == 0) break;
            const size_t n = static_cast<size_t>(got) * channels;
            if (std::fwrite(buffer.data(), 2, n, out.get()) != n) {
                std::fprintf(stderr, "write error on %s\n", out_path);
                return 1;
            }
            written += static_cast<uint64_t>(got);
        }
    }
    // The limit is tested again because the frames read may differ from those declared. The
    // rewritten header has the same length as the first, 44 bytes for up to two channels and 68
    // above that, so it covers no samples. The close comes last in the chain, and release() gives
    // up ownership so that the file isn't closed twice.
    if (written * 2 * channels > kMaxDataBytes || std::fseek(out.get(), 0, SEEK_SET) != 0 ||
        !write_wav_header(out.get(), channels, inputs[0].reader.sample_rate,
                          static_cast<uint32_t>(written)) ||
        std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "write error on %s\n", out_path);
        return 1;
    }
    return 0;
}

int interleave(const char* out_path, int count, char** paths) {
    std::vector<WavInput> inputs;
    if (!open_all(count, paths, &inputs)) return 1;
    int channels = 0;
    // The output ends with the shortest input; the remainder of longer ones is never read.
    uint64_t shortest = inputs[0].reader.frame_count;
    for (const WavInput& in : inputs) {
        channels += in.reader.channels;
        shortest = std::min(shortest, in.reader.frame_count);
    }
    // The bench's files are short; the header written takes 32 bits.
    const uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(shortest, UINT32_MAX / 16));
    // write_wav_header looks up the speaker mask by channel count in a table that ends at 8.
    if (channels > 8) {
        std::fprintf(stderr, "more than 8 channels in all\n");
        return 1;
    }
    File out(std::fopen(out_path, "wb"));
    if (!out || !write_wav_header(out.get(), channels, inputs[0].reader.sample_rate, frames)) {
        std::fprintf(stderr, "cannot write %s\n", out_path);
        return 1;
    }
    // One buffer per input, each sized by that input's own channel count, since the inputs may
    // differ.
    std::vector<std::vector<int16_t>> parts(count);
    for (int i = 0; i < count; i++)
        parts[i].resize(static_cast<size_t>(kStep) * inputs[i].reader.channels);
    std::vector<int16_t> mixed(static_cast<size_t>(kStep) * channels);
    for (uint32_t done = 0; done < frames;) {
        // The last chunk is usually shorter: 10000 frames go as 4608, 4608 and 784.
        const int32_t want = static_cast<int32_t>(std::min<uint32_t>(kStep, frames - done));
        for (int i = 0; i < count; i++) {
            // Each input delivers exactly `want` frames: its header declared
            // at least `frames`.
            int32_t have = 0;
            // A read may return less than asked, and mixing needs the same frames from all inputs.
            // If a stereo input gives 4000 of 4608 frames, the next read asks for 608 and stores
            // them from sample 8000 on.
            while (have < want) {
                const int32_t got = wav_read_samples(
                    &inputs[i].reader,
                    parts[i].data() + static_cast<size_t>(have) * inputs[i].reader.channels,
                    want - have);
                if (got <= 0) {
                    std::fprintf(stderr, "%s ends before its declared length\n", paths[i]);
                    return 1;
                }
                have += got;
            }
        }
        // Walks dst through one output frame, input by input. With two stereo inputs, frame 3
        // starts at mixed[12]: samples 6 and 7 of the first input go to 12 and 13, those of the
        // second to 14 and 15.
        for (int32_t f = 0; f < want; f++) {
            int16_t* dst = mixed.data() + static_cast<size_t>(f) * channels;
            for (int i = 0; i < count; i++) {
                const int c = inputs[i].reader.channels;
                std::memcpy(dst, parts[i].data() + static_cast<size_t>(f) * c,
                            2 * static_cast<size_t>(c));
                dst += c;
            }
        }
        const size_t n = static_cast<size_t>(want) * channels;
        if (std::fwrite(mixed.data(), 2, n, out.get()) != n) {
            std::fprintf(stderr, "write error on %s\n", out_path);
            return 1;
        }
        done += static_cast<uint32_t>(want);
    }
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "write error on %s\n", out_path);
        return 1;
    }
    return 0;
}

int widen(const char* out_path, const char* in_path, bool dither) {
    WavInput in;
    if (!open_wav(in_path, &in)) return 1;
    const int channels = in.reader.channels;
    const uint64_t frames = in.reader.frame_count;
    if (frames * 3 * channels > kMaxDataBytes) {
        std::fprintf(stderr, "%s would be too long for a WAV file\n", out_path);
        return 1;
    }
    File out(std::fopen(out_path, "wb"));
    if (!out || !write_wav_header(out.get(), channels, in.reader.sample_rate,
                                  static_cast<uint32_t>(frames), 24)) {
        std::fprintf(stderr, "cannot write %s\n", out_path);
        return 1;
    }
    std::vector<int16_t> buffer(static_cast<size_t>(kStep) * channels);
    std::vector<uint8_t> bytes(buffer.size() * 3);
    uint32_t noise = 0x2545F491u;  // xorshift: the same file on every run
    // Yields 0 to 255 from the low byte of the state. The seed must not be zero, since xorshift
    // would then stay at zero.
    const auto next = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<int32_t>(noise & 255);
    };
    uint64_t written = 0;
    while (written < frames) {
        const int32_t got = wav_read_samples(&in.reader, buffer.data(), kStep);
        // Running out early is an error here because the header already promises all the frames.
        if (got <= 0) {
            std::fprintf(stderr, "%s ends before its declared length\n", in_path);
            return 1;
        }
        const size_t n = static_cast<size_t>(got) * channels;
        for (size_t i = 0; i < n; i++) {
            // Multiplying by 256 moves the sample up 8 bits and works for negative values too;
            // -32768 becomes -8388608, the lowest 24-bit value.
            int32_t v = buffer[i] * 256;
            // Two draws minus 255 give -255 to 255, with values near zero the likeliest. At the
            // top 32767 * 256 + 255 is exactly 8388607, so it is at the bottom that the clamp
            // matters: without it -8388608 plus negative noise would wrap to a large positive
            // sample.
            if (dither) v = std::clamp(v + next() + next() - 255, -8388608, 8388607);
            // WAV stores the low byte first: -256 becomes 00 FF FF.
            for (int b = 0; b < 3; b++) bytes[3 * i + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        if (std::fwrite(bytes.data(), 3, n, out.get()) != n) {
            std::fprintf(stderr, "write error on %s\n", out_path);
            return 1;
        }
        written += static_cast<uint64_t>(got);
    }
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "write error on %s\n", out_path);
        return 1;
    }
    return 0;
}

// The read position carries over from one output file to the next, so cuts run on across inputs.
// With two inputs of 25 seconds and 10-second cuts, file 3 takes 5 seconds from each, file 5 ends
// the second input and file 6 starts again with the first.
int split(const char* prefix, double seconds, int count, int input_count, char** paths) {
    std::vector<WavInput> inputs;
    if (!open_all(input_count, paths, &inputs)) return 1;
    const int channels = inputs[0].reader.channels;
    const int rate = inputs[0].reader.sample_rate;
    for (int i = 0; i < input_count; i++) {
        if (inputs[i].reader.channels != channels) {
            std::fprintf(stderr, "%s: channel count differs from %s\n", paths[i], paths[0]);
            return 1;
        }
    }
    // Rounds to the nearest frame. Less than half a frame gives 0, which the next test refuses, as
    // it does a SECONDS argument that atof reads as 0.
    const uint64_t frames = static_cast<uint64_t>(seconds * rate + 0.5);
    if (frames == 0 || count < 1 || frames * 2 * channels > kMaxDataBytes) {
        std::fprintf(stderr, "split: no room for %d files of %g seconds\n", count, seconds);
        return 1;
    }
    std::vector<int16_t> buffer(static_cast<size_t>(kStep) * channels);
    int current = 0;
    int empty_inputs = 0;  // in a row: all of them means there is nothing to cut
    for (int k = 1; k <= count; k++) {
        // The 16 extra bytes cover up to 10 digits, ".wav" and the terminating zero; numbers above
        // 9999 simply take more than four digits.
        std::vector<char> name(std::strlen(prefix) + 16);
        std::snprintf(name.data(), name.size(), "%s%04d.wav", prefix, k);
        File out(std::fopen(name.data(), "wb"));
        if (!out || !write_wav_header(out.get(), channels, rate, static_cast<uint32_t>(frames))) {
            std::fprintf(stderr, "cannot write %s\n", name.data());
            return 1;
        }
        for (uint64_t done = 0; done < frames;) {
            // Asking for no more than this file still needs leaves the following samples in the
            // reader for the next one.
            const int32_t want = static_cast<int32_t>(std::min<uint64_t>(kStep, frames - done));
            const int32_t got = wav_read_samples(&inputs[current].reader, buffer.data(), want);
            if (got < 0) {
                std::fprintf(stderr, "read error in %s\n", paths[current]);
                return 1;
            }
            if (got == 0) {
                // One zero read more than there are inputs is allowed, because the first may just
                // be the end of an input already used up. With a single input, the first zero
                // reopens it and a second in a row gives up.
                if (++empty_inputs > input_count) {
                    std::fprintf(stderr, "split: the inputs hold no audio\n");
                    return 1;
                }
                current = (current + 1) % input_count;
                // Opening again puts the input back at its start, which is what lets the cuts
                // begin over with the first; the previous handle is closed on the way.
                if (!open_wav(paths[current], &inputs[current])) return 1;
                continue;
            }
            empty_inputs = 0;
            const size_t n = static_cast<size_t>(got) * channels;
            if (std::fwrite(buffer.data(), 2, n, out.get()) != n) {
                std::fprintf(stderr, "write error on %s\n", name.data());
                return 1;
            }
            done += static_cast<uint64_t>(got);
        }
        if (std::fclose(out.release()) != 0) {
            std::fprintf(stderr, "write error on %s\n", name.data());
            return 1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace tavol::bench

// The argument counts guarantee at least one input to the commands that take a list, as open_all's
// callers need. Anything that matches no form, such as a last word other than "dither" after
// widen, falls through to the usage text and status 1.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "info") == 0) return tavol::bench::info(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "concat") == 0) {
        return tavol::bench::concat(argv[2], argc - 3, argv + 3);
    }
    if (argc >= 4 && std::strcmp(argv[1], "interleave") == 0) {
        return tavol::bench::interleave(argv[2], argc - 3, argv + 3);
    }
    if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "dither") == 0)) &&
        std::strcmp(argv[1], "widen") == 0) {
        return tavol::bench::widen(argv[2], argv[3], argc == 5);
    }
    if (argc >= 6 && std::strcmp(argv[1], "split") == 0) {
        return tavol::bench::split(argv[2], std::atof(argv[3]), std::atoi(argv[4]), argc - 5,
                                   argv + 5);
    }
    std::fprintf(
        stderr,
        "usage: wav_mix concat|interleave OUT.wav IN.wav... | wav_mix widen OUT.wav IN.wav "
        "[dither] | wav_mix info IN.wav\n"
        "       wav_mix split PREFIX SECONDS COUNT IN.wav...\n");
    return 1;
}
