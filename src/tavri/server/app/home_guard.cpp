#include "tavri/server/app/home_guard.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

constexpr int kLockAttempts = 3;  // another process only looking holds nothing; these cover a start race

// A whole-file write lock on the open file description.
struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

RunningServer read_description(int fd) {
    RunningServer who;
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return who;
    const Json v = Json::parse(std::string(buf, static_cast<std::size_t>(n)), nullptr, false);
    if (auto pid = json_u64(v, "pid"); pid && *pid < (1ull << 31)) who.pid = static_cast<long>(*pid);
    if (auto port = json_u64(v, "port"); port && *port >= 1 && *port <= 65535)
        who.port = static_cast<std::uint16_t>(*port);
    return who;
}

std::string describe_holder(const RunningServer& who) {
    std::string pid = who.pid > 0 ? fmt::format(", pid {}", who.pid) : std::string();
    if (who.port)
        return fmt::format("A Tavri server is already running for this home on port {} (http://127.0.0.1:{}{}); "
                           "stop it before starting another",
                           *who.port, *who.port, pid);
    return fmt::format("A Tavri server is already starting for this home (port not bound yet{}); "
                       "stop it before starting another",
                       pid);
}

bool owned_by_me(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Takes every permission outside `keep` away from what `path` names (never
// through a link), when it is ours and of the expected kind; never adds
// one (a folder made read-only stays read-only). True when the mode changed.
bool tighten(const fs::path& path, bool directory, mode_t keep) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    struct stat st {};
    bool changed = false;
    if (::fstat(fd, &st) == 0 && owned_by_me(st) && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
        (st.st_mode & 07777 & ~keep) != 0)
        changed = ::fchmod(fd, st.st_mode & keep) == 0;
    ::close(fd);
    return changed;
}

}  // namespace

// ---- the lock ----

HomeLock& HomeLock::operator=(HomeLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

HomeLock::~HomeLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<HomeLock, HomeLock::Refused> HomeLock::acquire(const fs::path& tavri_dir) {
    std::string why;
    if (!ensure_private_dir(tavri_dir, &why)) return make_err(Refused{false, why});
    const fs::path path = tavri_dir / kLockFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_err(Refused{false, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))});
    HomeLock lock(fd);
    for (int attempt = 0;; ++attempt) {
        struct flock fl = whole_file(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
        const int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR)
            return make_err(Refused{false, fmt::format("cannot lock {}: {}", path.string(), std::strerror(err))});
        if (attempt + 1 >= kLockAttempts) return make_err(Refused{true, describe_holder(read_description(fd))});
        ::usleep(50 * 1000);
    }
    (void)::fchmod(fd, 0600);
    lock.describe(std::nullopt);
    return lock;
}

void HomeLock::set_port(std::uint16_t port) { describe(port); }

void HomeLock::describe(std::optional<std::uint16_t> port) {
    if (fd_ < 0) return;
    Json v = {{"pid", static_cast<long>(::getpid())}};
    if (port) v["port"] = *port;
    const std::string text = v.dump() + "\n";
    // One short write over the old text, then the rest cut off: a reader
    // sees the old description or the new one.
    if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
}

std::optional<RunningServer> running_server(const fs::path& tavri_dir) {
    const int fd = ::open((tavri_dir / kLockFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct flock fl = whole_file(F_WRLCK);
    std::optional<RunningServer> out;
    // Asks who would conflict with a write lock; takes nothing.
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) out = read_description(fd);
    ::close(fd);
    return out;
}

Json running_server_json(const fs::path& tavri_dir) {
    auto who = running_server(tavri_dir);
    if (!who) return Json{{"running", false}, {"port", nullptr}, {"pid", nullptr}};
    return Json{{"running", true},
                {"port", who->port ? Json(*who->port) : Json(nullptr)},
                {"pid", who->pid > 0 ? Json(who->pid) : Json(nullptr)}};
}

// ---- private folders and files ----

bool ensure_private_dir(const fs::path& dir, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno));
            return false;
        }
    }
    tighten(dir, true, 0700);
    return true;
}

std::size_t make_private(const fs::path& dir) {
    std::size_t changed = tighten(dir, true, 0700) ? 1 : 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return changed;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && tighten(it->path(), false, 0600)) ++changed;
    }
    return changed;
}

std::optional<std::string> unwritable_reason(const fs::path& dir) {
    std::random_device rd;
    const fs::path probe = dir / fmt::format(".write-check.tavri-{}-{:08x}{:08x}.tmp", static_cast<long>(::getpid()),
                                             rd(), rd());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("cannot create a file in {}: {}", dir.string(), std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

// ---- what the health routes tell ----

void StorageHealth::set(const fs::path& folder, std::optional<std::string> problem) {
    std::lock_guard lock(mu_);
    folder_ = folder.string();
    problem_ = std::move(problem);
}

bool StorageHealth::writable() const {
    std::lock_guard lock(mu_);
    return !problem_.has_value();
}

void StorageHealth::after_save(std::size_t written, std::size_t failed) {
    fs::path folder;
    {
        std::lock_guard lock(mu_);
        if (failed > 0) {
            problem_ = fmt::format("the last save could not write {} of {} sessions to {}", failed, written + failed,
                                   folder_);
            return;
        }
        if (written > 0 || !problem_) {
            problem_.reset();
            return;
        }
        folder = folder_;
    }
    auto problem = unwritable_reason(folder);  // file system work: outside the lock
    std::lock_guard lock(mu_);
    problem_ = std::move(problem);
}

Json StorageHealth::json() const {
    std::lock_guard lock(mu_);
    return Json{{"folder", folder_},
                {"writable", !problem_.has_value()},
                {"problem", problem_ ? Json(*problem_) : Json(nullptr)}};
}

}  // namespace tavri::server
