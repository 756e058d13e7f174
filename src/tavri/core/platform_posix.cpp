// The system interface on Linux and macOS (see platform.h).
#if !defined(_WIN32)

#include "tavri/core/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <crt_externs.h>
#include <xlocale.h>
#include <sys/param.h>
#include <sys/mount.h>
#endif

#include <fmt/format.h>

// POSIX leaves the declaration of the environment array to the program; environment_variables
// reads it on Linux, and run_for_output passes it to posix_spawn so children inherit it.
extern char** environ;

namespace tavri::platform {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// handle_ holds a descriptor widened from int, so the narrowing gives it back unchanged.
int fd_of(std::intptr_t h) { return static_cast<int>(h); }

// Runs a system call again while a signal interrupts it.
template <class F>
auto retry(F f) {
    // Any other failure is returned as it is, with errno still set for last_error.
    decltype(f()) rc;
    do rc = f();
    while (rc < 0 && errno == EINTR);
    return rc;
}

// The device and inode pair lets callers tell whether two opens name the same file; of the mode,
// only the regular-file test is kept.
FileInfo info_of(const struct stat& st) {
    FileInfo i;
    i.id = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    i.size = static_cast<std::uint64_t>(st.st_size);
    i.regular = S_ISREG(st.st_mode);
    return i;
}

// fsync that reaches the medium: on macOS fsync leaves the data in the
// drive's cache, F_FULLFSYNC flushes it (falling back where unsupported).
int full_sync(int fd) {
#if defined(__APPLE__)
    // Returns 0, or -1 with errno from the last call tried, as the callers expect.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return retry([&] { return ::fsync(fd); });
}

}  // namespace

// ---- text and paths

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }
// On POSIX the native narrow form is the path's bytes unchanged, so UTF-8 passes through as it is.
std::string path_to_utf8(const fs::path& p) { return p.string(); }

std::string describe(const std::error_code& ec) {
    std::string m = ec.message();
    // An empty message, as a category without texts may give, becomes e.g. "error 42".
    return m.empty() ? fmt::format("error {}", ec.value()) : m;
}

std::optional<std::string> environment_variable(const char* name) {
    const char* v = std::getenv(name);
    // "VAR=" is treated like an unset variable.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment_variables() {
#if defined(__APPLE__)
    char** entries = *_NSGetEnviron();  // (a loadable module sees no `environ` there)
#else
    char** entries = environ;
#endif
    std::vector<std::pair<std::string, std::string>> out;
    for (; entries != nullptr && *entries != nullptr; ++entries) {
        const std::string_view entry(*entries);
        const auto eq = entry.find('=');
        // Entries without '=' or with an empty name are skipped; the split is at the first '=', so
        // "A=b=c" gives ("A", "b=c").
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

double strtod_c_locale(const char* text, char** end) {
    // The C locale object is made once, on the first call, and kept for the process's life;
    // strtod_l with it ignores whatever setlocale chose.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(text, end, c_locale);
}

// ---- folders

std::optional<fs::path> shell_profile_folder() { return std::nullopt; }

// ---- randomness

void random_bytes(void* out, std::size_t n) {
    auto* buf = static_cast<unsigned char*>(out);
#if defined(__APPLE__)
    ::arc4random_buf(buf, n);  // the kernel's generator; cannot fail
#else
    std::size_t got = 0;
    while (got < n) {
        // A call may fill fewer bytes than asked, so the loop continues at buf + got; flags 0
        // waits until the kernel's pool is ready.
        const ssize_t r = ::getrandom(buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;  // no getrandom (old kernel, seccomp): try the device
    }
    if (got == n) return;
    // The device supplies only the bytes getrandom did not; a short fread leaves got below n and
    // leads to the exception.
    if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
        got += std::fread(buf + got, 1, n - got, f);
        std::fclose(f);
    }
    if (got != n) throw std::runtime_error("no cryptographic random source available");
#endif
}

// ---- processes

long process_id() { return static_cast<long>(::getpid()); }

bool process_may_be_running(long pid) {
    // kill with 0 or a negative id addresses process groups, so such ids are not probed and count
    // as possibly running.
    if (pid <= 0) return true;
    // An id beyond pid_t cannot name a process. Below, an error other than ESRCH (EPERM, for one)
    // still counts as running.
    if (pid > static_cast<long>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 only asks whether the process exists.
    return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// On Linux the nice value is set to 10 outright, not raised by 10, so repeated calls leave it at
// 10. Elsewhere the priority drops by 5 within the thread's policy.
void lower_thread_priority() {
#if defined(__linux__)
    // Linux gives each thread its own nice value.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
#else
    sched_param sp{};
    int policy = 0;
    if (::pthread_getschedparam(::pthread_self(), &policy, &sp) == 0) {
        // E.g. 31 becomes 26; never below the policy's minimum.
        sp.sched_priority = std::max(sched_get_priority_min(policy), sp.sched_priority - 5);
        (void)::pthread_setschedparam(::pthread_self(), policy, &sp);
    }
#endif
}

std::string user_name() {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A failed lookup, no entry or an entry larger than the 4096-byte buffer falls back to $USER.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return found->pw_name;
    return environment_variable("USER").value_or("");
}

std::string host_name() {
    char host[256] = {};
    // gethostname need not terminate a truncated name; the zeroed buffer and the one byte held
    // back guarantee it.
    if (::gethostname(host, sizeof host - 1) == 0) return host;
    return "";
}

std::size_t open_file_limit() {
    struct rlimit rl {};
    // 0 also when the limit cannot be read.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(rl.rlim_cur);
}

std::optional<std::size_t> raise_open_file_limit(std::size_t cap, std::string* why) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        if (why) *why = fmt::format("getrlimit: {}", std::strerror(errno));
        return std::nullopt;
    }
    // The target is the hard limit capped at `cap`, e.g. hard 1048576 with cap 65536 gives 65536,
    // hard 4096 gives 4096.
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY || want > cap) want = static_cast<rlim_t>(cap);
#if defined(__APPLE__)
    want = std::min<rlim_t>(want, OPEN_MAX);  // macOS refuses more than OPEN_MAX
#endif
    // The soft limit is only raised, never lowered, and an unlimited one is left alone; the answer
    // is re-read, so it is what the system now applies.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        const rlim_t was = rl.rlim_cur;
        rl.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            if (why)
                *why = fmt::format("cannot raise the descriptor limit from {} to {}: {}", static_cast<std::uint64_t>(was),
                                   static_cast<std::uint64_t>(want), std::strerror(errno));
            return std::nullopt;
        }
    }
    return open_file_limit();
}

namespace {

// access checks with the real user and group ids.
bool is_runnable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name, std::string_view search_path, std::string_view) {
    // A name with a '/' is only checked, never searched.
    if (name.find('/') != std::string::npos) {
        if (is_runnable(name)) return fs::path(name);
        return std::nullopt;
    }
    std::string_view dirs = search_path;
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty element means the working folder, e.g. "/bin::/usr/bin" tries /bin, .,
        // /usr/bin; an empty search_path tries only ".".
        const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        if (is_runnable(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

std::optional<std::string> run_for_output(const fs::path& program, const std::vector<std::string>& args,
                                          int timeout_ms, std::size_t max_output, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return fail(fmt::format("could not make a pipe: {}", std::strerror(errno)));
    // Close-on-exec keeps the pipe out of this and any other spawned program; the child's dup2
    // copy on fd 1 stays open. Without it a stray write end would keep the read from ever seeing
    // end of file.
    for (int fd : pipe_fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The server blocks its stop signals; the child gets them back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    // A group of its own, so a program that hangs goes with whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags posix_spawn ignores the mask, default-signal and group settings.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const std::string prog = program.string();
    // argv[0] is the program path, then `args`; `owned` keeps the strings alive while argv points
    // into them.
    std::vector<std::string> owned{prog};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc). The
    // parent then closes its write end, so reads end once the child side closes stdout.
    const int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return fail(fmt::format("could not be started: {}", std::strerror(rc)));
    }

    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left_ms = [&] {
        // Clamped at 0 because a negative poll timeout would wait forever.
        return std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count());
    };
    std::string out;
    bool timed_out = false;
    while (true) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left_ms()));
        if (ready < 0 && errno == EINTR) continue;
        // 0 means the deadline passed; another poll error ends reading without counting as a
        // timeout.
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of file: every holder of the write end closed it.
        if (n <= 0) break;
        // Bytes past max_output are read and discarded so the child never blocks on a full pipe;
        // e.g. max 1000 keeps 512 then 488.
        if (out.size() < max_output) out.append(buf, std::min(static_cast<std::size_t>(n), max_output - out.size()));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // After end of file the child may still run; it is polled every 10 ms until it exits or the
    // deadline passes.
    while (!timed_out) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return fail("its exit could not be read");
        if (left_ms() == 0) {
            timed_out = true;
            break;
        }
        ::usleep(10'000);
    }
    // The child leads its own group, whose id is its pid, so signalling -pid kills everything it
    // started; waiting then reaps it.
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Whole seconds, e.g. 2500 ms reads "2 s".
        return fail(fmt::format("gave no answer within {} s", timeout_ms / 1000));
    }
    // Only a normal exit with status 0 yields the output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(WIFEXITED(status) ? fmt::format("exited with status {}", WEXITSTATUS(status))
                                      : fmt::format("ended on signal {}", WTERMSIG(status)));
    return out;
}

// ---- files

std::FILE* open_c_file(const fs::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }

std::optional<FileInfo> file_info(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return info_of(st);
}

File File::open(const fs::path& p, Open how, std::error_code& ec) {
    // O_NOFOLLOW applies to every mode; 0600 matters only when O_CREAT creates the file.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (how) {
        // O_NONBLOCK stays set on the descriptor for later reads as well.
        case Open::ReadNoFollow: flags |= O_RDONLY | O_NONBLOCK; break;
        case Open::AppendPrivate: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case Open::ReadWritePrivate: flags |= O_RDWR | O_CREAT; break;
    }
    const int fd = retry([&] { return ::open(p.c_str(), flags, 0600); });
    File f;
    // Failure returns a closed File with `ec` set; success clears `ec`.
    if (fd < 0) {
        ec = last_error();
        return f;
    }
    ec.clear();
    f.handle_ = fd;
    return f;
}

void File::close() {
    // Resetting the handle makes a second close, and the destructor after it, do nothing.
    if (handle_ != kNone) ::close(fd_of(handle_));
    handle_ = kNone;
}

std::optional<FileInfo> File::info() const {
    struct stat st {};
    if (!is_open() || ::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
    return info_of(st);
}

std::optional<fs::path> File::current_path() const {
    if (!is_open()) return std::nullopt;
#if defined(__APPLE__)
    char buf[MAXPATHLEN];
    if (::fcntl(fd_of(handle_), F_GETPATH, buf) != 0) return std::nullopt;
    return fs::path(buf);
#else
    std::error_code ec;
    // The link target is where the descriptor now points, following renames.
    fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd_of(handle_)), ec);
    if (ec) return std::nullopt;
    return p;
#endif
}

std::optional<std::string> File::read_at(std::uint64_t offset, std::uint64_t n) const {
    if (!is_open()) return std::nullopt;
    // pread continues at offset + got until n bytes or end of file, then the buffer shrinks, e.g.
    // 100 asked with 60 left gives 60; an error discards what was read.
    std::string buf(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t r =
            ::pread(fd_of(handle_), buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    buf.resize(got);
    return buf;
}

namespace {
// Continues after partial writes until every byte is written or an error other than EINTR occurs.
std::error_code write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}
}  // namespace

std::error_code File::write_all(std::string_view head, std::string_view tail) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    // iovec takes non-const pointers; writev only reads from them.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(tail.data()), tail.size()}};
    ssize_t n;
    do {
        n = ::writev(fd_of(handle_), parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    const auto done = static_cast<std::size_t>(n);
    // After a partial writev the rest is written separately, e.g. head 10 and tail 20 with 15
    // written continues at tail offset 5; with 4 written, head from 4 then all of tail.
    if (done >= head.size()) return write_fd(fd_of(handle_), tail.substr(done - head.size()));
    if (auto ec = write_fd(fd_of(handle_), head.substr(done))) return ec;
    return write_fd(fd_of(handle_), tail);
}

std::error_code File::rewrite(std::string_view bytes) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    // The bytes must go in one call; a short count becomes io_error.
    const ssize_t n = ::pwrite(fd_of(handle_), bytes.data(), bytes.size(), 0);
    if (n != static_cast<ssize_t>(bytes.size())) return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    // Cutting after the write trims longer old content, e.g. 100 bytes rewritten with 40 leaves
    // 40.
    if (::ftruncate(fd_of(handle_), static_cast<off_t>(bytes.size())) != 0) return last_error();
    return {};
}

std::error_code File::sync_data() {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
#if defined(__APPLE__)
    if (full_sync(fd_of(handle_)) != 0) return last_error();
#else
    // fdatasync skips metadata not needed to read the data back.
    if (retry([&] { return ::fdatasync(fd_of(handle_)); }) != 0) return last_error();
#endif
    return {};
}

namespace {
#if defined(__linux__)
// A whole-file write lock on the open file description (not the process),
// so a second open in this process conflicts as another process would.
struct flock whole_file(short type) {
    // Start 0 with length 0 covers the file from its start to any future end.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}
#endif
}  // namespace

std::optional<bool> File::try_lock(std::error_code& ec) {
    ec.clear();
    if (!is_open()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
#if defined(__linux__)
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(fd_of(handle_), F_OFD_SETLK, &fl) == 0) return true;
    // A conflicting holder gives EAGAIN or EACCES; an interrupted attempt also reports the lock as
    // not taken.
    if (errno == EAGAIN || errno == EACCES || errno == EINTR) return false;
#else
    // flock locks belong to the open file description as well.
    if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
#endif
    ec = last_error();
    return std::nullopt;
}

bool lock_held_elsewhere(const fs::path& p) {
    // A file that cannot be opened, absent for one, counts as unlocked.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
#if defined(__linux__)
    // Asks who would conflict with a write lock; takes nothing.
    struct flock fl = whole_file(F_WRLCK);
    // With no conflict, F_OFD_GETLK sets l_type to F_UNLCK.
    held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
#else
    // A shared lock is refused while someone holds the exclusive one; a
    // shared lock taken is given back at once.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) (void)::flock(fd, LOCK_UN);
    else held = errno == EWOULDBLOCK;
#endif
    ::close(fd);
    return held;
}

// ---- durable replacement

ReplaceTarget inspect_target(const fs::path& target) {
    ReplaceTarget t;
    struct stat st {};
    // lstat does not follow a link, so a link is reported as existing but neither regular nor a
    // directory; an absent target keeps the defaults, writable included.
    if (::lstat(target.c_str(), &st) != 0) return t;
    t.exists = true;
    t.regular = S_ISREG(st.st_mode);
    t.directory = S_ISDIR(st.st_mode);
    // 07777 keeps the set-id and sticky bits along with the permissions.
    t.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    t.owner = static_cast<std::int64_t>(st.st_uid);
    t.group = static_cast<std::int64_t>(st.st_gid);
    // A file nobody may write was made read-only on purpose (even root,
    // who could write it, leaves it alone).
    if (t.regular)
        t.writable = (st.st_mode & 0222) != 0 && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
    return t;
}

std::error_code write_new_file(const fs::path& temp, std::string_view content, const ReplaceTarget& before,
                               NewFileAccess access, const char** step) {
    const bool keep_mode = access == NewFileAccess::AsBefore;
    *step = "cannot create temporary file";
    // Private until its mode is set: a new shared file gets the umask's mode.
    const int fd = retry([&] {
        // 0666 only for AsBefore without an earlier regular file, so the umask decides; everything
        // else starts at 0600.
        return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      keep_mode && !before.regular ? 0666 : 0600);
    });
    if (fd < 0) return last_error();
    // errno is read first, since close and unlink may change it; the temporary file is removed and
    // the failing step recorded.
    auto fail = [&](const char* what) {
        const std::error_code ec = last_error();
        ::close(fd);
        ::unlink(temp.c_str());
        *step = what;
        return ec;
    };
    if (before.regular) {
        // Owner first: changing it may clear set-id bits that fchmod restores.
        // Only root (or a member of the group) may do this; otherwise the new
        // file is ours, which it was most likely before as well.
        struct stat mine {};
        // fchown runs only when owner or group differ, and its failure is ignored.
        if (::fstat(fd, &mine) == 0 && (static_cast<std::int64_t>(mine.st_uid) != before.owner ||
                                        static_cast<std::int64_t>(mine.st_gid) != before.group))
            (void)::fchown(fd, static_cast<uid_t>(before.owner), static_cast<gid_t>(before.group));
    }
    if (keep_mode && before.regular) {
        if (::fchmod(fd, static_cast<mode_t>(before.mode)) != 0) return fail("cannot set the mode of");
    } else if (!keep_mode) {
        // Exactly 0600, even under a umask that takes the owner's bits away.
        if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of");
    }
    if (auto ec = write_fd(fd, content)) {
        // write_fd's error goes back into errno so fail reports it.
        errno = ec.value();
        return fail("cannot write");
    }
    // close can report a delayed write error, so it counts as a failed write and the file is
    // removed.
    if (::close(fd) != 0) {
        const std::error_code ec = last_error();
        ::unlink(temp.c_str());
        *step = "cannot write";
        return ec;
    }
    return {};
}

std::error_code flush_file(const fs::path& p) {
    // Read-only access is enough to flush.
    const int fd = retry([&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return last_error();
    const int rc = full_sync(fd);
    const std::error_code ec = rc != 0 ? last_error() : std::error_code();
    ::close(fd);
    return ec;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
    // rename replaces `to` in one step, provided both are on one file system.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) return last_error();
    return {};
}

std::error_code sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const int rc = full_sync(fd);
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (rc != 0 && err != EINVAL && err != ENOTSUP && err != ENOTTY) return {err, std::generic_category()};
    return {};
}

std::error_code sync_file_system(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
#if defined(__linux__)
    // syncfs flushes the whole file system holding the folder.
    const int rc = ::syncfs(fd);
#else
    // No syncfs: a full flush of the volume through the folder.
    const int rc = full_sync(fd) != 0 && errno != ENOTSUP && errno != ENOTTY && errno != EINVAL ? -1 : 0;
#endif
    // Elsewhere rc is -1 only for an error outside the tolerated ones, and errno still holds it
    // here.
    const std::error_code ec = rc != 0 ? last_error() : std::error_code();
    ::close(fd);
    return ec;
}

std::error_code make_private_directory(const fs::path& dir) {
    // An existing folder counts as success whatever its mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    return {};
}

bool restrict_to_owner(const fs::path& p, bool directory) {
    // O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from hanging the open, O_DIRECTORY
    // insists on a folder.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    const mode_t keep = directory ? 0700 : 0600;
    struct stat st {};
    bool changed = false;
    // Changes only an object of the expected type owned by the effective user with a bit outside
    // `keep`, e.g. file 0644 becomes 0600, folder 0755 becomes 0700; set-id bits go too, and 0600
    // returns false.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
        (st.st_mode & 07777 & ~keep) != 0)
        changed = ::fchmod(fd, st.st_mode & keep) == 0;
    ::close(fd);
    return changed;
}

// ---- stop requests

namespace {
// SIGPIPE is not in the set: it is neither waited for nor blocked here.
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}
}  // namespace

struct StopRequests::State {
    // `old` is the creating thread's mask, restored on destruction.
    sigset_t set{}, old{};
    // Tells the waiter to end instead of calling back.
    std::atomic<bool> done{false};
    std::thread waiter;
};

// Blocks the stop signals in the calling thread (and so in every thread it
// starts) and waits for them on a thread of its own. On destruction, stop
// signals that arrived meanwhile are consumed and the old mask restored, so
// none is delivered late.
StopRequests::StopRequests(Callback on_stop, void* context) : state_(new State) {
    state_->set = stop_set();
    // The mask covers this thread and threads it starts afterwards, the waiter included, which
    // sigwait needs.
    pthread_sigmask(SIG_BLOCK, &state_->set, &state_->old);
    State* s = state_;
    s->waiter = std::thread([s, on_stop, context] {
        while (true) {
            int sig = 0;
            if (sigwait(&s->set, &sig) != 0) continue;
            // Checked after every wake, so the destructor's own SIGHUP never reaches the callback.
            if (s->done) return;
            on_stop(context, sig == SIGHUP ? StopKind::Closing : StopKind::Interrupt);
        }
    });
}

StopRequests::~StopRequests() {
    // Set before the wake-up signal, so the waiter sees it when sigwait returns.
    state_->done = true;
    // Wakes the waiter (the signal is blocked, so it only ends its wait).
    pthread_kill(state_->waiter.native_handle(), SIGHUP);
    state_->waiter.join();
    auto any_of_ours = [](const sigset_t& pending) {
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            if (sigismember(&pending, s) == 1) return true;
        return false;
    };
    sigset_t pending;
    // Stop signals still pending would be delivered with their default action once unblocked,
    // ending the process, so they are consumed first.
    while (sigpending(&pending) == 0 && any_of_ours(pending)) {
        int sig = 0;
        sigwait(&state_->set, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &state_->old, nullptr);
    delete state_;
}

// Nothing waits for it on POSIX.
void StopRequests::finished() {}

static_assert(sizeof(sigset_t) <= 128, "BlockStopSignals keeps the old mask in 128 bytes");

BlockStopSignals::BlockStopSignals() {
    const sigset_t stops = stop_set();
    // The old mask is restored only when blocking succeeded, since only then was it saved.
    restore_ = pthread_sigmask(SIG_BLOCK, &stops, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

BlockStopSignals::~BlockStopSignals() {
    if (restore_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

}  // namespace tavri::platform

#endif  // !_WIN32
