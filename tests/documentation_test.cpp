// The manual page and the README tell users what the encoder really does:
// their preset tables match the presets, the manual's block sizes match the
// block-size rule, and the README's option list is the help text.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "support/flac_oracle.h"
#include "support/tavol_runner.h"
#include "tavol/params.h"

namespace tavol {
namespace {

using Table = std::vector<std::vector<std::string>>;
using test::read_text;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The roff source as a reader sees it: "\-" is a plain hyphen.
std::string manual_text() {
    std::string roff = read_text(TAVOL_SOURCE_DIR "/doc/tavol.1.in");
    for (size_t at = 0; (at = roff.find("\\-", at)) != std::string::npos;) roff.erase(at, 1);
    return roff;
}

// The columns of a row set apart by two or more spaces.
std::vector<std::string> split_at_gaps(const std::string& row) {
    std::vector<std::string> columns;
    size_t start = 0;
    while (start < row.size()) {
        size_t gap = row.find("  ", start);
        if (gap == std::string::npos) gap = row.size();
        columns.push_back(row.substr(start, gap - start));
        start = row.find_first_not_of(' ', gap);
        if (start == std::string::npos) break;
    }
    return columns;
}

// The rows of the manual's preformatted table whose heading line starts with
// `heading`: columns are set apart by two or more spaces.
Table manual_table(const std::string& heading) {
    Table rows;
    bool in_table = false;
    for (const std::string& line : lines_of(manual_text())) {
        if (!in_table) {
            in_table = trim(line).rfind(heading, 0) == 0;
            continue;
        }
        if (line.rfind(".fi", 0) == 0) break;
        const std::string row = trim(line);
        rows.push_back(split_at_gaps(row));
    }
    return rows;
}

// The rows of the README's Markdown table whose heading row starts with
// `heading`, without the separator row.
Table readme_table(const std::string& heading) {
    Table rows;
    bool in_table = false;
    for (const std::string& line : lines_of(read_text(TAVOL_SOURCE_DIR "/README.md"))) {
        if (!in_table) {
            in_table = line.rfind(heading, 0) == 0;
            continue;
        }
        if (line.rfind("|---", 0) == 0) continue;
        if (line.rfind("|", 0) != 0) break;
        std::vector<std::string> cells;
        std::istringstream in(line.substr(1));
        for (std::string cell; std::getline(in, cell, '|');) cells.push_back(trim(cell));
        rows.push_back(cells);
    }
    return rows;
}

const char* const kPredictionNames[] = {"verbatim", "fixed", "LPC"};
const char* const kOrderMethodNames[] = {"maximum", "estimate",    "2-level",   "4-level",
                                         "8-level", "full search", "log search"};
const char* const kStereoNames[] = {"independent", "mid-side"};

// Every level that has a preset, with its parameters.
std::vector<EncoderParams> presets() {
    std::vector<EncoderParams> found;
    for (int32_t level = 0; level <= 1000; level++) {
        EncoderParams p{};
        p.compression_level = level;
        if (apply_preset(&p) == 0) found.push_back(p);
    }
    return found;
}

std::string pair(int32_t min, int32_t max) {
    return std::to_string(min) + "," + std::to_string(max);
}

// level, block, prediction, orders, order method, partition orders, stereo
std::vector<std::string> preset_row(const EncoderParams& p) {
    return {
        std::to_string(p.compression_level), std::to_string(p.block_time_ms) + " ms",
        kPredictionNames[p.prediction_type], pair(p.min_prediction_order, p.max_prediction_order),
        kOrderMethodNames[p.order_method],   pair(p.min_partition_order, p.max_partition_order),
        kStereoNames[p.stereo_method]};
}

// level, windows, precision, mid-side choice: the searches of the levels
// above 12, for the levels that use any of them.
bool uses_searches(const EncoderParams& p) {
    return p.window_set != 0 || p.max_precision != 0 || p.exact_stereo != 0;
}

std::vector<std::string> search_row(const EncoderParams& p) {
    const std::string precision = p.max_precision == 0   ? "block size"
                                  : p.min_precision == 0 ? std::to_string(p.max_precision)
                                                         : pair(p.min_precision, p.max_precision);
    return {std::to_string(p.compression_level), std::to_string(1 + window_count(p.window_set)),
            precision, p.exact_stereo != 0 ? "coded size" : "estimate"};
}

std::vector<EncoderParams> searching_presets() {
    std::vector<EncoderParams> found;
    for (const EncoderParams& p : presets())
        if (uses_searches(p)) found.push_back(p);
    return found;
}

TEST(Manual, SearchTableIsThePresets) {
    const std::vector<EncoderParams> levels = searching_presets();
    ASSERT_FALSE(levels.empty());
    const Table rows = manual_table("level  windows");
    ASSERT_EQ(rows.size(), levels.size());
    for (size_t i = 0; i < levels.size(); i++)
        EXPECT_EQ(rows[i], search_row(levels[i])) << "level " << levels[i].compression_level;
}

TEST(Readme, SearchTableIsThePresets) {
    const std::vector<EncoderParams> levels = searching_presets();
    const Table rows = readme_table("| level | windows |");
    ASSERT_EQ(rows.size(), levels.size());
    for (size_t i = 0; i < levels.size(); i++)
        EXPECT_EQ(rows[i], search_row(levels[i])) << "level " << levels[i].compression_level;
}

// The variable block size method the manual gives a level, in a sentence
// of its own ("Level 99 also uses variable block size method 2") or of a
// range ("Levels 13 to 16 also use variable block size method 1"); 0 when
// none names it.
int32_t variable_block_size_told(const std::string& text, int32_t level) {
    int32_t told = 0;
    const std::string one =
        "Level " + std::to_string(level) + " also uses variable block size method ";
    if (const size_t at = text.find(one); at != std::string::npos)
        told = text[at + one.size()] - '0';
    const std::string range = "Levels ";
    const std::string verb = " also use variable block size method ";
    for (size_t at = text.find(range); at != std::string::npos; at = text.find(range, at + 1)) {
        int first = 0, last = 0;
        char method = 0;
        const std::string rest = text.substr(at + range.size(), 64);
        if (std::sscanf(rest.c_str(), "%d to %d", &first, &last) != 2) continue;
        const size_t said = rest.find(verb);
        if (said == std::string::npos) continue;
        method = rest[said + verb.size()];
        if (level >= first && level <= last) told = method - '0';
    }
    return told;
}

TEST(Manual, PresetTableIsThePresets) {
    const std::vector<EncoderParams> levels = presets();
    const Table rows = manual_table("level  block");
    ASSERT_EQ(rows.size(), levels.size());
    const std::string text = manual_text();
    for (size_t i = 0; i < levels.size(); i++) {
        const EncoderParams& p = levels[i];
        EXPECT_EQ(rows[i], preset_row(p)) << "level " << p.compression_level;
        // The padding is told once for every level, the variable block size
        // in a sentence of its own.
        EXPECT_EQ(p.padding_size, 4096);
        EXPECT_EQ(p.block_size, 0);
        EXPECT_EQ(variable_block_size_told(text, p.compression_level), p.variable_block_size)
            << "level " << p.compression_level;
    }
    EXPECT_NE(text.find("Every level reserves 4096 bytes of padding"), std::string::npos);
}

TEST(Manual, BlockSizesFollowTheLevelsDurations) {
    const Table rows = manual_table("sample rate");
    ASSERT_GE(rows.size(), 4u);
    // The columns are the durations of levels 0, 5 and 99.
    int32_t durations[3] = {};
    for (const EncoderParams& p : presets()) {
        if (p.compression_level == 0) durations[0] = p.block_time_ms;
        if (p.compression_level == 5) durations[1] = p.block_time_ms;
        if (p.compression_level == 99) durations[2] = p.block_time_ms;
    }
    const Table heading = manual_table("levels 0-2");
    ASSERT_FALSE(heading.empty());
    for (int c = 0; c < 3; c++) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "(%d ms)", durations[c]);
        EXPECT_EQ(heading[0][c + 1], duration);
    }
    for (const std::vector<std::string>& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        const int32_t rate = std::stoi(row[0]);
        EXPECT_EQ(row[0], std::to_string(rate) + " Hz");
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(std::stoi(row[c + 1]), block_size_for_time(rate, durations[c]))
                << rate << " Hz, " << durations[c] << " ms";
    }
}

TEST(Manual, ExplainsTheProgramsMessages) {
    const std::string demo = TAVOL_SOURCE_DIR "/demo/demo.wav";
    struct Command {
        std::vector<std::string> args;
        test::RunSetup setup;
    };
    const Command commands[] = {
        {{"-q", "-o", "none.flac"}, {}},
        {{"-q", "a.wav", "b.wav", "-o", "c.flac"}, {}},
        {{"-q", "x.flac"}, {}},
        {{"-q", "missing.wav"}, {.env = {"TAVOL_THREADS=0"}}},
        {{"-q", "missing.wav"}, {.env = {"TAVOL_KERNELS=sse9"}}},
        {{"-q", "-j", "0", "missing.wav"}, {}},
        {{"-q", "-r", "9", demo, "-o", "/dev/null"}, {}},
        {{"-q", "-i", "a.png", "-i", "b.png", "a.wav"}, {}},
    };
    const std::string text = manual_text();
    for (const Command& command : commands) {
        // The first line the program writes to standard error.
        const std::string err = test::run_tavol(command.args, command.setup).err;
        const std::string message = err.substr(0, err.find('\n'));
        std::string shown = "tavol";
        for (const std::string& arg : command.args) shown += " " + arg;
        ASSERT_FALSE(message.empty()) << shown;
        EXPECT_NE(text.find("\n.B " + message + "\n"), std::string::npos)
            << "the manual page explains no \"" << message << "\" (" << shown << ")";
    }
}

TEST(Readme, PresetTableIsThePresets) {
    const std::vector<EncoderParams> levels = presets();
    const Table rows = readme_table("| level | block |");
    ASSERT_EQ(rows.size(), levels.size());
    for (size_t i = 0; i < levels.size(); i++) {
        const EncoderParams& p = levels[i];
        std::vector<std::string> expected = preset_row(p);
        expected.push_back(
            p.variable_block_size == 0 ? "no" : "method " + std::to_string(p.variable_block_size));
        EXPECT_EQ(rows[i], expected) << "level " << p.compression_level;
    }
}

TEST(Readme, OptionListIsTheHelpText) {
    const std::string readme = read_text(TAVOL_SOURCE_DIR "/README.md");
    const std::string intro = "The options, as `tavol -h` lists them:\n\n```\n";
    const size_t start = readme.find(intro);
    ASSERT_NE(start, std::string::npos);
    const size_t body = start + intro.size();
    const std::string listed = readme.substr(body, readme.find("```\n", body) - body);

    const test::TavolRun help = test::run_tavol({"-h"});
    ASSERT_EQ(help.status, 0);
    // The help text ends with an empty line, which the code block leaves out.
    EXPECT_EQ(listed + "\n", help.out);
}

}  // namespace
}  // namespace tavol
