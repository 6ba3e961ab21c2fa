// Fuzz target of the command line: the input, split at its zero bytes, is an
// argument vector. Parsing must end in one of its three statuses with a job
// table that holds only names from the vector and output names derived
// within their bounds. Jobs are never run: the names are arbitrary paths.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/command_line.h"
#include "stream/pipeline.h"
#include "tavol/encoder.h"
#include "tavol/metadata.h"
#include "tavol/params.h"

namespace {

constexpr size_t kMaxArguments = 64;

// True when `p` points at the start of an argument or inside one.
bool inside_an_argument(const char* p, const std::vector<char*>& argv) {
    for (const char* a : argv)
        if (p >= a && p <= a + std::strlen(a)) return true;
    return false;
}

// The name derived from `input` without -o: the last extension of the last
// path component (a '.' past its first character) becomes `extension`
// (".flac", or ".wav" when decoding), or `extension` is appended; an
// extension starting past index 254 is refused.
bool derived_as_expected(const char* input, const std::string& output, const char* extension) {
    const std::string name(input);
    if (name == "-") return output == "-";
    const size_t slash = name.rfind('/');
    const size_t component = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > component)
        return dot <= 254 && output == name.substr(0, dot) + extension;
    return output == name + extension;
}

bool is_an_argument(const std::string& name, const std::vector<char*>& argv) {
    for (const char* a : argv)
        if (name == a) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::vector<char>> storage;
    storage.push_back({'t', 'a', 'v', 'o', 'l', '\0'});
    size_t start = 0;
    for (size_t i = 0; i <= size && storage.size() < kMaxArguments; ++i) {
        if (i == size || data[i] == 0) {
            storage.emplace_back(data + start, data + i);
            storage.back().push_back('\0');
            start = i + 1;
        }
    }
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    const std::vector<char*> original = argv;
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    // The parser's messages are not what is tested here.
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    std::FILE* const saved = stderr;
    stderr = sink;
    tavol::CommandLineOptions options;
    const int status = tavol::parse_command_line(argc, argv.data(), &options);
    const int refused = status == 0 ? tavol::refuse_terminal_output(&options, true) : 0;
    stderr = saved;

    if (status < 0 || status > 2) std::abort();
    if (status != 0) {
        if (options.job_count != 0) std::abort();
        return 0;
    }
    if (options.job_count < 1 || options.job_count > argc - 1) std::abort();
    if (options.jobs.size() < static_cast<size_t>(options.job_count)) std::abort();
    bool any_standard_output = false;
    for (int32_t i = 0; i < options.job_count; ++i) {
        const tavol::FileJob& job = options.jobs[static_cast<size_t>(i)];
        if (!job.input_name || !inside_an_argument(job.input_name, original)) std::abort();
        if (options.output_given ? !is_an_argument(job.output_name, original)
                                 : !derived_as_expected(job.input_name, job.output_name,
                                                        options.decode ? ".wav" : ".flac"))
            std::abort();
        if (std::strcmp(job.input_name, "-") != 0 && job.output_name != "-" &&
            job.output_name == job.input_name)
            std::abort();
        any_standard_output = any_standard_output || job.output_name == "-";
    }
    if (options.output_given && options.job_count != 1) std::abort();
    // Tags are arguments that passed the check, the picture's name is an
    // argument (never read by the parser), the seek interval a count.
    for (const std::string& tag : options.tags)
        if (tavol::check_tag(tag) != tavol::TAG_OK || !is_an_argument(tag, original)) std::abort();
    if (options.picture_path && !inside_an_argument(options.picture_path, original)) std::abort();
    if (options.picture.has_value() || options.seek_interval < 0) std::abort();
    // -j: not given, or a thread count the run can start.
    if (options.threads != 0 && (options.threads < 1 || options.threads > tavol::kMaxThreads))
        std::abort();
    if (refused != (any_standard_output ? 1 : 0)) std::abort();
    // The searches above level 12: not given, or numbers; -c sets both of
    // its ends at once. Whatever the encoder accepts of them lies in the
    // ranges its searches handle.
    if (options.window_set < -1 || options.exact_stereo < -1) std::abort();
    if ((options.min_precision == -1) != (options.max_precision == -1) ||
        options.min_precision < -1)
        std::abort();
    tavol::EncoderContext ctx{};
    ctx.channels = 2;
    ctx.sample_rate = 44100;
    ctx.bits_per_sample = 16;
    ctx.params.compression_level = options.compression_level;
    if (tavol::apply_preset(&ctx.params) == 0) {
        const auto override_with = [](int32_t* field, int32_t option) {
            if (option != -1) *field = option;
        };
        override_with(&ctx.params.window_set, options.window_set);
        override_with(&ctx.params.min_precision, options.min_precision);
        override_with(&ctx.params.max_precision, options.max_precision);
        override_with(&ctx.params.exact_stereo, options.exact_stereo);
        if (tavol::validate_settings(&ctx) >= 0) {
            const tavol::EncoderParams& p = ctx.params;
            if (tavol::window_count(p.window_set) == 0 && p.window_set != 0) std::abort();
            if (p.max_precision != 0 && (p.max_precision < 5 || p.max_precision > 15)) std::abort();
            if (p.min_precision != 0 && (p.min_precision < 5 || p.min_precision > p.max_precision))
                std::abort();
            if (p.exact_stereo != 0 && p.exact_stereo != 1) std::abort();
        }
    }
    return 0;
}
