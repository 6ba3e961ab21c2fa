// The encoding driver: runs the file jobs one after another, with the
// settings and input reports, the progress line and the header rewrite.
#pragma once

#include <cstdint>
#include <cstdio>

#include "options.h"

namespace tavol {

// Where the final sample count (36 bits, its top 4 in the low half of this
// byte) and then the MD5 signature stand in the stream header.
constexpr int kCountByte = 21;
constexpr int kHeaderTailBytes = 21;

// The header bytes from kCountByte on that hold `samples` and `md5`;
// `count_byte` is the byte as built, whose high half (bits per sample)
// stays. A count past 36 bits is written as 0, unknown.
void stream_header_tail(uint8_t count_byte, uint64_t samples, const uint8_t md5[16],
                        uint8_t tail[kHeaderTailBytes]);

// Encodes one job. Returns 0 when its output is complete, non-zero when the
// run must stop.
int encode_job(FileJob* job, const CommandLineOptions* options, bool first_job);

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
