#include "scheduler.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "driver.h"
#include "output_file.h"

namespace tavol {
namespace {

// Jobs under way at once, and how far past its turn a job may start: each
// job under way holds its encoder and buffers, each finished one its
// reports and an open temporary file. Room for eight finished jobs a thread
// keeps the workers going while the turn waits for a long job.
constexpr int kMaxJobsAtOnce = 32;
constexpr size_t kMaxAhead = 64;

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// The names and files of the jobs so far, inputs apart from outputs.
struct Seen {
    std::set<std::string> names;
    std::set<FileId> files;
    bool has(const std::string& name, const struct stat* st) const {
        return names.count(name) != 0 || (st && files.count({st->st_dev, st->st_ino}) != 0);
    }
    void add(const std::string& name, const struct stat* st) {
        names.insert(name);
        if (st) files.insert({st->st_dev, st->st_ino});
    }
};

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};

enum class JobState { kWaiting, kRunning, kDone };

struct Slot {
    JobState state = JobState::kWaiting;
    bool may_run_ahead = false;
    // Of a job that ran ahead: its result, its held reports and its
    // finished output.
    int status = 1;
    std::unique_ptr<char, FreeText> log;
    size_t log_size = 0;
    std::unique_ptr<OutputFile> output;
};

class SideBySide {
  public:
    SideBySide(CommandLineOptions* options, int threads)
        : options_(options),
          jobs_(static_cast<size_t>(options->job_count)),
          threads_(threads),
          workers_wanted_(std::min({threads, kMaxJobsAtOnce, options->job_count})),
          ahead_(std::min(kMaxAhead, static_cast<size_t>(8 * threads))),
          slots_(jobs_) {
        const std::vector<bool> ahead = jobs_that_may_run_ahead(*options);
        for (size_t i = 0; i < jobs_; i++) slots_[i].may_run_ahead = ahead[i];
    }
    SideBySide(const SideBySide&) = delete;
    SideBySide& operator=(const SideBySide&) = delete;
    ~SideBySide() { stop(); }

    int run();

  private:
    // A job's share of the threads: the run's threads over the jobs that
    // can be under way with it, so that the last jobs of a run get more.
    int threads_for(size_t job) const {
        const int left = static_cast<int>(jobs_ - job);
        return std::max(1, threads_ / std::min(workers_wanted_, left));
    }

    // The first job a worker may start, or jobs_; with the lock held.
    size_t next_ahead() const {
        if (paused_) return jobs_;
        const size_t end = std::min(jobs_, turn_ + ahead_);
        for (size_t j = turn_; j < end; j++)
            if (slots_[j].state == JobState::kWaiting && slots_[j].may_run_ahead) return j;
        return jobs_;
    }

    void worker() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            size_t job = jobs_;
            changed_.wait(lock, [&] { return stopping_ || (job = next_ahead()) < jobs_; });
            if (stopping_) return;
            Slot& slot = slots_[job];
            slot.state = JobState::kRunning;
            running_ahead_++;
            lock.unlock();
            run_ahead(job, &slot);
            lock.lock();
            slot.state = JobState::kDone;
            running_ahead_--;
            changed_.notify_all();
        }
    }

    // Encodes `job` ahead of its turn into a temporary file, its reports
    // held in memory. Only this worker touches `slot` until it is done.
    void run_ahead(size_t job, Slot* slot) {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* log = open_memstream(&text, &size);
        JobControl control;
        control.threads = threads_for(job);
        control.ahead = true;
        control.abandon = &abandon_;
        slot->status = 1;
        if (log) {
            control.log = log;
            // Memory that runs out ahead of the turn is met again in it,
            // where it is reported.
            try {
                slot->status = encode_job(&options_->jobs[job], options_, job == 0, &control);
            } catch (...) {
                slot->status = 1;
                control.finished.reset();
            }
            // Without its reports the job cannot be shown: it runs again.
            if (std::fclose(log) != 0) slot->status = 1;
        }
        slot->log.reset(text);
        slot->log_size = size;
        slot->output = std::move(control.finished);
    }

    // Encodes `job` in its turn on this thread, reporting as it goes.
    int run_in_turn(size_t job) {
        JobControl control;
        control.threads = threads_for(job);
        return encode_job(&options_->jobs[job], options_, job == 0, &control);
    }

    // Stops every job after `job` that is under way, and forgets those
    // that finished: their temporary files go. Workers start no new job
    // until resume().
    void abandon_after(size_t job) {
        std::unique_lock<std::mutex> lock(mutex_);
        paused_ = true;
        abandon_.store(true);
        changed_.wait(lock, [&] { return running_ahead_ == 0; });
        for (size_t j = job + 1; j < jobs_; j++) {
            Slot& slot = slots_[j];
            if (slot.state != JobState::kDone) continue;
            slot.output.reset();
            slot.log.reset();
            slot.state = JobState::kWaiting;
        }
        abandon_.store(false);
    }

    void resume() {
        const std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
        changed_.notify_all();
    }

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            abandon_.store(true);
            changed_.notify_all();
        }
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    CommandLineOptions* const options_;
    const size_t jobs_;
    const int threads_;
    const int workers_wanted_;
    const size_t ahead_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t turn_ = 0;
    int running_ahead_ = 0;
    bool paused_ = false;
    bool stopping_ = false;
    std::atomic<bool> abandon_{false};
};

int SideBySide::run() {
    for (int w = 0; w < workers_wanted_; w++) {
        try {
            workers_.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    for (size_t job = 0; job < jobs_; job++) {
        Slot& slot = slots_[job];
        bool in_turn = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            turn_ = job;
            changed_.notify_all();
            // Without a worker, every job runs in its turn.
            in_turn = slot.state == JobState::kWaiting && (!slot.may_run_ahead || workers_.empty());
            if (in_turn)
                slot.state = JobState::kRunning;
            else
                changed_.wait(lock, [&] { return slot.state == JobState::kDone; });
        }
        if (!in_turn) {
            const bool ok = slot.status == 0 && slot.output && output_commit(slot.output.get());
            slot.output.reset();
            if (ok) {
                if (slot.log_size != 0) std::fwrite(slot.log.get(), 1, slot.log_size, stderr);
                slot.log.reset();
                continue;
            }
            // Ahead of its turn the job may have met later jobs' files on
            // the disk, or a file that has changed since: it runs again.
            slot.log.reset();
        }
        // In its turn, alone, as one thread runs it: the later jobs' files
        // go first, so that it meets the disk one thread would, and what it
        // meets is the run's result.
        abandon_after(job);
        if (run_in_turn(job) != 0) return 1;
        resume();
    }
    return 0;
}

}  // namespace

std::vector<bool> jobs_that_may_run_ahead(const CommandLineOptions& options) {
    const size_t count = static_cast<size_t>(options.job_count);
    std::vector<bool> ahead(count, false);
    Seen inputs;
    Seen outputs;
    for (size_t j = 0; j < count; j++) {
        const FileJob& job = options.jobs[j];
        const std::string input = job.input_name;
        const std::string& output = job.output_name;
        struct stat in_st;
        struct stat out_st;
        const bool in_known = input != "-" && stat(input.c_str(), &in_st) == 0;
        const bool out_known = output != "-" && stat(output.c_str(), &out_st) == 0;
        const struct stat* in_file = in_known ? &in_st : nullptr;
        const struct stat* out_file = out_known ? &out_st : nullptr;
        const bool regular_input = in_known && S_ISREG(in_st.st_mode);
        const bool plain_output =
            output != "-" && (out_known ? S_ISREG(out_st.st_mode) : errno == ENOENT);
        ahead[j] = regular_input && plain_output && !outputs.has(input, in_file) &&
                   !inputs.has(output, out_file) && !outputs.has(output, out_file);
        inputs.add(input, in_file);
        outputs.add(output, out_file);
    }
    return ahead;
}

int run_side_by_side(CommandLineOptions* options, int threads) {
#if defined(__GLIBC__)
    // Every job allocates and frees its encoder's buffers. glibc hands
    // blocks of more than 128 KiB back to the kernel as they are freed, and
    // in a process of many threads each such unmapping stops every CPU that
    // runs one of them; kept in the heap, they serve the next job. At most
    // kMaxJobsAtOnce jobs hold them.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    SideBySide run(options, threads);
    return run.run();
}

}  // namespace tavol
