/*
 * Checks the command line from raw arguments to printed text and exit status. Tables of argument
 * lists go through parse_command_line, and the status, error text, option fields and derived file
 * jobs are compared exactly; smaller tests cover parse_decimal, the refusal to write to a
 * terminal, and tavol_main, which puts banner, usage and help around the parser. Argv owns the
 * strings of a call, and because parsed jobs point into them it has to outlive every read of an
 * input name. Output is gathered by a CapturedOutput made before the call, whose finish() gives
 * standard output first and standard error second.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfenv>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/captured_output.h"
#include "support/messages.h"

namespace tavol {
namespace {

// A mutable argument vector, program name first, as the process receives it.
class Argv {
  public:
    // The pointers are taken only after the last insertion: growing storage_ may move the strings,
    // and a short string keeps its characters inside the object, so a pointer taken earlier could
    // dangle. The closing null pointer matches what main receives, where argv[argc] is null.
    explicit Argv(const std::vector<std::string>& args) : storage_{"tavol"} {
        storage_.insert(storage_.end(), args.begin(), args.end());
        for (std::string& s : storage_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    // A copy would hold pointers into the strings of the object it was copied from, so copying is
    // ruled out.
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;

    // Counts the strings, not the pointers, so the closing null is left out: two arguments give
    // argc 3 and four pointers.
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

using test::CapturedOutput;
using test::kBanner;
// The text ends in an empty line, which belongs to the exact comparison in the tests of
// tavol_main.
const std::string kUsage =
    "usage: tavol [options] <input.wav> [-o output.flac]\n"
    "type 'tavol -h' for more details.\n\n";

// Builds the expected help independently of the program's own text, so a change to an option or a
// default has to be made in both places.
std::string help_text() {
    const char* const lines[] = {
        "usage: tavol [options] <input.wav> [-o output.flac]",
        "options:",
        "       [-h]         Print out list of commandline options",
        "       [-q]         Quiet mode",
        "       [-p #]       Padding bytes to put in header (default: 4096)",
        "       [-0 ... -17] Compression level (default: 5; 11 to 17: not FLAC subset)",
        "                        0 = -b 1152 -t 1 -l 2,2 -m 0 -r 4,4 -s 0",
        "                        1 = -b 1152 -t 1 -l 3,4 -m 1 -r 2,2 -s 1",
        "                        2 = -b 1152 -t 1 -l 2,4 -m 1 -r 3   -s 1",
        "                        3 = -b 4608 -t 2 -l 6   -m 1 -r 3   -s 1",
        "                        4 = -b 4608 -t 2 -l 8   -m 1 -r 3   -s 1",
        "                        5 = -b 4608 -t 2 -l 8   -m 1 -r 6   -s 1",
        "                        6 = -b 4608 -t 2 -l 8   -m 2 -r 8   -s 1",
        "                        7 = -b 4608 -t 2 -l 8   -m 3 -r 8   -s 1",
        "                        8 = -b 4608 -t 2 -l 12  -m 3 -r 8   -s 1",
        "                        9 = -b 4608 -t 2 -l 12  -m 6 -r 8   -s 1",
        "                       10 = -b 4608 -t 2 -l 12  -m 5 -r 8   -s 1",
        "                       11 = -b 4608 -t 2 -l 32  -m 6 -r 8   -s 1",
        "                       12 = -b 4608 -t 2 -l 32  -m 5 -r 8   -s 1",
        "                       13 = -b 8192 -t 2 -l 12  -m 3 -r 8   -s 1 -v 1 -c 15 -M 1",
        "                       14 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 15",
        "                       15 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 15 -A 1 -M 1",
        "                       16 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 12,15 -A 2 -M 1",
        "                       17 = -b 8192 -t 2 -l 32  -m 6 -r 8   -s 1 -v 1 -c 12,15 -A 3 -M 1",
        "       [-b #]       Block size [16 - 65535] (default: 4608)",
        "       [-t #]       Prediction type",
        "                        0 = no prediction / verbatim",
        "                        1 = fixed prediction",
        "                        2 = Levinson-Durbin recursion (default)",
        "       [-l #[,#]]   Prediction order {max} or {min},{max} (default: 1,8)",
        "       [-m #]       Prediction order selection method",
        "                        0 = maximum",
        "                        1 = estimate (default)",
        "                        2 = 2-level",
        "                        3 = 4-level",
        "                        4 = 8-level",
        "                        5 = full search",
        "                        6 = log search",
        "       [-r #[,#]]   Rice partition order {max} or {min},{max} (default: 0,6)",
        "       [-s #]       Stereo decorrelation method",
        "                        0 = independent L+R channels",
        "                        1 = mid-side (default)",
        "       [-v #]       Variable block size",
        "                        0 = fixed (default)",
        "                        1 = variable, method 1",
        "                        2 = variable, method 2",
        "       [-T tag]     Vorbis comment NAME=VALUE to add (repeatable)",
        "       [-i file]    Front cover picture, JPEG, PNG or GIF",
        "       [-S #]       Seek point every # seconds (default: 0 = none)",
        "       [-d]         Decode FLAC input to WAV",
        "       [-j #]       Threads [1 - 1024] (default: one per CPU, at most 16)",
        "       [-w #]       Output sample width",
        "                        0 = the input's own width (lossless)",
        "                       16 = 16 bits (default)",
        "       [-V]         Verify every frame while encoding",
        "       [-A #]       LPC analysis windows, the best kept",
        "                        0 = quadratic (default)",
        "                        1 = quadratic and tukey",
        "                        2 = those, partial and punchout tukey",
        "                        3 = those, welch and more tukey",
        "       [-c #[,#]]   LPC coefficient precision {max} or {min},{max} (default: 0)",
        "                        0 = by block size",
        "                 5 ... 15 = bits, the best from {min} to {max}",
        "       [-M #]       Mid-side choice",
        "                        0 = estimate (default)",
        "                        1 = by coded size",
    };
    // A comma lost between two literals would join them into one entry without any compile error;
    // the count would drop to 65 and stop the build here.
    static_assert(sizeof(lines) / sizeof(lines[0]) == 66);
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    // The extra newline makes the empty line after the help: 66 lines give 67 newlines in all.
    return text + "\n";
}

// The scalar fields of CommandLineOptions, with their initial values.
struct Fields {
    // The members keep the order in which the table's designated initialisers name them, as the
    // language requires; a row that sets padding_size before block_size would not compile. Rows
    // name only what differs from these values.
    int32_t output_given = 0;
    int32_t compression_level = 5;
    // From here to variable_block_size, -1 stands for an option that was not given. It has to
    // differ from 0, which is a real value: "-t 0" and "-p 0" both store 0, and so does an empty
    // value as in "-b" followed by "".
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
    // The last three start at 0 instead. "-S 0" therefore looks the same as no -S, while "-j 0" is
    // refused, so a thread count of 0 can only mean that no -j was given.
    int32_t quiet = 0;
    int32_t seek_interval = 0;
    int32_t threads = 0;
};

// Uses EXPECT throughout, so one run reports every field that differs rather than the first. An
// option added to the parser is compared only once it has a member in Fields and a line here.
void expect_fields(const Fields& want, const CommandLineOptions& got) {
    EXPECT_EQ(got.output_given, want.output_given) << "output_given";
    EXPECT_EQ(got.compression_level, want.compression_level) << "compression_level";
    EXPECT_EQ(got.order_method, want.order_method) << "order_method";
    EXPECT_EQ(got.prediction_type, want.prediction_type) << "prediction_type";
    EXPECT_EQ(got.min_prediction_order, want.min_prediction_order) << "min_prediction_order";
    EXPECT_EQ(got.max_prediction_order, want.max_prediction_order) << "max_prediction_order";
    EXPECT_EQ(got.min_partition_order, want.min_partition_order) << "min_partition_order";
    EXPECT_EQ(got.max_partition_order, want.max_partition_order) << "max_partition_order";
    EXPECT_EQ(got.block_size, want.block_size) << "block_size";
    EXPECT_EQ(got.stereo_method, want.stereo_method) << "stereo_method";
    EXPECT_EQ(got.padding_size, want.padding_size) << "padding_size";
    EXPECT_EQ(got.variable_block_size, want.variable_block_size) << "variable_block_size";
    EXPECT_EQ(got.quiet, want.quiet) << "quiet";
    EXPECT_EQ(got.seek_interval, want.seek_interval) << "seek_interval";
    EXPECT_EQ(got.threads, want.threads) << "threads";
}

using Names = std::vector<std::pair<std::string, std::string>>;  // input, output

// One row of the parser's table: what goes in, and everything that must be true when the call
// returns.
struct ParseCase {
    std::vector<std::string> args;  // after the program name
    // 0 means the jobs are ready, 1 a failure, and 2 that help was asked for. tavol_main turns the
    // 2 into exit status 0.
    int status;
    // May be empty even when the status is 1: a value of more than eight digits and a second -o
    // both fail without a message.
    std::string err;  // exact standard-error bytes
    // Compared after failures too. Options parsed before the failing point keep their values, so
    // "-q" with no input name returns 1 and still leaves quiet at 1.
    Fields fields;
    // Compared in order, one pair for each input name. On failure or help the job count must be 0
    // even if a name was already seen, as in "a.wav -h".
    Names jobs;  // the first job_count jobs (none unless status 0)
};

// The parentheses choose the count-and-character constructor; braces would prefer the list of
// characters.
std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// An output name is the input name with its extension replaced. The extension starts at the last
// dot after the last slash, unless that dot opens the file name: "dir.old/take" becomes
// "dir.old/take.flac", ".hidden" becomes ".hidden.flac", and "song." becomes "song.flac". The
// length limit shows in the rows where an extension is cut: 254 characters before it pass and 255
// fail, while a name of 400 characters without a dot passes.
const std::vector<ParseCase>& parse_cases() {
    // What counts as an option depends on length. An unknown dash argument of two characters, such
    // as "-x" or "--", is an error, while a longer one such as "-xyz" or "-j4" is an input name.
    // Levels take one or two characters after the dash when the first is a digit: "-05" is level
    // 5, "-5x" fails on the x, and "-123" is a name again. An option that needs a value takes the
    // next argument whatever it looks like, so "-b -h" fails on the dash and "-o -q" writes to a
    // file called "-q".
    static const std::vector<ParseCase> cases = {
        // Input names and their derived outputs.
        {{"song.wav"}, 0, "", {}, {{"song.wav", "song.flac"}}},
        {{"a.b.wav"}, 0, "", {}, {{"a.b.wav", "a.b.flac"}}},
        {{"take.1"}, 0, "", {}, {{"take.1", "take.flac"}}},
        {{"song."}, 0, "", {}, {{"song.", "song.flac"}}},
        {{"take"}, 0, "", {}, {{"take", "take.flac"}}},
        {{"dir.old/take.wav"}, 0, "", {}, {{"dir.old/take.wav", "dir.old/take.flac"}}},
        {{"dir.old/take"}, 0, "", {}, {{"dir.old/take", "dir.old/take.flac"}}},
        {{"/a.b/c.d/e"}, 0, "", {}, {{"/a.b/c.d/e", "/a.b/c.d/e.flac"}}},
        {{".hidden"}, 0, "", {}, {{".hidden", ".hidden.flac"}}},
        {{"dir/.hidden"}, 0, "", {}, {{"dir/.hidden", "dir/.hidden.flac"}}},
        {{"dir/.hidden.wav"}, 0, "", {}, {{"dir/.hidden.wav", "dir/.hidden.flac"}}},
        {{"a.wav", "b.aiff", "c"},
         0,
         "",
         {},
         {{"a.wav", "a.flac"}, {"b.aiff", "b.flac"}, {"c", "c.flac"}}},
        // "-" is standard input; without -o it goes to standard output.
        {{"-"}, 0, "", {}, {{"-", "-"}}},
        {{"-", "-o", "-"}, 0, "", {.output_given = 1}, {{"-", "-"}}},
        {{"-", "a.wav"}, 0, "", {}, {{"-", "-"}, {"a.wav", "a.flac"}}},
        {{"-", "-o", "out.flac"}, 0, "", {.output_given = 1}, {{"-", "out.flac"}}},
        {{"a.wav", "-o", "-"}, 0, "", {.output_given = 1}, {{"a.wav", "-"}}},
        // Names are used whole, whatever their length.
        {{repeat('n', 400)}, 0, "", {}, {{repeat('n', 400), repeat('n', 400) + ".flac"}}},
        {{repeat('d', 300) + "/take"},
         0,
         "",
         {},
         {{repeat('d', 300) + "/take", repeat('d', 300) + "/take.flac"}}},
        {{repeat('a', 254) + ".wav"},
         0,
         "",
         {},
         {{repeat('a', 254) + ".wav", repeat('a', 254) + ".flac"}}},
        {{repeat('a', 255) + ".wav"}, 1, "input filename too long\n", {}, {}},
        {{"a.wav", repeat('d', 300) + "/t.wav"}, 1, "input filename too long\n", {}, {}},
        {{"-o", repeat('o', 400) + ".flac", "a.wav"},
         0,
         "",
         {.output_given = 1},
         {{"a.wav", repeat('o', 400) + ".flac"}}},
        // Arguments that look like options but are input names.
        {{"-b4608"}, 0, "", {}, {{"-b4608", "-b4608.flac"}}},
        {{"-xyz"}, 0, "", {}, {{"-xyz", "-xyz.flac"}}},
        {{"-123"}, 0, "", {}, {{"-123", "-123.flac"}}},
        // Compression levels; the command line does not check their range.
        {{"-0", "a.wav"}, 0, "", {.compression_level = 0}, {{"a.wav", "a.flac"}}},
        {{"-12", "a.wav"}, 0, "", {.compression_level = 12}, {{"a.wav", "a.flac"}}},
        {{"-05", "a.wav"}, 0, "", {.compression_level = 5}, {{"a.wav", "a.flac"}}},
        {{"-13", "a.wav"}, 0, "", {.compression_level = 13}, {{"a.wav", "a.flac"}}},
        {{"a.wav", "-99"}, 0, "", {.compression_level = 99}, {{"a.wav", "a.flac"}}},
        {{"-3", "-8", "a.wav"}, 0, "", {.compression_level = 8}, {{"a.wav", "a.flac"}}},
        {{"-5x", "a.wav"}, 1, "invalid digit: x (ASCII:0x78)\n", {}, {}},
        // Every option that takes a value.
        {{"-b", "1152", "-t", "0", "-m", "6", "-s", "0", "-p", "0", "-v", "2", "-l", "1,32", "-r",
          "2,8", "x.wav"},
         0,
         "",
         {.order_method = 6,
          .prediction_type = 0,
          .min_prediction_order = 1,
          .max_prediction_order = 32,
          .min_partition_order = 2,
          .max_partition_order = 8,
          .block_size = 1152,
          .stereo_method = 0,
          .padding_size = 0,
          .variable_block_size = 2},
         {{"x.wav", "x.flac"}}},
        {{"-p", "12345678", "a.wav"}, 0, "", {.padding_size = 12345678}, {{"a.wav", "a.flac"}}},
        {{"-b", "", "a.wav"}, 0, "", {.block_size = 0}, {{"a.wav", "a.flac"}}},
        {{"-b", "-5", "a.wav"}, 1, "invalid digit: - (ASCII:0x2D)\n", {}, {}},
        {{"-b", "-h", "a.wav"}, 1, "invalid digit: - (ASCII:0x2D)\n", {}, {}},
        {{"-b", "123456789", "a.wav"}, 1, "", {}, {}},
        {{"-p", "1e3", "a.wav"}, 1, "invalid digit: e (ASCII:0x65)\n", {}, {}},
        {{"-b", "\xC3\xA9", "a.wav"}, 1, "invalid digit: \xC3 (ASCII:0xC3)\n", {}, {}},
        // The -l adjustment follows only a -t given before it.
        {{"-t", "1", "-l", "8", "a.wav"},
         0,
         "",
         {.prediction_type = 1, .min_prediction_order = 0, .max_prediction_order = 4},
         {{"a.wav", "a.flac"}}},
        {{"-l", "8", "-t", "1", "a.wav"},
         0,
         "",
         {.prediction_type = 1, .min_prediction_order = 0, .max_prediction_order = 8},
         {{"a.wav", "a.flac"}}},
        {{"-t", "2", "-l", "8", "a.wav"},
         0,
         "",
         {.prediction_type = 2, .min_prediction_order = 1, .max_prediction_order = 8},
         {{"a.wav", "a.flac"}}},
        {{"-t", "1", "-l", "2,3", "a.wav"},
         0,
         "",
         {.prediction_type = 1, .min_prediction_order = 2, .max_prediction_order = 3},
         {{"a.wav", "a.flac"}}},
        {{"-t", "2", "-l", "0,12", "a.wav"},
         0,
         "",
         {.prediction_type = 2, .min_prediction_order = 1, .max_prediction_order = 12},
         {{"a.wav", "a.flac"}}},
        {{"-t", "0", "-l", "8", "a.wav"},
         0,
         "",
         {.prediction_type = 0, .min_prediction_order = 0, .max_prediction_order = 8},
         {{"a.wav", "a.flac"}}},
        {{"-l", "3,12", "a.wav"},
         0,
         "",
         {.min_prediction_order = 3, .max_prediction_order = 12},
         {{"a.wav", "a.flac"}}},
        // Pairs: an empty side is 0; MIN is parsed first.
        {{"-r", ",5", "a.wav"},
         0,
         "",
         {.min_partition_order = 0, .max_partition_order = 5},
         {{"a.wav", "a.flac"}}},
        {{"-r", "4,", "a.wav"},
         0,
         "",
         {.min_partition_order = 4, .max_partition_order = 0},
         {{"a.wav", "a.flac"}}},
        {{"-r", "a,b", "x.wav"}, 1, "invalid digit: a (ASCII:0x61)\n", {}, {}},
        {{"-l", "2,x", "a.wav"}, 1, "invalid digit: x (ASCII:0x78)\n", {}, {}},
        {{"-l", "1,2,3", "a.wav"}, 1, "invalid digit: , (ASCII:0x2C)\n", {}, {}},
        {{"-l", "1,123456789", "a.wav"}, 1, "", {}, {}},
        // The header's metadata: seek points, tags, a picture.
        {{"-S", "10", "a.wav"}, 0, "", {.seek_interval = 10}, {{"a.wav", "a.flac"}}},
        {{"-S", "0", "a.wav"}, 0, "", {}, {{"a.wav", "a.flac"}}},
        {{"-S", "1s", "a.wav"}, 1, "invalid digit: s (ASCII:0x73)\n", {}, {}},
        {{"-T", "ARTIST=A", "-T", "TITLE", "a.wav"},
         1,
         "invalid tag (no '=' after the name): TITLE\n",
         {},
         {}},
        {{"-T", "=x", "a.wav"}, 1, "invalid tag (empty name): =x\n", {}, {}},
        {{"-T", "T~=x", "a.wav"},
         1,
         "invalid tag (name characters must be 0x20 to 0x7D): T~=x\n",
         {},
         {}},
        {{"-T", "T=\xff", "a.wav"}, 1, "invalid tag (value is not UTF-8): T=\xff\n", {}, {}},
        {{"-i", "a.png", "-i", "b.png", "a.wav"},
         1,
         "cannot specify more than one picture\n",
         {},
         {}},
        {{"a.wav", "-T"}, 1, "incomplete option: -T\n", {}, {}},
        {{"a.wav", "-i"}, 1, "incomplete option: -i\n", {}, {}},
        {{"a.wav", "-S"}, 1, "incomplete option: -S\n", {}, {}},
        // The thread count: 1 to 1024, parsed as every other value.
        {{"-j", "1", "a.wav"}, 0, "", {.threads = 1}, {{"a.wav", "a.flac"}}},
        {{"a.wav", "-j", "1024"}, 0, "", {.threads = 1024}, {{"a.wav", "a.flac"}}},
        {{"-j", "8", "-j", "3", "a.wav"}, 0, "", {.threads = 3}, {{"a.wav", "a.flac"}}},
        {{"-j", "0", "a.wav"}, 1, "-j must be a number of threads from 1 to 1024\n", {}, {}},
        {{"-j", "", "a.wav"}, 1, "-j must be a number of threads from 1 to 1024\n", {}, {}},
        {{"-j", "1025", "a.wav"}, 1, "-j must be a number of threads from 1 to 1024\n", {}, {}},
        {{"-j", "99999999", "a.wav"}, 1, "-j must be a number of threads from 1 to 1024\n", {}, {}},
        {{"-j", "123456789", "a.wav"}, 1, "", {}, {}},
        {{"-j", "-4", "a.wav"}, 1, "invalid digit: - (ASCII:0x2D)\n", {}, {}},
        {{"-j", " 4", "a.wav"}, 1, "invalid digit:   (ASCII:0x20)\n", {}, {}},
        {{"a.wav", "-j"}, 1, "incomplete option: -j\n", {}, {}},
        {{"-j4", "a.wav"}, 0, "", {}, {{"-j4", "-j4.flac"}, {"a.wav", "a.flac"}}},
        // Quiet mode, before or after the input name, last included.
        {{"-q", "a.wav"}, 0, "", {.quiet = 1}, {{"a.wav", "a.flac"}}},
        {{"a.wav", "-q"}, 0, "", {.quiet = 1}, {{"a.wav", "a.flac"}}},
        // Help stops parsing at once.
        {{"-h"}, 2, "", {}, {}},
        {{"a.wav", "-h", "-x"}, 2, "", {}, {}},
        {{"-q", "-h"}, 2, "", {.quiet = 1}, {}},
        {{"-h", "-q"}, 2, "", {}, {}},
        {{"-x", "-h"}, 1, "invalid option: -x\n", {}, {}},
        // -o before or after the input name.
        {{"-o", "out.flac", "a.wav"}, 0, "", {.output_given = 1}, {{"a.wav", "out.flac"}}},
        {{"a.wav", "-o", "out.flac"}, 0, "", {.output_given = 1}, {{"a.wav", "out.flac"}}},
        {{"-o", "-q", "a.wav"}, 0, "", {.output_given = 1}, {{"a.wav", "-q"}}},
        {{"-o", "x.flac", "-o", "y.flac", "a.wav"}, 1, "", {.output_given = 1}, {}},
        {{"a.wav", "b.wav", "-o", "o.flac"},
         1,
         "cannot specify output file when using multiple input files\n",
         {.output_given = 1},
         {}},
        // The output may not be the input.
        {{"x.flac"}, 1, "output filename cannot match input filename\n", {}, {}},
        {{"a.wav", "dir/x.flac"}, 1, "output filename cannot match input filename\n", {}, {}},
        {{"a.wav", "-o", "a.wav"},
         1,
         "output filename cannot match input filename\n",
         {.output_given = 1},
         {}},
        // The remaining failures; parsing stops at the first.
        {{"-x", "a.wav"}, 1, "invalid option: -x\n", {}, {}},
        {{"-x", "-y"}, 1, "invalid option: -x\n", {}, {}},
        {{"--"}, 1, "invalid option: --\n", {}, {}},
        {{"-Q"}, 1, "invalid option: -Q\n", {}, {}},
        {{"a.wav", "-b"}, 1, "incomplete option: -b\n", {}, {}},
        {{"a.wav", "-o"}, 1, "incomplete option: -o\n", {}, {}},
        {{"a.wav", "-l"}, 1, "incomplete option: -l\n", {}, {}},
        {{"-q"}, 1, "error parsing filenames.\n", {.quiet = 1}, {}},
        {{"-b", "1152"}, 1, "error parsing filenames.\n", {.block_size = 1152}, {}},
        {{"-o", "x.flac"}, 1, "error parsing filenames.\n", {.output_given = 1}, {}},
    };
    // The order of options matters for -l. After "-t 1" a lone 8 is cut to the range 0 to 4, and
    // after "-t 2" its minimum rises from 0 to 1, but "-l 8 -t 1" stays at 0 to 8 because the type
    // was not yet known. The table is a function-local static, so the reference stays valid after
    // the return.
    return cases;
}

// Runs each row on fresh options, so no row can lean on what an earlier one left behind.
TEST(ParseCommandLine, EveryCase) {
    for (const ParseCase& c : parse_cases()) {
        std::string label = "args:";
        // Names are cut to 40 characters in the label, which keeps the rows with 400-character
        // names readable in a failure report.
        for (const std::string& a : c.args) label += " [" + a.substr(0, 40) + "]";
        SCOPED_TRACE(label);

        // Declared before the options and alive until the end of the iteration, since the job
        // checks below read input names through pointers into it.
        Argv argv(c.args);
        CommandLineOptions options;
        CapturedOutput capture;
        const int status = parse_command_line(argv.argc(), argv.argv(), &options);
        // The capture is finished before the checks, so the two strings hold what the parser wrote
        // and nothing from the comparisons.
        const auto [out, err] = capture.finish();

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, c.err);
        // The parser never writes to standard output, not even for -h: it only returns 2, and the
        // help is printed by tavol_main.
        EXPECT_EQ(out, "");
        expect_fields(c.fields, options);
        // Has to be fatal, because the loop below indexes options.jobs by the size of the expected
        // list. A mismatch ends the test, and the rows after it do not run.
        ASSERT_EQ(options.job_count, static_cast<int32_t>(c.jobs.size()));
        // The table is taken once a name or an option's value needs it.
        if (options.job_count > 0) {
            // Each job comes from one argument, so a table with argc entries has room for any
            // command line. job_count, not the size of the table, says how many entries are in
            // use.
            EXPECT_GE(options.jobs.size(), static_cast<size_t>(argv.argc()));
        }
        for (size_t i = 0; i < c.jobs.size(); i++) {
            const FileJob& job = options.jobs[i];
            // Fatal as well: building a std::string from a null pointer on the next line would be
            // undefined behaviour.
            ASSERT_NE(job.input_name, nullptr);
            // Wrapped in a std::string to compare the characters. The test after this one compares
            // the bare pointers on purpose.
            EXPECT_EQ(std::string(job.input_name), c.jobs[i].first) << "job " << i;
            EXPECT_EQ(job.output_name, c.jobs[i].second) << "job " << i;
            // Parsing only names the files. Both streams are still null, so nothing has been
            // opened by the time the parser returns.
            EXPECT_EQ(job.input_stream, nullptr);
            EXPECT_EQ(job.output_stream, nullptr);
        }
    }
}

// Compares addresses, not text. This fixes the ownership rule that the parser does not copy input
// names, so the argument vector must live as long as the jobs do.
TEST(ParseCommandLine, InputNamesPointIntoTheArgumentVector) {
    Argv argv({"a.wav", "-q", "b.wav"});
    CommandLineOptions options;
    CapturedOutput capture;
    ASSERT_EQ(parse_command_line(argv.argc(), argv.argv(), &options), 0);
    // Index 0 is the program name, so the first input is argv[1]; the second is argv[3] because
    // "-q" sits between them and takes no job.
    EXPECT_EQ(options.jobs[0].input_name, argv.argv()[1]);
    EXPECT_EQ(options.jobs[1].input_name, argv.argv()[3]);
}

// Parses twice into the same options object. The second call must wipe everything the first one
// set, as a caller may reuse the object.
TEST(ParseCommandLine, StartsFromTheInitialValues) {
    CommandLineOptions options;
    {
        // The block ends this argument vector before the second parse, so the first job's input
        // name points at freed text by then. The second call has to replace it without reading it.
        // The first capture ends here too, before the next one starts.
        Argv argv({"-q", "-b", "16", "-o", "o.flac", "a.wav"});
        CapturedOutput capture;
        ASSERT_EQ(parse_command_line(argv.argc(), argv.argv(), &options), 0);
    }
    Argv argv({"b.wav"});
    CapturedOutput capture;
    ASSERT_EQ(parse_command_line(argv.argc(), argv.argv(), &options), 0);
    // The first run set quiet to 1, the block size to 16 and output_given to 1; all three must be
    // back at their initial values.
    expect_fields({}, options);
    ASSERT_EQ(options.job_count, 1);
    // Had the name given to -o survived the first run, this would read "o.flac".
    EXPECT_EQ(options.jobs[0].output_name, "b.flac");
}

// Tags may stand between input names, and they are kept as given: the two ARTIST tags are neither
// merged nor brought together. An empty value as in "EMPTY=" is accepted, although an empty name
// as in "=x" is refused.
TEST(ParseCommandLine, TagsKeepTheirOrderAndThePictureItsName) {
    Argv argv({"-T", "ARTIST=B", "a.wav", "-T", "TITLE=Gr\xc3\xbc\xc3\x9f", "-i", "c.jpg", "-T",
               "ARTIST=A", "-T", "EMPTY=", "b.wav"});
    CommandLineOptions options;
    CapturedOutput capture;
    ASSERT_EQ(parse_command_line(argv.argc(), argv.argv(), &options), 0);
    // The escapes spell two characters of two UTF-8 bytes each. The parser checks the encoding but
    // must hand the bytes on unchanged.
    EXPECT_EQ(options.tags, (std::vector<std::string>{"ARTIST=B", "TITLE=Gr\xc3\xbc\xc3\x9f",
                                                      "ARTIST=A", "EMPTY="}));
    ASSERT_NE(options.picture_path, nullptr);
    EXPECT_STREQ(options.picture_path, "c.jpg");
    EXPECT_FALSE(options.picture.has_value());  // read by load_picture, not by the parser
    EXPECT_EQ(options.job_count, 2);
}

// Covers the number parser that the options rest on. It accepts digits only, so unlike strtol it
// refuses a sign or a leading space.
TEST(ParseDecimal, Values) {
    struct Case {
        const char* text;
        // The most characters the text may have, leading zeros included. "123" with a limit of 2
        // fails although the number itself is small.
        int32_t max_length;
        // -1 can serve as the failure result because a text of digits alone never gives a negative
        // number.
        int32_t value;
        // Only a character that is not a digit is reported. Text that is too long or a number that
        // is too large fails with no message.
        const char* err;
    };
    // The last three rows raise the length limit so that the size of the number decides:
    // 2147483647 is the largest int32_t, one more must fail rather than wrap, and twenty nines
    // exceed even 64 bits. With a limit of 8 the largest number is 99999999, which always fits.
    const Case cases[] = {
        {"", 8, 0, ""},
        {"0", 8, 0, ""},
        {"007", 8, 7, ""},
        {"4608", 8, 4608, ""},
        {"99999999", 8, 99999999, ""},
        {"123456789", 8, -1, ""},
        {"12x45", 8, -1, "invalid digit: x (ASCII:0x78)\n"},
        {"+5", 8, -1, "invalid digit: + (ASCII:0x2B)\n"},
        {" 5", 8, -1, "invalid digit:   (ASCII:0x20)\n"},
        {"123", 2, -1, ""},
        {"12", 2, 12, ""},
        {"2147483647", 10, 2147483647, ""},
        {"2147483648", 10, -1, ""},
        {"99999999999999999999", 20, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CapturedOutput capture;
        const int32_t value = parse_decimal(c.text, c.max_length);
        const auto [out, err] = capture.finish();
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "");
    }
}

// Goes through the three conditions that must meet before the call refuses: a job within job_count
// writes to "-", and the flag says that standard output is a terminal.
TEST(RefuseTerminalOutput, OnlyStandardOutputOnATerminal) {
    CommandLineOptions options;
    // Larger than any job_count used below, like the table the parser makes, which may have unused
    // entries at its end.
    options.jobs.resize(3);
    options.jobs[0] = {"a.wav", "a.flac", nullptr, nullptr};
    options.jobs[1] = {"-", "-", nullptr, nullptr};
    // Leaves the "-" job in the table but outside the count, so it must not cause a refusal even
    // with the terminal flag set.
    options.job_count = 1;
    {
        CapturedOutput capture;
        EXPECT_EQ(refuse_terminal_output(&options, true), 0);
        EXPECT_EQ(capture.finish().second, "");
    }
    // Now the "-" job counts. The same table passes when the flag is false and is refused when it
    // is true.
    options.job_count = 2;
    {
        CapturedOutput capture;
        EXPECT_EQ(refuse_terminal_output(&options, false), 0);
        EXPECT_EQ(capture.finish().second, "");
    }
    {
        CapturedOutput capture;
        EXPECT_EQ(refuse_terminal_output(&options, true), 1);
        EXPECT_EQ(capture.finish().second, "refusing to write FLAC output to a terminal\n");
    }
    // Decoding writes WAV, and says so.
    options.decode = 1;
    {
        CapturedOutput capture;
        EXPECT_EQ(refuse_terminal_output(&options, true), 1);
        EXPECT_EQ(capture.finish().second, "refusing to write WAV output to a terminal\n");
    }
}

// One whole run of the program. Both streams are compared exactly, which also fixes the order of
// the messages on standard error.
struct MainCase {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;
};

// Every row ends in help or in a parse failure, so no audio file is needed. The parser's message
// comes before the banner, because whether the banner is wanted is known only after parsing. -q
// removes the banner but not the usage text, and it counts only if it was reached: "-h -q" still
// shows the banner, since help stops the parser first. With no arguments at all there is no
// message, only banner and usage, while "-q" alone reports the missing file names.
TEST(TavolMain, BannerHelpUsageAndExitStatus) {
    const std::string help = help_text();
    const std::vector<MainCase> cases = {
        {{}, 1, "", kBanner + kUsage},
        {{"-h"}, 0, help, kBanner},
        {{"a.wav", "-h"}, 0, help, kBanner},
        {{"-q", "-h"}, 0, help, ""},
        {{"-h", "-q"}, 0, help, kBanner},
        {{"-x"}, 1, "", "invalid option: -x\n" + kBanner + kUsage},
        {{"-q", "-x"}, 1, "", "invalid option: -x\n" + kUsage},
        {{"a.wav", "-b"}, 1, "", "incomplete option: -b\n" + kBanner + kUsage},
        {{"-b", "-5", "a.wav"}, 1, "", "invalid digit: - (ASCII:0x2D)\n" + kBanner + kUsage},
        {{"-b", "123456789", "a.wav"}, 1, "", kBanner + kUsage},
        {{"a.wav", "-q", "-b", "123456789"}, 1, "", kUsage},
        {{"-o", "x", "-o", "y", "a.wav"}, 1, "", kBanner + kUsage},
        {{"-q"}, 1, "", "error parsing filenames.\n" + kUsage},
        {{"a.wav", "b.wav", "-o", "c.flac"},
         1,
         "",
         "cannot specify output file when using multiple input files\n" + kBanner + kUsage},
        {{repeat('a', 255) + ".wav"}, 1, "", "input filename too long\n" + kBanner + kUsage},
        {{"x.flac"}, 1, "", "output filename cannot match input filename\n" + kBanner + kUsage},
    };
    for (const MainCase& c : cases) {
        std::string label = "args:";
        for (const std::string& a : c.args) label += " [" + a.substr(0, 40) + "]";
        SCOPED_TRACE(label);
        // No options object is needed here, as tavol_main does its own parsing from the same kind
        // of argument vector.
        Argv argv(c.args);
        CapturedOutput capture;
        const int status = tavol_main(argv.argc(), argv.argv());
        const auto [out, err] = capture.finish();
        EXPECT_EQ(status, c.exit_status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

// Checks the layout of the help by position, which a comparison with a second copy of the text
// cannot do: a misaligned line repeated in both copies would pass there.
TEST(TavolMain, HelpIsSixtySixLinesAndABlankOne) {
    Argv argv({"-q", "-h"});
    CapturedOutput capture;
    // Fatal, since the searches below make sense only on a complete help text. -q keeps the banner
    // away from standard error.
    ASSERT_EQ(tavol_main(argv.argc(), argv.argv()), 0);
    const std::string out = capture.finish().first;
    size_t newlines = 0;
    for (char c : out) newlines += c == '\n';
    EXPECT_EQ(newlines, 67u);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
    // Option lines: seven spaces, the option padded to 13 characters, the
    // text. Value lines: the number ends in column 25, then " = ".
    size_t start = out.find('\n', out.find('\n') + 1) + 1;
    for (int line = 3; line <= 66; line++) {
        const size_t end = out.find('\n', start);
        const std::string text = out.substr(start, end - start);
        SCOPED_TRACE(text);
        // Guards the fixed positions below, the furthest of which is index 27, the end of " = ".
        ASSERT_GT(text.size(), 28u);
        // An option line has its bracket at index 7. The longest option, "[-0 ... -17]", takes
        // indexes 7 to 18, which leaves index 19 as the one space that must always be there before
        // the text at index 20.
        if (text[7] == '[') {
            EXPECT_EQ(text.substr(0, 7), "       ");
            EXPECT_EQ(text[19], ' ');
            EXPECT_NE(text[20], ' ');
        } else {
            // Nothing but spaces may come before the number. For a range such as "5 ... 15" the
            // first digit is at index 17 and the last at 24, so the check on the last digit holds
            // for ranges too.
            EXPECT_EQ(text.find_first_not_of(' '), text.find_first_of("0123456789"));
            EXPECT_TRUE(text[24] >= '0' && text[24] <= '9');
            EXPECT_EQ(text.substr(25, 3), " = ");
        }
        start = end + 1;
    }
}

#if defined(__GLIBC__)
// Compiled for glibc only, as feenableexcept and fegetexcept are GNU extensions.
TEST(TavolMain, MasksFloatingPointExceptions) {
    std::fenv_t saved;
    std::fegetenv(&saved);
    // Turns three floating-point exceptions into traps that would raise SIGFPE, to give tavol_main
    // something to undo.
    feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
    Argv argv({"-q", "-h"});
    {
        CapturedOutput capture;
        // Not fatal, because an early return would skip the fesetenv below and leave the traps on
        // for the tests that follow.
        EXPECT_EQ(tavol_main(argv.argc(), argv.argv()), 0);
    }
    // fegetexcept gives the set of exceptions that trap, so 0 means that all are masked. The
    // masking outlasts the call: tavol_main does not put the old environment back.
    EXPECT_EQ(fegetexcept(), 0);
    std::fesetenv(&saved);
}
#endif

}  // namespace
}  // namespace tavol
