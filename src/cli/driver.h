// The encoding driver: runs the file jobs one after another, with the
// settings and input reports, the progress line and the header rewrite.
#pragma once

#include "options.h"

namespace tavol {

// Encodes one job. Returns 0 when its output is complete, non-zero when the
// run must stop.
int encode_job(FileJob* job, const CommandLineOptions* options, bool first_job);

// Runs every job in order; the exit status of the run (0 or 1).
int run_jobs(CommandLineOptions* options);

}  // namespace tavol
