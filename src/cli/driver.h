// The encoding driver: runs the file jobs one after another, with the
// settings and input reports, the progress line and the header rewrite.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "options.h"
#include "output_file.h"
#include "tavol/stream_encoder.h"
#include "tavol/wav_reader.h"

namespace tavol {

// How a job of a run over several files runs beside the others
// (scheduler.h).
struct JobControl {
    std::FILE* log = stderr;  // where its reports and messages go
    int threads = 1;          // its worker threads (still no more than its blocks)
    // Ahead of its turn: the output must be a temporary file, which a
    // successful job leaves in `finished` for the turn to put in place, and
    // `abandon` stops the job at its next block.
    bool ahead = false;
    const std::atomic<bool>* abandon = nullptr;
    std::unique_ptr<OutputFile> finished;
};

// Encodes one job. Returns 0 when its output is complete, non-zero when the
// run must stop. Without `control` it reports to standard error, takes the
// run's thread setting and puts its output in place itself.
int encode_job(FileJob* job, const CommandLineOptions* options, bool first_job,
               JobControl* control = nullptr);

// What ended a job's audio: a failed read, a block that could not be
// encoded, a failed output.
struct FeedResult {
    bool read_failed = false;
    bool encode_failed = false;
    bool write_failed = false;
};

using ReadSamples = std::function<int(WavReader*, int16_t*, int32_t)>;
using ReadWideSamples = std::function<int(WavReader*, int32_t*, int32_t)>;

// Feeds the input to `encoder`, block by block through `read` into `buffer`
// (room for one block, holding the first block already read, `first_read`
// samples per channel), then finishes the stream. It reports the failures
// the plain loop would report, whatever the thread count: after a failed
// output it makes the one read more that the plain loop makes, and a read
// failure only counts when that loop would have made that read.
FeedResult feed_stream(StreamEncoder* encoder, WavReader* reader, int16_t* buffer, int first_read,
                       const ReadSamples& read);
// The same for samples held in 32 bits, at the stream's width.
FeedResult feed_stream(StreamEncoder* encoder, WavReader* reader, int32_t* buffer, int first_read,
                       const ReadWideSamples& read);

// The thread count TAVOL_THREADS asks for: 0 when it is not set, -1 after a
// one-line message on standard error when it is not a whole number from 1
// to kMaxThreads.
int thread_setting();

// True when `output_name` names an existing file that is the open input,
// whatever the path or link it is reached by. Standard input counts only
// when it is redirected from a regular file.
bool output_is_input(std::FILE* input, bool input_is_std, const char* output_name);

// Runs every job in order; the exit status of the run (0 or 1).
int run_jobs(CommandLineOptions* options);

}  // namespace tavol
