/*
 * Starts the executable as a child process, directly or through a shell, and reports its output
 * and how it ended. Both entry points settle the arguments and environment, then hand over to one
 * function that forks, redirects, feeds stdin, waits and collects. Output goes to temporary files
 * rather than pipes, so the parent need not drain it while it writes stdin or waits. A separate
 * helper counts temporary files left beside a target path.
 */
#include "support/tavol_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/flac_oracle.h"
#include "support/wav_writer.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tavol::test {
namespace {

// The fault library beside a sanitised executable: the sanitiser must not
// insist on being the first library loaded.
std::vector<std::string> fault_environment(const std::string& faults) {
    // Options already set for the sanitiser are kept in front of the added one, joined by a colon.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {std::string("ASAN_OPTIONS=") +
                                        (asan && *asan ? std::string(asan) + ":" : "") +
                                        "verify_asan_link_order=0",
                                    "LD_PRELOAD=" TAVOL_FAULT_PRELOAD};
    size_t at = 0;
    // Splits the faults at spaces into NAME=value settings; empty pieces from repeated spaces are
    // skipped.
    while (at < faults.size()) {
        const size_t space = faults.find(' ', at);
        const size_t end = space == std::string::npos ? faults.size() : space;
        if (end > at) env.push_back(faults.substr(at, end - at));
        at = end + 1;
    }
    return env;
}

// The test's environment with `changes` made to it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.emplace_back(*e);
    // Changes apply in order, so a later one replaces an earlier one of the same name. A change
    // without '=' only removes the variable.
    for (const std::string& change : changes) {
        const size_t eq = change.find('=');
        const std::string name = change.substr(0, eq);
        // The '=' must follow the name directly, so that changing TAVOL does not also drop
        // TAVOL_KERNELS.
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
        if (eq != std::string::npos) env.push_back(change);
    }
    return env;
}

TavolRun run_process(std::vector<std::string> argv_storage,
                     const std::vector<std::string>& env_changes, const RunSetup& setup) {
    // The pointer arrays refer into these strings, which must not change until the exec. Building
    // them before the fork leaves the child only files to open and descriptors to move.
    std::vector<std::string> env_storage = environment_with(env_changes);
    std::vector<char*> argv, envp;
    for (std::string& s : argv_storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string out_path = temp_path(".stdout");
    const std::string err_path = temp_path(".stderr");
    int feed[2] = {-1, -1};
    TavolRun run;
    // When no pipe can be made, a default result is returned without starting anything.
    if (setup.stdin_bytes && pipe(feed) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = setup.stdin_bytes ? feed[0] : open(setup.stdin_path.c_str(), O_RDONLY);
        const int out = setup.stdout_fd >= 0
                            ? setup.stdout_fd
                            : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 127 reports that the child could not open its files or start the program; a shell uses
        // the same status for a command it cannot find.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        // A group of its own, which the deadline can end whole.
        if (setup.deadline_seconds > 0) setpgid(0, 0);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // If the child kept the write end, its own stdin would never reach end of file.
        if (feed[1] >= 0) close(feed[1]);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With the parent's read end closed, a write fails once the process stops reading, instead of
    // filling a pipe nobody empties.
    if (feed[0] >= 0) close(feed[0]);
    if (pid < 0) {
        if (feed[1] >= 0) close(feed[1]);
        return run;
    }
    if (feed[1] >= 0) {
        // The process may stop reading early: its end of the pipe going
        // away is no failure of the test's own.
        struct sigaction ignore {
        }, saved{};
        // Set after the fork on purpose of inheritance: an ignored signal stays ignored across
        // exec, and the child should start with the disposition the test had.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved);
        const std::string& bytes = *setup.stdin_bytes;
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(feed[1], bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Closing gives the child its end of file; it must come before the wait, or a child
        // reading to the end would never exit.
        close(feed[1]);
        sigaction(SIGPIPE, &saved, nullptr);
    }
    int status = 0;
    pid_t waited;
    if (setup.deadline_seconds > 0) {
        // The clock starts here, after stdin has been fed.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(setup.deadline_seconds);
        do {
            waited = waitpid(pid, &status, WNOHANG);
            if (waited == 0 && std::chrono::steady_clock::now() > deadline) {
                // The negative number signals the whole process group, so commands started by a
                // shell end with it. The blocking wait that follows reaps the child.
                kill(-pid, SIGKILL);
                run.timed_out = true;
                waited = waitpid(pid, &status, 0);
            } else if (waited == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } while (waited == 0 || (waited < 0 && errno == EINTR));
    } else {
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    if (waited == pid) {
        run.exited = WIFEXITED(status);
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        // Death by a signal is reported as a shell does, so SIGKILL gives 137; `exited` tells it
        // apart from a plain exit with that status.
        if (WIFSIGNALED(status)) run.status = 128 + WTERMSIG(status);
    }
    // When the caller supplied a descriptor for stdout, the output is the caller's to read and
    // `out` is left alone.
    if (setup.stdout_fd < 0) run.out = read_text(out_path);
    run.err = read_text(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}

}  // namespace

// The fault settings come after those of the setup and so win where both name the same variable.
TavolRun run_tavol(const std::vector<std::string>& args, const RunSetup& setup) {
    std::vector<std::string> argv = {TAVOL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = setup.env;
    if (!setup.faults.empty()) {
        const auto faults = fault_environment(setup.faults);
        env.insert(env.end(), faults.begin(), faults.end());
    }
    return run_process(std::move(argv), env, setup);
}

TavolRun run_tavol_shell(std::string command, const RunSetup& setup) {
    // The fault library goes to the executable alone, not to the shell or
    // the other commands of the line.
    std::string exe;
    if (!setup.faults.empty())
        for (const std::string& e : fault_environment(setup.faults)) {
            // Each setting becomes a shell assignment with a quoted value in front of the
            // executable, such as LD_PRELOAD='...'.
            const size_t eq = e.find('=');
            exe += e.substr(0, eq + 1) + "'" + e.substr(eq + 1) + "' ";
        }
    exe += "'" TAVOL_EXE "'";
    // Resumes after the inserted text, since that may contain TAVOL itself and would otherwise be
    // replaced again. Occurrences inside longer words are replaced too, so variables with such
    // names belong in the setup's environment.
    for (size_t at = 0; (at = command.find("TAVOL", at)) != std::string::npos; at += exe.size())
        command.replace(at, 5, exe);
    return run_process({"/bin/sh", "-c", command}, setup.env, setup);
}

// Matches a dot, the file name, ".tavol-" and six more characters: for out.flac, names of 22
// characters starting with ".out.flac.tavol-".
int leftover_temporaries(const std::string& path) {
    const std::filesystem::path target(path);
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".tavol-";
    std::error_code error;
    int count = 0;
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // With the error code, a directory that cannot be opened yields no entries and a count of 0
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            count++;
    }
    return count;
}

}  // namespace tavol::test
