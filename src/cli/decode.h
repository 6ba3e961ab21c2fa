// The decoding driver (-d): each job's FLAC input becomes a WAV file, or
// standard output, with the report and the messages of a failed decode.
#pragma once

#include "options.h"

namespace tavol {

// Decodes one job. Returns 0 when its WAV is complete, non-zero when the
// run must stop; a named output is then not left behind.
int decode_job(FileJob* job, const CommandLineOptions* options);

}  // namespace tavol
