// The output file of one job, written so that no failure or interruption
// leaves a file that lies: a named regular file (or a name not taken yet)
// is written to a new temporary file in the same directory and renamed over
// the name only when the job has succeeded; standard output and outputs
// that are no regular files (devices, FIFOs) are written directly. Every
// live temporary file of the process is listed where a termination signal
// can find it and remove it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace tavol {

struct OutputFile {
    std::FILE* stream = nullptr;  // null once committed or abandoned
    bool is_std = false;          // standard output: borrowed, flushed, never closed
    // The file that the job replaces or makes: the name given, or where the
    // symbolic links it names lead.
    std::string target;
    // The temporary file that becomes `target`; null when written directly.
    std::unique_ptr<char[]> temporary;
    int slot = -1;  // its place in the list of live temporary files, or -1
    // A regular file written in place because no temporary file could be
    // made beside it: emptied only when the job starts to write.
    bool in_place = false;
    std::unique_ptr<char[]> buffer;  // the stream's buffer, freed after it is closed

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // abandons what was neither committed nor abandoned
};

// Opens the output named `name` ("-": standard output). False, with errno
// set, when it cannot be opened; nothing is then left behind.
bool output_open(OutputFile* out, const char* name);

// Called once the job writes its first byte: a regular file written in
// place is emptied then, so that an earlier failure leaves it as it was.
// False when that fails.
bool output_begin(OutputFile* out);

// Flushes and closes the output and puts a temporary file in place of the
// target. False when a byte could not be written, the file not closed or
// renamed; a temporary file is then removed and the target keeps every
// byte it had.
bool output_commit(OutputFile* out);

// Ends a failed job's output: a temporary file is closed and removed, so
// that the target keeps every byte it had (or is not made); an output
// written directly is flushed and closed as it stands. False when flushing
// a direct output failed. Harmless after commit or abandon.
bool output_abandon(OutputFile* out);

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every live temporary
// file and then end the process by the same signal, as their default
// action would. A signal ignored when the process started stays ignored.
// Once per process is enough; later calls change nothing.
void install_output_cleanup();

// Removes every live temporary file. Async-signal-safe: signal handlers and
// the last-resort handler of a dying process call it.
void remove_live_temporaries();

}  // namespace tavol
