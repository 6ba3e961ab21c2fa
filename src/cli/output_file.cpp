#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace tavol {
namespace {

// The live temporary files, where a signal handler on any thread can find
// them: each entry is a name or null, and a removal under way is counted,
// so that a name is never freed under it.
constexpr int kLiveRoom = 256;
std::atomic<const char*> live_names[kLiveRoom];
std::atomic<int> removals_running{0};
static_assert(std::atomic<const char*>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Blocks the cleanup signals on this thread while a temporary file is
// made, renamed or removed together with its entry in the list, so that a
// signal never finds the one without the other.
struct SignalsHeld {
    sigset_t saved;
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kCleanupSignals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

int list_live(const char* name) {
    for (int i = 0; i < kLiveRoom; i++) {
        const char* empty = nullptr;
        if (live_names[i].compare_exchange_strong(empty, name)) return i;
    }
    // More outputs at once than the list holds: this one is not removed on
    // a signal, but is written as safely otherwise.
    return -1;
}

// Takes the temporary file off the list and frees its name, unless a
// removal may be reading it: the process is ending then anyway.
void unlist(OutputFile* out) {
    if (out->slot >= 0) live_names[out->slot].store(nullptr);
    out->slot = -1;
    if (removals_running.load() != 0)
        static_cast<void>(out->temporary.release());
    else
        out->temporary.reset();
}

void remove_temporary(OutputFile* out) {
    const SignalsHeld held;
    unlink(out->temporary.get());
    unlist(out);
}

uint64_t splitmix(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Six characters that no other run is likely to choose at the same time.
void unique_suffix(char* out) {
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^
                     (static_cast<uint64_t>(now.tv_sec) << 30) ^
                     (static_cast<uint64_t>(getpid()) << 40) ^ counter.fetch_add(1) * 0x2545F491u;
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t bits = splitmix(&state);
    for (int i = 0; i < 6; i++) {
        out[i] = kChars[bits % 62];
        bits /= 62;
    }
    out[6] = '\0';
}

// Follows the symbolic links from `name` to the file they lead to, which
// may not exist yet. False, with errno set, for a loop of links.
bool resolve_links(const char* name, std::string* target) {
    std::string path = name;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = std::move(path);
            return true;
        }
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n;
        while ((n = readlink(path.c_str(), link.data(), link.size())) >= 0 &&
               static_cast<size_t>(n) == link.size())
            link.resize(link.size() * 2);
        if (n < 0) return false;
        link.resize(static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        // A relative link is read from the directory that holds it.
        path =
            link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    errno = ELOOP;
    return false;
}

// Makes a new temporary file beside the target, with the permissions a
// plain create gives or, when it replaces `replaced`, the replaced file's.
// The descriptor, or -1 with errno set.
int create_temporary(OutputFile* out, const struct stat* replaced) {
    const size_t slash = out->target.rfind('/');
    const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    // A hidden name after the target's, short enough for any file system
    // that takes the target's name.
    const std::string prefix =
        out->target.substr(0, base_at) + "." + out->target.substr(base_at, 200) + ".tavol-";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        std::unique_ptr<char[]> name(new (std::nothrow) char[prefix.size() + 7]);
        if (!name) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(name.get(), prefix.data(), prefix.size());
        unique_suffix(name.get() + prefix.size());
        const SignalsHeld held;
        fd = open(name.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out->temporary = std::move(name);
            out->slot = list_live(out->temporary.get());
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) return -1;
    if (replaced) {
        mode_t mode = replaced->st_mode & 07777;
        if ((replaced->st_uid != geteuid() || replaced->st_gid != getegid()) &&
            fchown(fd, replaced->st_uid, replaced->st_gid) != 0)
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        // The file is the job's all the same; only its permissions differ.
        static_cast<void>(fchmod(fd, mode));
    }
    return fd;
}

void give_buffer(OutputFile* out) {
    // A frame's write is about a page; larger writes cost fewer system
    // calls. Without the buffer the stream keeps its own, smaller one.
    constexpr size_t kBufferBytes = 64 * 1024;
    out->buffer.reset(new (std::nothrow) char[kBufferBytes]);
    if (out->buffer && std::setvbuf(out->stream, out->buffer.get(), _IOFBF, kBufferBytes) != 0)
        out->buffer.reset();
}

// Closes the stream of a named output; false when buffered bytes could not
// be written or the close failed.
bool close_stream(OutputFile* out) {
    bool ok = !std::ferror(out->stream);
    ok = std::fclose(out->stream) == 0 && ok;
    out->stream = nullptr;
    out->buffer.reset();
    return ok;
}

bool flush_std(OutputFile* out) {
    const bool ok = std::fflush(out->stream) == 0 && !std::ferror(out->stream);
    out->stream = nullptr;
    return ok;
}

extern "C" void on_cleanup_signal(int sig) {
    remove_live_temporaries();
    // The handler was reset to the default action on entry and the signal
    // is not blocked in it: the process ends here, by this signal.
    raise(sig);
}

}  // namespace

OutputFile::~OutputFile() {
    output_abandon(this);
}

bool output_open(OutputFile* out, const char* name) {
    if (std::strcmp(name, "-") == 0) {
        out->stream = stdout;
        out->is_std = true;
        return true;
    }
    if (!resolve_links(name, &out->target)) return false;
    struct stat st;
    const bool exists = stat(out->target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    int fd = -1;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a FIFO takes the stream as it comes; a directory
        // fails here.
        fd = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        // A file that may not be written is not replaced either, as no
        // writer that opens it would.
        if (exists && access(out->target.c_str(), W_OK) != 0) return false;
        fd = create_temporary(out, exists ? &st : nullptr);
        if (fd < 0 && exists && (errno == EACCES || errno == EPERM)) {
            // A file that may be written in a directory that may not: the
            // file is written in place, as nothing else can replace it.
            fd = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
            out->in_place = fd >= 0;
        }
    }
    if (fd < 0) return false;
    out->stream = fdopen(fd, "wb");
    if (!out->stream) {
        const int saved = errno;
        close(fd);
        if (out->temporary) remove_temporary(out);
        out->in_place = false;
        errno = saved;
        return false;
    }
    give_buffer(out);
    return true;
}

bool output_begin(OutputFile* out) {
    if (!out->in_place) return true;
    struct stat st;
    // Emptying an empty file is not free either: ext4 then flushes the
    // whole file when it is closed.
    return fstat(fileno(out->stream), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
           ftruncate(fileno(out->stream), 0) == 0;
}

bool output_commit(OutputFile* out) {
    if (!out->stream) return false;
    if (out->is_std) return flush_std(out);
    bool ok = close_stream(out);
    if (!out->temporary) return ok;
    if (ok) {
        const SignalsHeld held;
        ok = rename(out->temporary.get(), out->target.c_str()) == 0;
        if (ok) unlist(out);
    }
    if (!ok) {
        const int saved = errno;
        remove_temporary(out);
        errno = saved;
    }
    return ok;
}

bool output_abandon(OutputFile* out) {
    if (!out->stream) return true;
    if (out->is_std) return flush_std(out);
    const bool ok = close_stream(out);
    if (!out->temporary) return ok;
    remove_temporary(out);
    return true;
}

void install_output_cleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int sig : kCleanupSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        // nohup, and a shell's background jobs, leave some of them ignored.
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_cleanup_signal;
        sigemptyset(&action.sa_mask);
        for (const int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
        sigdelset(&action.sa_mask, sig);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(sig, &action, nullptr);
    }
}

void remove_live_temporaries() {
    removals_running.fetch_add(1);
    for (std::atomic<const char*>& entry : live_names) {
        const char* name = entry.exchange(nullptr);
        if (name) unlink(name);
    }
    // A caller that goes on (a test, a job abandoned in a run that is not
    // ending) frees the names of later outputs again.
    removals_running.fetch_sub(1);
}

}  // namespace tavol
