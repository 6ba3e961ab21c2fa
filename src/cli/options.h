// The parsed command line: the options and the table of file jobs. The
// parser fills them and the driver runs them; both include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tavol/metadata.h"

namespace tavol {

struct FileJob {
    const char* input_name;   // owned by the argument vector; "-" is standard input
    std::string output_name;  // "-" is standard output
    std::FILE* input_stream;
    std::FILE* output_stream;
};

struct CommandLineOptions {
    // Room for argc entries once a name or an option needs it (the help
    // alone takes no memory); job_count in use.
    std::vector<FileJob> jobs;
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
    int32_t window_set = -1;     // -A
    int32_t min_precision = -1;  // -c
    int32_t max_precision = -1;
    int32_t exact_stereo = -1;  // -M
    int32_t sample_width = -1;  // -w: 16, or 0 for the input's own width
    int32_t quiet = 0;
    std::vector<std::string> tags;       // -T NAME=VALUE, checked, in command-line order
    const char* picture_path = nullptr;  // -i; owned by the argument vector
    std::optional<Picture> picture;      // read from picture_path by load_picture
    int32_t seek_interval = 0;           // -S: seconds between seek points, 0 for none
    int32_t decode = 0;                  // -d: the jobs decode FLAC to WAV
    int32_t verify = 0;                  // -V: every frame is decoded and compared while encoding
    // For tests: alters a block's frames after encoding, before -V checks
    // them, as a fault in the encoder would.
    void (*damage_frames)(uint8_t* frames, size_t bytes, uint32_t block_index) = nullptr;
    int32_t threads = 0;  // -j, 1 to kMaxThreads; 0: TAVOL_THREADS or the CPUs
};

}  // namespace tavol
