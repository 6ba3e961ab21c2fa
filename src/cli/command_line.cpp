/*
 * Turns argv into an options record with a table of file jobs and hands it to the job runner.
 * tavol_main sets up floating point and termination and turns exceptions into a failure status;
 * run_command_line parses, prints the banner and any help or usage, loads the picture and starts
 * the jobs. parse_command_line walks the arguments once, left to right, so an option can depend on
 * one given before it. Output names, name clashes and the terminal check wait until the walk is
 * over, when the inputs, -o and -d are all known. Input names and the picture path stay pointers
 * into argv, which must outlive the options.
 */
#include "command_line.h"

#include <unistd.h>

#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "driver.h"
#include "output_file.h"
#include "stream/pipeline.h"
#include "tavol/metadata.h"
#include "tavol/version.h"

namespace tavol {
namespace {

// A new letter has to be added here as well as handled in parse_command_line or apply_option: one
// missing here is reported as invalid before either looks at it.
constexpr char kOptionLetters[] = "bcdhijlmopqrstvwAMSTV";
// Eight digits spell at most 99999999, which fits an int32_t. Leading zeros count as digits, so a
// nine-character "000000001" is refused.
constexpr int32_t kMaxDigits = 8;
// A derived name whose extension starts beyond this index is refused.
constexpr size_t kMaxExtensionIndex = 254;

constexpr char kBanner[] = "\nTavol: FLAC audio encoder\nversion " TAVOL_VERSION_STRING "\n\n";
constexpr char kUsage[] =
    "usage: tavol [options] <input.wav> [-o output.flac]\n"
    "type 'tavol -h' for more details.\n\n";
// The presets shown here are text only: the parser just stores the level number, so a changed
// preset needs this table edited too.
constexpr char kHelp[] =
    "usage: tavol [options] <input.wav> [-o output.flac]\n"
    "options:\n"
    "       [-h]         Print out list of commandline options\n"
    "       [-q]         Quiet mode\n"
    "       [-p #]       Padding bytes to put in header (default: 4096)\n"
    "       [-0 ... -17] Compression level (default: 5; 11 to 17: not FLAC subset)\n"
    "                        0 = -b 1152 -t 1 -l 2,2 -m 0 -r 4,4 -s 0\n"
    "                        1 = -b 1152 -t 1 -l 3,4 -m 1 -r 2,2 -s 1\n"
    "                        2 = -b 1152 -t 1 -l 2,4 -m 1 -r 3   -s 1\n"
    "                        3 = -b 4608 -t 2 -l 6   -m 1 -r 3   -s 1\n"
    "                        4 = -b 4608 -t 2 -l 8   -m 1 -r 3   -s 1\n"
    "                        5 = -b 4608 -t 2 -l 8   -m 1 -r 6   -s 1\n"
    "                        6 = -b 4608 -t 2 -l 8   -m 2 -r 8   -s 1\n"
    "                        7 = -b 4608 -t 2 -l 8   -m 3 -r 8   -s 1\n"
    "                        8 = -b 4608 -t 2 -l 12  -m 3 -r 8   -s 1\n"
    "                        9 = -b 4608 -t 2 -l 12  -m 6 -r 8   -s 1\n"
    "                       10 = -b 4608 -t 2 -l 12  -m 5 -r 8   -s 1\n"
    "                       11 = -b 4608 -t 2 -l 32  -m 6 -r 8   -s 1\n"
    "                       12 = -b 4608 -t 2 -l 32  -m 5 -r 8   -s 1\n"
    "                       13 = -b 8192 -t 2 -l 12  -m 3 -r 8   -s 1 -v 1 -c 15 -M 1\n"
    "                       14 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 15\n"
    "                       15 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 15 -A 1 -M 1\n"
    "                       16 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 12,15 -A 2 -M 1\n"
    "                       17 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 12,15 -A 3 -M 1\n"
    "       [-b #]       Block size [16 - 65535] (default: 4608)\n"
    "       [-t #]       Prediction type\n"
    "                        0 = no prediction / verbatim\n"
    "                        1 = fixed prediction\n"
    "                        2 = Levinson-Durbin recursion (default)\n"
    "       [-l #[,#]]   Prediction order {max} or {min},{max} (default: 1,8)\n"
    "       [-m #]       Prediction order selection method\n"
    "                        0 = maximum\n"
    "                        1 = estimate (default)\n"
    "                        2 = 2-level\n"
    "                        3 = 4-level\n"
    "                        4 = 8-level\n"
    "                        5 = full search\n"
    "                        6 = log search\n"
    "       [-r #[,#]]   Rice partition order {max} or {min},{max} (default: 0,6)\n"
    "       [-s #]       Stereo decorrelation method\n"
    "                        0 = independent L+R channels\n"
    "                        1 = mid-side (default)\n"
    "       [-v #]       Variable block size\n"
    "                        0 = fixed (default)\n"
    "                        1 = variable, method 1\n"
    "                        2 = variable, method 2\n"
    "       [-T tag]     Vorbis comment NAME=VALUE to add (repeatable)\n"
    "       [-i file]    Front cover picture, JPEG, PNG or GIF\n"
    "       [-S #]       Seek point every # seconds (default: 0 = none)\n"
    "       [-d]         Decode FLAC input to WAV\n"
    "       [-j #]       Threads [1 - 1024] (default: one per CPU, at most 16)\n"
    "       [-w #]       Output sample width\n"
    "                        0 = the input's own width (lossless)\n"
    "                       16 = 16 bits (default)\n"
    "       [-V]         Verify every frame while encoding\n"
    "       [-A #]       LPC analysis windows, the best kept\n"
    "                        0 = quadratic (default)\n"
    "                        1 = quadratic and tukey\n"
    "                        2 = those, partial and punchout tukey\n"
    "                        3 = those, welch and more tukey\n"
    "       [-c #[,#]]   LPC coefficient precision {max} or {min},{max} (default: 0)\n"
    "                        0 = by block size\n"
    "                 5 ... 15 = bits, the best from {min} to {max}\n"
    "       [-M #]       Mid-side choice\n"
    "                        0 = estimate (default)\n"
    "                        1 = by coded size\n"
    "\n";

// A plain range test works for a char of any sign, where std::isdigit would first need a cast to
// unsigned char.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// MAX, or MIN,MAX. The first ',' is cut in place so that each side reads as a
// plain number; an empty side is 0. The fields change only when both parse.
bool parse_pair(char* value, int32_t* min_field, int32_t* max_field) {
    // Without a comma the whole value is the maximum and the minimum is 0: "8" gives 0 and 8,
    // "2,4" gives 2 and 4, ",6" gives 0 and 6.
    const char* max_text = value;
    int32_t min = 0;
    if (char* comma = std::strchr(value, ',')) {
        *comma = '\0';
        min = parse_decimal(value, kMaxDigits);
        if (min < 0) return false;
        // Only the first comma is cut, so in "1,2,3" the second side is "2,3" and fails on its
        // comma as an invalid digit.
        max_text = comma + 1;
    }
    const int32_t max = parse_decimal(max_text, kMaxDigits);
    if (max < 0) return false;
    *min_field = min;
    *max_field = max;
    return true;
}

// The output name for an input name without -o. Only the last path component
// can hold the extension, so "dir.old/take" never becomes "dir.flac"; a '.'
// that starts the component marks a hidden name (".hidden"), not an
// extension. Without an extension `extension` (".flac", or ".wav" when
// decoding) is appended. Returns false when the extension starts beyond
// kMaxExtensionIndex.
bool derive_output_name(const char* input, const char* extension, std::string* output) {
    const std::string name(input);
    // Standard input goes to standard output by default, when decoding as well; no extension is
    // added to "-".
    if (name == "-") {
        *output = name;
        return true;
    }
    // For "dir.old/take.wav" the slash is at 7, the component starts at 8 and the dot is at 12,
    // giving "dir.old/take" plus the extension. For "dir.old/take" the last dot is at 3, before
    // the component, so the extension is appended.
    const size_t slash = name.find_last_of('/');
    const size_t component = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.find_last_of('.');
    // The comparison is strict so that a dot at the very start of the component, as in
    // "a/.hidden", counts as part of the name.
    if (dot != std::string::npos && dot > component) {
        if (dot > kMaxExtensionIndex) return false;
        *output = name.substr(0, dot) + extension;
    } else {
        *output = name + extension;
    }
    return true;
}

// Applies the option letter `letter` with its value; false ends parsing.
bool apply_option(char letter, char* value, CommandLineOptions* options) {
    // Letters that take one plain number only choose a field and break to the shared parse at the
    // end; the others deal with their value and return. A new case must do one or the other, or
    // the shared code would write through a null pointer.
    int32_t* field = nullptr;
    switch (letter) {
        case 'b':
            field = &options->block_size;
            break;
        case 't':
            field = &options->prediction_type;
            break;
        case 'm':
            field = &options->order_method;
            break;
        case 's':
            field = &options->stereo_method;
            break;
        case 'p':
            field = &options->padding_size;
            break;
        case 'v':
            field = &options->variable_block_size;
            break;
        case 'w':
            field = &options->sample_width;
            break;
        case 'A':
            field = &options->window_set;
            break;
        case 'c':
            return parse_pair(value, &options->min_precision, &options->max_precision);
        case 'M':
            field = &options->exact_stereo;
            break;
        // With -t 1 before it, "-l 8" parses as 0,8 and becomes 0,4, as fixed prediction stops at
        // order 4. With -t 2 before it the same value becomes 1,8.
        case 'l': {
            if (!parse_pair(value, &options->min_prediction_order, &options->max_prediction_order))
                return false;
            // Only a -t given earlier on the command line adjusts the orders.
            if (options->prediction_type == 1 && options->max_prediction_order > 4)
                options->max_prediction_order = 4;
            else if (options->prediction_type == 2 && options->min_prediction_order == 0)
                options->min_prediction_order = 1;
            return true;
        }
        case 'r':
            return parse_pair(value, &options->min_partition_order, &options->max_partition_order);
        case 'S':
            field = &options->seek_interval;
            break;
        case 'j': {
            const int32_t threads = parse_decimal(value, kMaxDigits);
            if (threads < 0) return false;
            // An empty value parses as 0 and is refused here too. Zero is therefore never stored
            // by -j, which lets later code read a positive count as an explicit choice.
            if (threads < 1 || threads > kMaxThreads) {
                std::fprintf(stderr, "-j must be a number of threads from 1 to %d\n", kMaxThreads);
                return false;
            }
            options->threads = threads;
            return true;
        }
        case 'T': {
            // The tag is checked while parsing, so a bad one ends the run before any file is
            // opened.
            const TagError error = check_tag(value);
            if (error != TAG_OK) {
                std::fprintf(stderr, "invalid tag (%s): %s\n", tag_error_string(error), value);
                return false;
            }
            options->tags.emplace_back(value);
            return true;
        }
        case 'i':
            if (options->picture_path) {
                std::fputs("cannot specify more than one picture\n", stderr);
                return false;
            }
            options->picture_path = value;
            return true;
        case 'o':
            // A second -o fails without a message of its own; the caller's usage text is all that
            // is shown.
            if (options->output_given) return false;
            // The first slot can be filled before any input is seen, because -o is accepted only
            // with a single input, which takes slot 0 as well.
            options->jobs[0].output_name = value;
            options->output_given = 1;
            return true;
        default:
            return false;
    }
    // Only the form of the number is checked here, not whether it suits the option. The field is
    // left unchanged when the parse fails.
    const int32_t number = parse_decimal(value, kMaxDigits);
    if (number < 0) return false;
    *field = number;
    return true;
}

}  // namespace

int32_t parse_decimal(const char* text, int32_t max_length) {
    // A max_length of zero or less gives a limit of 0, so only the empty text passes.
    const size_t limit = max_length > 0 ? static_cast<size_t>(max_length) : 0;
    // Looking one character past the limit is enough to tell a text that is too long, without
    // reading the rest of it. This refusal prints nothing, unlike the one for a bad digit.
    if (strnlen(text, limit + 1) > limit) return -1;
    // Wide enough for any length a caller may pass; a value beyond 32 bits is
    // refused like an over-long text.
    int64_t value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (!is_digit(*c)) {
            std::fprintf(stderr, "invalid digit: %c (ASCII:0x%02X)\n", *c,
                         static_cast<unsigned>(static_cast<unsigned char>(*c)));
            return -1;
        }
        value = value * 10 + (*c - '0');
        // Tested after every digit, so value never exceeds INT32_MAX when it is multiplied by ten
        // again and the 64-bit sum cannot overflow.
        if (value > INT32_MAX) return -1;
    }
    return static_cast<int32_t>(value);
}

int refuse_terminal_output(const CommandLineOptions* options, bool stdout_is_terminal) {
    if (!stdout_is_terminal) return 0;
    // Reads job_count, not the table's size, since the table has unused slots; the count must be
    // set before this is called.
    for (int32_t i = 0; i < options->job_count; i++) {
        if (options->jobs[static_cast<size_t>(i)].output_name == "-") {
            std::fputs(options->decode ? "refusing to write WAV output to a terminal\n"
                                       : "refusing to write FLAC output to a terminal\n",
                       stderr);
            return 1;
        }
    }
    return 0;
}

namespace {

// The job table, taken at the first name or option that needs it, so that
// the help alone needs no memory.
void take_jobs(CommandLineOptions* options, int argc) {
    // Sized by argc, which exceeds the number of possible inputs as argv[0] is the program name,
    // so no index needs a check. A table already taken is kept, with the names and the -o stored
    // in it.
    if (options->jobs.empty()) options->jobs.assign(static_cast<size_t>(argc), FileJob{});
}

}  // namespace

int parse_command_line(int argc, char** argv, CommandLineOptions* options) {
    *options = CommandLineOptions{};
    int32_t input_count = 0;

    for (int i = 1; i < argc; i++) {
        char* arg = argv[i];
        const size_t length = std::strlen(arg);
        // Whatever is not a dash with one letter, or a dash with a digit and at most one more
        // character, is an input name: "-", "-bx" and "-123" are names, "-b" and "-17" are
        // options.
        if (arg[0] != '-' || length == 1 || (is_digit(arg[1]) && length > 3) ||
            (!is_digit(arg[1]) && length > 2)) {
            take_jobs(options, argc);
            options->jobs[static_cast<size_t>(input_count++)].input_name = arg;
            continue;
        }
        if (is_digit(arg[1])) {
            // The second character may still be no digit: "-1x" comes here and is refused by the
            // parse. How high a level may go is not checked at this point.
            const int32_t level = parse_decimal(arg + 1, kMaxDigits);
            if (level < 0) return 1;
            options->compression_level = level;
            continue;
        }
        const char letter = arg[1];
        // strchr would also find the terminating null, but letter cannot be one, as an argument of
        // length 1 was taken as a name above.
        if (std::strchr(kOptionLetters, letter) == nullptr) {
            std::fprintf(stderr, "invalid option: -%c\n", letter);
            return 1;
        }
        // Help wins at once: what follows on the line is not read, though an error before it has
        // already ended the parse.
        if (letter == 'h') return 2;
        if (letter == 'q') {
            options->quiet = 1;
            continue;
        }
        if (letter == 'd') {
            options->decode = 1;
            continue;
        }
        if (letter == 'V') {
            options->verify = 1;
            continue;
        }
        // The letters left all take a value, which must be a separate argument.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "incomplete option: -%c\n", letter);
            return 1;
        }
        take_jobs(options, argc);
        // The next argument is the value whatever it looks like, so "-o -q" names the output "-q"
        // and does not set quiet mode.
        if (!apply_option(letter, argv[++i], options)) return 1;
    }

    if (input_count == 0) {
        std::fputs("error parsing filenames.\n", stderr);
        return 1;
    }
    if (options->output_given && input_count > 1) {
        std::fputs("cannot specify output file when using multiple input files\n", stderr);
        return 1;
    }
    // Derived only now because -d may come after the names it affects.
    if (!options->output_given) {
        for (int32_t i = 0; i < input_count; i++) {
            FileJob& job = options->jobs[static_cast<size_t>(i)];
            if (!derive_output_name(job.input_name, options->decode ? ".wav" : ".flac",
                                    &job.output_name)) {
                std::fputs("input filename too long\n", stderr);
                return 1;
            }
        }
    }
    for (int32_t i = 0; i < input_count; i++) {
        const FileJob& job = options->jobs[static_cast<size_t>(i)];
        // Compares spellings only: "a.flac" encoded without -o is caught here, while "./a.flac"
        // against "a.flac" is not. "-" on both sides is allowed, being two different streams.
        if (std::strcmp(job.input_name, "-") != 0 && job.output_name != "-" &&
            job.output_name == job.input_name) {
            std::fputs("output filename cannot match input filename\n", stderr);
            return 1;
        }
    }
    // Set before the terminal check, which walks this many jobs, and put back to 0 if that check
    // refuses.
    options->job_count = input_count;
    if (refuse_terminal_output(options, isatty(fileno(stdout)) != 0)) {
        options->job_count = 0;
        return 1;
    }
    return 0;
}

int load_picture(CommandLineOptions* options) {
    if (!options->picture_path) return 0;
    const char* path = options->picture_path;
    Picture picture;
    switch (picture_from_file(path, &picture)) {
        case PICTURE_OK:
            // Stored only on success; on the other results the options keep their picture as it
            // was.
            options->picture = std::move(picture);
            return 0;
        case PICTURE_UNREADABLE:
            std::fprintf(stderr, "error opening picture file: %s\n", path);
            return 1;
        case PICTURE_UNKNOWN:
            std::fprintf(stderr, "unsupported picture file (JPEG, PNG or GIF only): %s\n", path);
            return 1;
        case PICTURE_MALFORMED:
            std::fprintf(stderr, "invalid picture file: %s\n", path);
            return 1;
        case PICTURE_TOO_LARGE:
            std::fprintf(stderr, "picture file too large: %s\n", path);
            return 1;
    }
    // Reached only for a result that none of the cases names, which counts as failure.
    return 1;
}

namespace {

// The last resort of a process that cannot even make the exception of a
// failed allocation: no temporary file stays behind, and the status says
// failure as any other.
[[noreturn]] void on_terminate() {
    // Must come first, as _exit runs no destructors or exit handlers that could still clean up.
    remove_live_temporaries();
    constexpr char kMessage[] = "error allocating memory\n";
    // Goes straight to the descriptor, since stdio might need memory or a lock that is not to be
    // had. The length leaves out the terminating null.
    static_cast<void>(write(STDERR_FILENO, kMessage, sizeof kMessage - 1));
    _exit(1);
}

int run_command_line(int argc, char** argv) {
    CommandLineOptions options;
    // A bare command counts as an error and shows the usage. On a failed parse the options hold
    // what was read so far, so a -q before the bad argument still hides the banner.
    const int status = argc > 1 ? parse_command_line(argc, argv, &options) : 1;
    if (!options.quiet) std::fputs(kBanner, stderr);
    if (status == 2) {
        // Requested help is the program's result and goes to standard output; the banner and the
        // usage after an error go to standard error, away from any audio written to standard
        // output.
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (status != 0) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    // Before any input or output is opened: a bad picture touches no file.
    if (load_picture(&options) != 0) return 1;
    return run_jobs(&options);
}

}  // namespace

int tavol_main(int argc, char** argv) {
    // Non-stop floating point: odd input gives IEEE results and never traps.
    std::fenv_t saved_environment;
    // Saves the environment, clears the exception flags and turns traps off. The saved copy is not
    // put back, so this mode holds for the rest of the run.
    std::feholdexcept(&saved_environment);
    std::set_terminate(on_terminate);
    // No exception leaves the program: memory that runs out where no step
    // checks it is a failure with its message.
    try {
        // Being caught below, an exception unwinds the stack, so destructors run on the way out,
        // which they would not on the path through on_terminate.
        return run_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("error allocating memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    return 1;
}

}  // namespace tavol
