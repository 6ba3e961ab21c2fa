#include "cli/driver.h"

namespace tavol {

// Placeholder until the encoding driver lands: no job is encoded.
int encode_job(FileJob* job, const CommandLineOptions* options, bool first_job) {
    (void)job;
    (void)options;
    (void)first_job;
    return 1;
}

int run_jobs(CommandLineOptions* options) {
    for (int32_t i = 0; i < options->job_count; i++)
        if (encode_job(&options->jobs[static_cast<size_t>(i)], options, i == 0) != 0) return 1;
    return 0;
}

}  // namespace tavol
