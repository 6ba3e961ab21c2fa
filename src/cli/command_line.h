// The command line: parses the options and builds the table of file jobs with
// their output names; the banner, help text and short usage.
#pragma once

#include <cstdint>

#include "options.h"

namespace tavol {

// The decimal number spelt by `text` (at most max_length digits; empty is 0),
// or -1 with the invalid-digit message for a non-digit.
int32_t parse_decimal(const char* text, int32_t max_length);

// 0: run the jobs; 1: error (message printed); 2: help requested. The ',' of
// a -l or -r value is cut in place in `argv`; the jobs point into `argv`.
int parse_command_line(int argc, char** argv, CommandLineOptions* options);

// 1, with a message, when `stdout_is_terminal` and a job of `options` writes
// to standard output ("-"): FLAC is binary and would be poured onto the
// terminal. 0 otherwise. parse_command_line applies it with the real answer.
int refuse_terminal_output(const CommandLineOptions* options, bool stdout_is_terminal);

// Reads the picture that -i names into `options`; 0, or 1 after a message
// when it cannot be read or is no JPEG, PNG or GIF a PICTURE block holds.
// Nothing to do without -i.
int load_picture(CommandLineOptions* options);

// The whole program: returns the exit status.
int tavol_main(int argc, char** argv);

}  // namespace tavol
