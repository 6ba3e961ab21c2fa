// Runs the jobs of a run over several files side by side on the run's
// threads, while everything the user sees is what one thread gives: the
// files, standard error byte for byte in job order, the exit status and the
// first failure ending the run with no later output made or changed.
#pragma once

#include <vector>

#include "options.h"

namespace tavol {

// Which jobs may start before their turn: those that read a regular file
// (not standard input, a FIFO or a device) and write a regular file or a
// name not taken yet, whose input is no earlier job's output and whose
// output is no earlier job's input or output, compared by name and by the
// file (device and inode) the names reach.
std::vector<bool> jobs_that_may_run_ahead(const CommandLineOptions& options);

// Encodes every job of `options` with `threads` threads in all (at least
// 2): a few jobs at a time, each on its share of the threads. A job that
// runs ahead of its turn holds its reports and writes a temporary file,
// and in its turn its file is put in place and its reports are written;
// a job that failed ahead of its turn is run again in its turn, alone, as
// one thread would run it. The first failure abandons every later job
// under way (their temporary files removed). The exit status (0 or 1).
int run_side_by_side(CommandLineOptions* options, int threads);

}  // namespace tavol
