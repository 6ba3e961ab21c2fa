// Test support: runs the built tavol executable, directly or inside a shell
// command line, and captures its exit status and the bytes it writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavol::test {

struct TavolRun {
    int status = -1;         // the exit status, or 128 + the signal that ended the process
    bool exited = false;     // ended by exit, not by a signal
    bool timed_out = false;  // still running at the deadline, and killed then
    std::string out;         // standard output, unless it went to RunSetup::stdout_fd
    std::string err;
};

struct RunSetup {
    std::vector<std::string> env = {};  // "NAME=value" to set, "NAME" alone to unset
    // Settings of the fault library, such as "INJECT_EIO_AFTER=100": when
    // given, the executable runs with the library preloaded.
    std::string faults = {};
    std::optional<std::string> stdin_bytes = {};  // given: standard input is a pipe of these bytes
    std::string stdin_path = "/dev/null";         // otherwise standard input is this file
    int stdout_fd = -1;                           // standard output goes here instead of a file
    // Above 0: the run, with every process it starts, is killed after this
    // many seconds, so that a hang fails the test at once and says so.
    int deadline_seconds = 0;
};

// Runs the executable with `args`.
TavolRun run_tavol(const std::vector<std::string>& args, const RunSetup& setup = {});

// Runs `command` with /bin/sh, TAVOL in it standing for the executable (and
// for the fault library's settings before it, when given), so that one run
// can put pipes and files around the executable. The status is the shell's.
TavolRun run_tavol_shell(std::string command, const RunSetup& setup = {});

// The temporary files that a run writing `path` has left in its directory
// (named ".NAME.tavol-" and six characters).
int leftover_temporaries(const std::string& path);

}  // namespace tavol::test
