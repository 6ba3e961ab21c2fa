#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode.h"
#include "flac_input.h"
#include "output_file.h"
#include "scheduler.h"
#include "stream/pipeline.h"
#include "stream/stream_encoder_internal.h"
#include "tavol/encoder.h"
#include "tavol/metadata.h"
#include "tavol/params.h"
#include "tavol/stream_encoder.h"
#include "tavol/wav_reader.h"
#include "verify.h"

namespace tavol {
namespace {

bool is_std_name(const char* name) {
    return std::strcmp(name, "-") == 0;
}

const char* label(int32_t value, const char* const* labels, int32_t count) {
    return value >= 0 && value < count ? labels[value] : "ERROR";
}

constexpr const char* kVariableBlockLabels[] = {"none", "method 1", "method 2"};
constexpr const char* kPredictionLabels[] = {"none (verbatim mode)", "fixed", "levinson-durbin"};
constexpr const char* kOrderMethodLabels[] = {"maximum", "estimate",    "2-level",   "4-level",
                                              "8-level", "full search", "log search"};
constexpr const char* kStereoLabels[] = {"independent", "mid-side"};
constexpr const char* kWindowLabels[] = {"quadratic", "quadratic, tukey",
                                         "quadratic, tukey, partial tukey, punchout tukey",
                                         "quadratic, tukey, partial tukey, punchout tukey, welch"};

constexpr const char* kSubsetWarning =
    "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n"
    " WARNING! The chosen encoding options are\n"
    " not FLAC Subset compliant. Therefore, the\n"
    " encoded file(s) may not work properly with\n"
    " some FLAC players and decoders.\n"
    "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n\n";

void print_settings(std::FILE* log, const EncoderContext& ctx, bool block_time_mode,
                    int subset_result) {
    const EncoderParams& p = ctx.params;
    if (subset_result == 1) std::fputs(kSubsetWarning, log);
    if (block_time_mode) {
        std::fprintf(log, "block time: %dms\n", p.block_time_ms);
    } else {
        std::fprintf(log, "block size: %d\n", p.block_size);
    }
    std::fprintf(log, "variable block size: %s\n",
                 label(p.variable_block_size, kVariableBlockLabels, 3));
    std::fprintf(log, "prediction type: %s\n", label(p.prediction_type, kPredictionLabels, 3));
    if (p.prediction_type != 0) {
        std::fprintf(log, "prediction order: %d,%d\n", p.min_prediction_order,
                     p.max_prediction_order);
        std::fprintf(log, "partition order: %d,%d\n", p.min_partition_order, p.max_partition_order);
        std::fprintf(log, "order method: %s\n", label(p.order_method, kOrderMethodLabels, 7));
    }
    if (ctx.channels == 2)
        std::fprintf(log, "stereo method: %s\n", label(p.stereo_method, kStereoLabels, 2));
    // The searches above level 12 are shown only where they are on.
    if (p.prediction_type == 2 && p.window_set != 0)
        std::fprintf(log, "analysis windows: %s\n", label(p.window_set, kWindowLabels, 4));
    if (p.prediction_type == 2 && p.max_precision != 0) {
        if (p.min_precision != 0)
            std::fprintf(log, "coefficient precision: %d,%d\n", p.min_precision, p.max_precision);
        else
            std::fprintf(log, "coefficient precision: %d\n", p.max_precision);
    }
    if (ctx.channels == 2 && p.stereo_method == 1 && p.exact_stereo != 0)
        std::fputs("mid-side choice: by coded size\n", log);
    std::fprintf(log, "header padding: %d\n", p.padding_size);
}

void print_input(std::FILE* log, const FileJob& job, const WavReader& reader,
                 const EncoderContext& ctx, bool block_time_mode, bool keeps_width) {
    std::fputs("\n", log);
    std::fprintf(log, "input file:  \"%s\"\n", job.input_name);
    std::fprintf(log, "output file: \"%s\"\n", job.output_name.c_str());
    wav_print_format(log, &reader);
    if (!keeps_width && reader.bits_per_sample != 16)
        std::fputs("WARNING! converting to 16-bit (not lossless)\n", log);
    // Integers keep every bit at their own width; floating point has no
    // lossless FLAC form.
    if (keeps_width && reader.format_tag == 3 &&
        (reader.sample_format == SAMPLE_FLOAT32 || reader.sample_format == SAMPLE_FLOAT64))
        std::fputs("WARNING! converting to 24-bit (not lossless)\n", log);
    // A stream of unknown length has no count to show, whatever its header
    // held in place of one.
    const uint64_t frames = reader.frame_count;
    if (frames != 0) {
        std::fprintf(log, "samples: %llu (", static_cast<unsigned long long>(frames));
        const int64_t ms = static_cast<int64_t>(static_cast<double>(frames) * 1000.0 /
                                                static_cast<double>(reader.sample_rate));
        const int64_t s = ms / 1000;
        const int64_t minutes = s / 60;
        const int64_t hours = minutes / 60;
        if (hours != 0) std::fprintf(log, "%dh", static_cast<int>(hours));
        std::fprintf(log, "%dm", static_cast<int>(minutes % 60));
        std::fprintf(log, "%d.%03ds)\n", static_cast<int>(s % 60), static_cast<int>(ms % 1000));
    } else {
        std::fputs("samples: unknown\n", log);
    }
    if (block_time_mode) std::fprintf(log, "block size: %d\n", ctx.params.block_size);
}

// The streams of one job. Standard input and output are borrowed, never
// closed: a later job may still use them, and the process closes them. The
// output becomes the named file only when the job succeeds (output_file.h).
struct JobStreams {
    FileJob* job;
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    // Held apart so that a job that ran ahead of its turn can hand its
    // finished output over, to be put in place when the turn comes.
    std::unique_ptr<OutputFile> out{new (std::nothrow) OutputFile};
    bool input_is_std = false;
    bool write_failed = false;
    // Named inputs get a stdio buffer larger than the default page: a
    // block's read is about a page, and the system calls for it cost more
    // than the copies. Freed after the file is closed.
    std::unique_ptr<char[]> input_buffer = nullptr;

    explicit JobStreams(FileJob* j) : job(j) {}
    JobStreams(const JobStreams&) = delete;
    JobStreams& operator=(const JobStreams&) = delete;

    static void give_buffer(std::FILE* f, std::unique_ptr<char[]>* holder) {
        constexpr size_t kBufferBytes = 64 * 1024;
        holder->reset(new (std::nothrow) char[kBufferBytes]);
        // Without one the stream keeps its own, smaller buffer.
        if (*holder && std::setvbuf(f, holder->get(), _IOFBF, kBufferBytes) != 0) holder->reset();
    }

    bool open_output(const char* name) {
        if (!out || !output_open(out.get(), name)) return false;
        output = out->stream;
        return true;
    }

    // The job writes its first byte.
    void start_output() {
        if (!output_begin(out.get())) write_failed = true;
    }

    // Puts the finished output in place; false when that fails.
    bool commit_output() {
        output = nullptr;
        job->output_stream = nullptr;
        return output_commit(out.get());
    }
    // Ends the output of a failed job: the named file keeps what it had.
    void abandon_output() {
        output = nullptr;
        job->output_stream = nullptr;
        if (out && !output_abandon(out.get())) write_failed = true;
    }
    // The finished output of a job that ran ahead, still under its
    // temporary name.
    std::unique_ptr<OutputFile> hand_over_output() {
        output = nullptr;
        job->output_stream = nullptr;
        return std::move(out);
    }
    void close_input() {
        if (input && !input_is_std) std::fclose(input);
        input = nullptr;
        job->input_stream = nullptr;
    }
    ~JobStreams() {
        abandon_output();
        close_input();
    }

    void write(const void* data, size_t length) {
        if (write_failed || length == 0) return;
        if (std::fwrite(data, 1, length, output) != length) write_failed = true;
    }
};

// Where the stream header starts in `output`, or -1 when it cannot be
// rewritten in place: on a pipe, or on a file opened for appending, where
// every write lands at the end whatever the position. Standard output may
// already stand further into a file than its start.
long header_offset(std::FILE* output) {
    const int flags = fcntl(fileno(output), F_GETFL);
    if (flags == -1 || (flags & O_APPEND) != 0) return -1;
    return std::ftell(output);
}

struct Progress {
    uint64_t last_second = 0;
    int last_percent = 0;
};

void report_progress(std::FILE* log, Progress* progress, uint64_t samples_encoded,
                     uint64_t bytes_written, const EncoderContext& ctx, const WavReader& reader,
                     bool quiet) {
    const uint64_t rate = static_cast<uint64_t>(ctx.sample_rate);
    const uint64_t second = samples_encoded / rate;
    if (second <= progress->last_second) return;
    const double seconds = static_cast<double>(samples_encoded) / static_cast<double>(rate);
    const float kbits = static_cast<float>(static_cast<double>(bytes_written) * 8.0 / 1000.0);
    const double bitrate = static_cast<double>(kbits) / seconds;
    // The declared length, also where it is too long for the stream header.
    if (reader.frame_count != 0)
        progress->last_percent = static_cast<int>(static_cast<double>(samples_encoded) * 100.5 /
                                                  static_cast<double>(reader.frame_count));
    if (!quiet) {
        const double ratio =
            static_cast<double>(bytes_written) /
            (static_cast<double>(samples_encoded) * static_cast<double>(reader.block_align));
        std::fprintf(log, "\rprogress: %3d%% | ratio: %1.3f | bitrate: %4.1f kbps ",
                     progress->last_percent, ratio, bitrate);
    }
    progress->last_second = second;
}

// The header's metadata for one job: the tags of -T, then the speaker
// layout of the input when it is not FLAC's default and no -T named it;
// the picture of -i; seek points every -S seconds of the declared length.
StreamMetadata job_metadata(const CommandLineOptions& options, const WavReader& reader,
                            std::vector<uint64_t>* seek_targets_out) {
    StreamMetadata metadata;
    metadata.tags = options.tags;
    const std::string mask_tag = channel_mask_tag(reader.channels, reader.channel_mask);
    if (!mask_tag.empty()) {
        const std::string_view name = std::string_view(mask_tag).substr(0, mask_tag.find('='));
        bool named = false;
        for (const std::string& tag : options.tags) named = named || tag_has_name(tag, name);
        if (!named) metadata.tags.push_back(mask_tag);
    }
    if (options.picture) metadata.picture = &*options.picture;
    if (options.seek_interval > 0 && !reader.unknown_length)
        *seek_targets_out =
            seek_targets(reader.frame_count, static_cast<uint32_t>(reader.sample_rate),
                         static_cast<uint32_t>(options.seek_interval));
    metadata.seek_points = static_cast<uint32_t>(seek_targets_out->size());
    return metadata;
}

// Frees the stream encoder on every path out of a job.
struct StreamEncoderPtr {
    StreamEncoder* encoder = nullptr;
    ~StreamEncoderPtr() { stream_encoder_free(encoder); }
};

// The kernels TAVOL_KERNELS allows, by the name of the highest level, as a
// mask of the encoder's CPU_* bits: all the CPU has when it is not set.
// Every level writes the same bytes; tests and benchmarks compare them.
bool kernel_setting(uint32_t* mask) {
    struct Name {
        const char* name;
        uint32_t mask;
    };
    static constexpr Name kNames[] = {
        {"scalar", 0},
        {"portable", CPU_FAST},
        {"avx2", CPU_FAST | CPU_AVX2},
        {"avx512", CPU_FAST | CPU_AVX2 | CPU_AVX512},
    };
    const char* const value = std::getenv("TAVOL_KERNELS");
    *mask = CPU_ALL;
    if (!value) return true;
    for (const Name& n : kNames) {
        if (std::strcmp(value, n.name) == 0) {
            *mask = n.mask;
            return true;
        }
    }
    std::fprintf(stderr, "TAVOL_KERNELS must be one of scalar, portable, avx2, avx512\n");
    return false;
}

}  // namespace

// True when `output_name` names an existing file that is the open input,
// whatever the path or link it is reached by. Standard input counts only
// when it is redirected from a regular file.
bool output_is_input(std::FILE* input, bool input_is_std, const char* output_name) {
    struct stat in_st;
    struct stat out_st;
    if (fstat(fileno(input), &in_st) != 0) return false;
    if (input_is_std && !S_ISREG(in_st.st_mode)) return false;
    if (stat(output_name, &out_st) != 0) return false;
    return in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

int encode_job(FileJob* job, const CommandLineOptions* options, bool first_job,
               JobControl* control) {
    const bool quiet = options->quiet != 0;
    const bool ahead = control && control->ahead;
    std::FILE* const log = control ? control->log : stderr;
    // A bad thread count is refused before any file is touched; -j stands
    // over the environment.
    const int thread_choice = control                ? control->threads
                              : options->threads > 0 ? options->threads
                                                     : thread_setting();
    if (thread_choice < 0) return 1;
    uint32_t cpu_mask = CPU_ALL;
    if (!kernel_setting(&cpu_mask)) return 1;
    JobStreams streams{job};

    // POSIX streams make no line-end translation: standard input and output
    // are binary as they stand.
    if (is_std_name(job->input_name)) {
        streams.input = stdin;
        streams.input_is_std = true;
    } else {
        streams.input = std::fopen(job->input_name, "rb");
        if (streams.input) JobStreams::give_buffer(streams.input, &streams.input_buffer);
    }
    if (!streams.input) {
        std::fprintf(log, "error opening input file: %s\n", job->input_name);
        return 1;
    }
    job->input_stream = streams.input;

    const char* output_name = job->output_name.c_str();
    // Writing the output destroys it, so an input reached under another name
    // must be refused before it is opened.
    if (!is_std_name(output_name) &&
        output_is_input(streams.input, streams.input_is_std, output_name)) {
        std::fputs("output filename cannot match input filename\n", log);
        return 1;
    }
    if (!streams.open_output(output_name)) {
        std::fprintf(log, "error opening output file: %s\n", output_name);
        return 1;
    }
    // Ahead of its turn a job may only make a temporary file; one that
    // would write in place waits for its turn.
    if (ahead && !streams.out->temporary) return 1;
    job->output_stream = streams.output;

    WavReader reader{};
    // An input that is a FLAC stream is decoded and encoded again.
    FlacInput flac;
    const bool flac_input = input_is_flac(streams.input);
    if (flac_input) {
        if (!flac_input_open(&flac, streams.input, &reader)) {
            std::fprintf(log, "error decoding input file: %s: %s\n", job->input_name,
                         decode_error_text(flac.error).c_str());
            return 1;
        }
    } else if (wav_open(&reader, streams.input) != 0) {
        std::fprintf(log, "invalid input file: %s\n", job->input_name);
        return 1;
    }
    // -w 0 reads every layout but plain 16-bit PCM as 32-bit values at the
    // input's own width; a layout that path cannot read goes the 16-bit way
    // and fails there as it always has.
    const int32_t width_option = options->sample_width;
    const int32_t input_width = flac_input ? reader.bits_per_sample : wav_stream_width(&reader);
    const bool keeps_width =
        width_option == 0 && input_width != 0 &&
        !(input_width == 16 && (flac_input || reader.sample_format == SAMPLE_S16));
    reader.output_format = keeps_width ? SAMPLE_S32 : SAMPLE_S16;
    reader.messages = log;

    EncoderContext ctx{};
    ctx.channels = reader.channels;
    ctx.sample_rate = reader.sample_rate;
    ctx.bits_per_sample = keeps_width ? input_width : 16;
    // A WAV of unknown length, or one longer than the header's first count
    // can say, starts as "unknown" (0) rather than a count the stream may
    // never hold, which would stand where the header cannot be rewritten.
    ctx.total_samples =
        reader.frame_count <= UINT32_MAX ? static_cast<uint32_t>(reader.frame_count) : 0;
    ctx.cpu_flags_off = ~cpu_mask;
    ctx.params.compression_level = options->compression_level;
    if (apply_preset(&ctx.params) != 0) return 1;

    EncoderParams& p = ctx.params;
    const auto override_with = [](int32_t* field, int32_t option) {
        if (option != -1) *field = option;
    };
    override_with(&p.block_size, options->block_size);
    override_with(&p.order_method, options->order_method);
    override_with(&p.stereo_method, options->stereo_method);
    override_with(&p.prediction_type, options->prediction_type);
    override_with(&p.min_prediction_order, options->min_prediction_order);
    override_with(&p.max_prediction_order, options->max_prediction_order);
    override_with(&p.min_partition_order, options->min_partition_order);
    override_with(&p.max_partition_order, options->max_partition_order);
    override_with(&p.padding_size, options->padding_size);
    override_with(&p.variable_block_size, options->variable_block_size);
    override_with(&p.window_set, options->window_set);
    override_with(&p.min_precision, options->min_precision);
    override_with(&p.max_precision, options->max_precision);
    override_with(&p.exact_stereo, options->exact_stereo);

    std::vector<uint64_t> targets;
    StreamMetadata metadata = job_metadata(*options, reader, &targets);
    if (flac_input) {
        // The stream's own tags come first, then those of the command line;
        // its pictures stay in their order, but for its front covers when
        // -i gives another (which then comes first).
        metadata.tags.insert(metadata.tags.begin(), flac.tags.begin(), flac.tags.end());
        const bool cover_given = metadata.picture != nullptr;
        for (const Picture& picture : flac.pictures) {
            if (cover_given && picture.type == 3) continue;
            if (!metadata.picture)
                metadata.picture = &picture;
            else
                metadata.more_pictures.push_back(&picture);
        }
    }
    ctx.metadata = &metadata;
    const int subset_result = validate_settings(&ctx);
    if (subset_result < 0 || (width_option != -1 && width_option != 0 && width_option != 16)) {
        std::fputs("Error: invalid encoding parameters.\n", log);
        return 1;
    }
    const bool block_time_mode = p.block_size == 0;

    // The job's bytes go to the output through these, and each block's
    // frames move the progress line.
    struct JobOutput {
        JobStreams* streams;
        long header_start = -1;  // where the stream starts in the output; -1 when it cannot seek
        uint64_t samples_encoded = 0;
        uint64_t bytes_written = 0;
        Progress progress;
        const EncoderContext* ctx;
        const WavReader* reader;
        bool quiet;
        std::FILE* log;
        const std::atomic<bool>* abandon;  // set: the job stops as a failed output does
    };
    JobOutput job_output{&streams, -1, 0, 0, {}, &ctx, &reader, quiet, log, nullptr};
    if (ahead) job_output.abandon = control->abandon;
    StreamCallbacks callbacks{};
    callbacks.user = &job_output;
    callbacks.write = [](void* user, const uint8_t* data, size_t size, uint32_t samples) {
        JobOutput* o = static_cast<JobOutput*>(user);
        if (o->abandon && o->abandon->load(std::memory_order_relaxed))
            o->streams->write_failed = true;
        o->streams->write(data, size);
        if (samples > 0) {
            o->samples_encoded += samples;
            o->bytes_written += size;
            report_progress(o->log, &o->progress, o->samples_encoded, o->bytes_written, *o->ctx,
                            *o->reader, o->quiet);
        }
        return !o->streams->write_failed;
    };
    // An output that cannot be positioned (a pipe, an appended file) keeps
    // the header as first written.
    callbacks.seek = [](void* user, uint64_t offset) {
        JobOutput* o = static_cast<JobOutput*>(user);
        return o->header_start >= 0 &&
               std::fseek(o->streams->output, o->header_start + static_cast<long>(offset),
                          SEEK_SET) == 0;
    };

    StreamConfig config;
    config.channels = ctx.channels;
    config.sample_rate = ctx.sample_rate;
    config.bits_per_sample = ctx.bits_per_sample;
    config.total_samples = ctx.total_samples;
    config.params = ctx.params;
    config.metadata = &metadata;
    config.seek_targets = std::move(targets);
    // Of a stream of unknown length, the points come from the padding.
    if (options->seek_interval > 0 && reader.unknown_length)
        config.seek_interval =
            static_cast<uint64_t>(options->seek_interval) * static_cast<uint64_t>(ctx.sample_rate);
    config.threads = thread_choice;
    config.cpu_flags_off = ctx.cpu_flags_off;
    StreamEncoderPtr enc;
    if (stream_encoder_new(&config, callbacks, &enc.encoder) != STREAM_OK) {
        std::fputs("Error initializing encoder.\n", log);
        return 1;
    }
    ctx.params = *stream_encoder_params(enc.encoder);
    size_t header_length = 0;
    stream_encoder_header(enc.encoder, &header_length);
    job_output.bytes_written = header_length;

    if (!quiet) {
        if (first_job) print_settings(log, ctx, block_time_mode, subset_result);
        print_input(log, *job, reader, ctx, block_time_mode, keeps_width);
    }

    // -V: every block's frames are decoded and compared with the block, on
    // the thread that encoded it.
    JobVerifier verifier;
    verifier_start(&verifier, ctx);
    if (options->verify != 0) {
        PipelineHooks hooks;
        hooks.check = [&verifier, options](uint8_t* out, size_t bytes, const int16_t* s,
                                           int32_t count, uint32_t index) {
            if (options->damage_frames) options->damage_frames(out, bytes, index);
            return verify_block(&verifier, out, bytes, s, count, index);
        };
        hooks.check_s32 = [&verifier, options](uint8_t* out, size_t bytes, const int32_t* s,
                                               int32_t count, uint32_t index) {
            if (options->damage_frames) options->damage_frames(out, bytes, index);
            return verify_block(&verifier, out, bytes, s, count, index);
        };
        stream_encoder_set_hooks(enc.encoder, hooks);
    }

    const size_t sample_count =
        static_cast<size_t>(ctx.channels) * static_cast<size_t>(p.block_size);
    // One of the two holds the samples: 16-bit values, or 32-bit ones for a
    // stream kept at its own width.
    std::unique_ptr<int16_t[]> sample_buffer;
    std::unique_ptr<int32_t[]> wide_buffer;
    if (keeps_width)
        wide_buffer.reset(new (std::nothrow) int32_t[sample_count]);
    else
        sample_buffer.reset(new (std::nothrow) int16_t[sample_count]);
    if (!sample_buffer && !wide_buffer) {
        std::fputs("Error initializing encoder.\n", log);
        return 1;
    }

    ReadSamples read = wav_read_samples;
    ReadWideSamples read_wide = wav_read_samples_s32;
    if (flac_input) {
        read = [&flac](WavReader*, int16_t* out, int32_t frames) {
            return flac_input_read(&flac, out, frames);
        };
        read_wide = [&flac](WavReader*, int32_t* out, int32_t frames) {
            return flac_input_read_s32(&flac, out, frames);
        };
    }
    const int n = keeps_width ? read_wide(&reader, wide_buffer.get(), p.block_size)
                              : read(&reader, sample_buffer.get(), p.block_size);
    // The first read decides: audio, or a clean end of it, makes the output
    // the job's own; a failure leaves it untouched.
    FeedResult fed;
    if (n >= 0) {
        streams.start_output();
        job_output.header_start = header_offset(streams.output);
        fed = keeps_width ? feed_stream(enc.encoder, &reader, wide_buffer.get(), n, read_wide)
                          : feed_stream(enc.encoder, &reader, sample_buffer.get(), n, read);
    } else {
        fed.read_failed = true;
    }
    const bool read_failed = fed.read_failed;
    const bool encode_failed = fed.encode_failed;
    const uint64_t samples_encoded = job_output.samples_encoded;
    const bool header_rewritten = stream_encoder_header_rewritten(enc.encoder);

    if (!quiet)
        std::fprintf(log, "| bytes: %llu \n\n",
                     static_cast<unsigned long long>(job_output.bytes_written));
    sample_buffer.reset();
    wide_buffer.reset();

    // A stream that ended before its declared data did: what was there is
    // encoded, and said so even in quiet mode, as audio is missing. Where the
    // header could not be rewritten it still claims the declared count,
    // which a decoder takes for a damaged file.
    const bool cut = !read_failed && !encode_failed && !streams.write_failed && !verifier.failed &&
                     !reader.unknown_length && samples_encoded < reader.frame_count;
    const bool header_lies = cut && !header_rewritten && ctx.total_samples != 0;
    // Only a whole stream takes the output's name.
    if (!read_failed && !encode_failed && !streams.write_failed && !header_lies &&
        !verifier.failed) {
        // Ahead of its turn the bytes are written out here, on the job's own
        // thread: the turn only renames the file.
        if (ahead && std::fflush(streams.output) == 0)
            control->finished = streams.hand_over_output();
        else if (ahead)
            streams.write_failed = true;
        else if (!streams.commit_output())
            streams.write_failed = true;
    } else {
        streams.abandon_output();
    }
    streams.close_input();

    int status = 0;
    if (header_lies) {
        std::fprintf(log, "error reading input file: %s ended after %llu of %llu samples\n",
                     job->input_name, static_cast<unsigned long long>(samples_encoded),
                     static_cast<unsigned long long>(reader.frame_count));
        status = 1;
    } else if (cut) {
        std::fprintf(log, "WARNING! input file ended after %llu of %llu samples: %s\n",
                     static_cast<unsigned long long>(samples_encoded),
                     static_cast<unsigned long long>(reader.frame_count), job->input_name);
    }
    if (read_failed && flac_input && flac.error.status != DECODE_READ_ERROR) {
        std::fprintf(log, "error decoding input file: %s: %s\n", job->input_name,
                     decode_error_text(flac.error).c_str());
        status = 1;
    } else if (read_failed) {
        std::fprintf(log, "error reading input file: %s\n", job->input_name);
        status = 1;
    }
    if (verifier.failed) {
        std::fprintf(log, "%s\n", verify_message(verifier).c_str());
        status = 1;
    } else if (encode_failed) {
        std::fputs("error encoding frame\n", log);
        status = 1;
    }
    if (streams.write_failed) {
        std::fprintf(log, "error writing output file: %s\n", output_name);
        status = 1;
    }
    return status;
}

namespace {

StreamError process_samples(StreamEncoder* encoder, const int16_t* samples, size_t frames) {
    return stream_encoder_process(encoder, samples, frames);
}
StreamError process_samples(StreamEncoder* encoder, const int32_t* samples, size_t frames) {
    return stream_encoder_process_int32(encoder, samples, frames);
}

template <typename Sample>
FeedResult feed_samples(StreamEncoder* encoder, WavReader* reader, Sample* buffer, int first_read,
                        const std::function<int(WavReader*, Sample*, int32_t)>& read) {
    const int32_t block_size = stream_encoder_params(encoder)->block_size;
    int n = first_read;
    uint64_t reads = 0;  // reads that delivered a block
    StreamError error = STREAM_OK;
    bool read_after_failure = false;
    while (n > 0) {
        reads++;
        error = process_samples(encoder, buffer, static_cast<size_t>(n));
        if (error != STREAM_OK) break;
        n = read(reader, buffer, block_size);
    }
    if (error == STREAM_WRITE_FAILED) {
        // The plain loop reads once more after the block whose output
        // failed; when that block is the one just fed, that read is still to
        // come.
        const uint64_t failed_block =
            stream_encoder_samples(encoder) / static_cast<uint64_t>(block_size);
        if (failed_block + 1 == reads) n = read(reader, buffer, block_size);
        read_after_failure = true;
    }
    const StreamError finished = stream_encoder_finish(encoder);
    if (error == STREAM_OK) error = finished;
    FeedResult result;
    result.encode_failed = error == STREAM_ENCODE_FAILED;
    result.write_failed = error == STREAM_WRITE_FAILED;
    if (n < 0 && !result.encode_failed) {
        // The plain loop stops at a failed output and makes one read more:
        // a read that failed later was never made.
        const uint64_t failed_block =
            stream_encoder_samples(encoder) / static_cast<uint64_t>(block_size);
        result.read_failed =
            !result.write_failed || read_after_failure || failed_block + 1 == reads;
    }
    return result;
}

}  // namespace

FeedResult feed_stream(StreamEncoder* encoder, WavReader* reader, int16_t* buffer, int first_read,
                       const ReadSamples& read) {
    return feed_samples(encoder, reader, buffer, first_read, read);
}

FeedResult feed_stream(StreamEncoder* encoder, WavReader* reader, int32_t* buffer, int first_read,
                       const ReadWideSamples& read) {
    return feed_samples(encoder, reader, buffer, first_read, read);
}

int thread_setting() {
    const char* value = std::getenv("TAVOL_THREADS");
    if (!value) return 0;
    int threads = 0;
    bool valid = *value != '\0';
    for (const char* c = value; *c != '\0' && valid; c++) {
        valid = *c >= '0' && *c <= '9';
        if (valid) threads = threads * 10 + (*c - '0');
        valid = valid && threads <= kMaxThreads;
    }
    if (!valid || threads < 1) {
        std::fprintf(stderr, "TAVOL_THREADS must be a number of threads from 1 to %d\n",
                     kMaxThreads);
        return -1;
    }
    return threads;
}

int run_jobs(CommandLineOptions* options) {
    // An interrupted job leaves no temporary file behind.
    install_output_cleanup();
    if (!options->decode && options->job_count > 1) {
        // Refused here as the first job would refuse them, before any file.
        const int setting = options->threads > 0 ? options->threads : thread_setting();
        if (setting < 0) return 1;
        uint32_t cpu_mask = CPU_ALL;
        if (!kernel_setting(&cpu_mask)) return 1;
        const int threads = thread_count(setting, 0, 0);
        if (threads > 1) return run_side_by_side(options, threads);
    }
    for (int32_t i = 0; i < options->job_count; i++)
        if ((options->decode
                 ? decode_job(&options->jobs[static_cast<size_t>(i)], options)
                 : encode_job(&options->jobs[static_cast<size_t>(i)], options, i == 0)) != 0)
            return 1;
    return 0;
}

}  // namespace tavol
