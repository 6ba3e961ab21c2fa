// Test support: standard output and standard error captured at the
// descriptor level while an in-process run prints to them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace tavol::test {

// Sends standard output and standard error, at the descriptor level, to
// temporary files while it lives, so that the C streams' bytes can be read
// back exactly. The captured stdout is never a terminal.
class CapturedOutput {
  public:
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(fileno(out_), 1);
        dup2(fileno(err_), 2);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    ~CapturedOutput() {
        restore();
        std::fclose(out_);
        std::fclose(err_);
    }

    // Restores both streams and returns what was written to them.
    std::pair<std::string, std::string> finish() {
        restore();
        return {read_all(out_), read_all(err_)};
    }

  private:
    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    static std::string read_all(std::FILE* f) {
        std::string text;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }

    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace tavol::test
