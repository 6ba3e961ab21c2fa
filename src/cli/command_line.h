// The command line: options, the table of file jobs with their output names,
// the banner, help text and short usage.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tavol {

struct FileJob {
    const char* input_name;   // owned by the argument vector; "-" is standard input
    std::string output_name;  // "-" is standard output
    std::FILE* input_stream;
    std::FILE* output_stream;
};

struct CommandLineOptions {
    std::vector<FileJob> jobs;  // room for argc entries; job_count in use
    int32_t job_count = 0;
    int32_t output_given = 0;
    int32_t compression_level = 5;
    int32_t order_method = -1;
    int32_t prediction_type = -1;
    int32_t min_prediction_order = -1;
    int32_t max_prediction_order = -1;
    int32_t min_partition_order = -1;
    int32_t max_partition_order = -1;
    int32_t block_size = -1;
    int32_t stereo_method = -1;
    int32_t padding_size = -1;
    int32_t variable_block_size = -1;
    int32_t quiet = 0;
};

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

// The whole program: returns the exit status.
int tavol_main(int argc, char** argv);

}  // namespace tavol
