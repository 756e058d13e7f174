#include "tavri/core/atomic_file.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavri {

namespace fs = std::filesystem;

FileWriteError FileWriteError::read_only(const fs::path& target) {
    return FileWriteError{Kind::ReadOnly, EACCES, fmt::format("{} is read-only", target.string())};
}

FileWriteError FileWriteError::io(std::string_view step, const fs::path& path, int err) {
    return FileWriteError{Kind::Io, err, fmt::format("{} {}: {}", step, path.string(), std::strerror(err))};
}

namespace {

constexpr std::string_view kTempMarker = ".tavri-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kRandomHexDigits = 16;
constexpr int kCreateAttempts = 16;

std::uint64_t random_u64() {
    // random_device reads the kernel's generator: names are not guessable.
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

fs::path temp_path_for(const fs::path& target) {
    const fs::path dir = target.parent_path();
    std::string name = fmt::format(".{}{}{}-{:016x}{}", target.filename().string(), kTempMarker,
                                   static_cast<long>(::getpid()), random_u64(), kTempSuffix);
    return dir.empty() ? fs::path(name) : dir / name;
}

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !s.empty();
}

// The writer's pid encoded in a temporary name; 0 when the name is not ours.
long temp_name_pid(std::string_view name) {
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTempSuffix)) return 0;
    name.remove_suffix(kTempSuffix.size());
    if (name.size() < kRandomHexDigits + 1) return 0;
    if (!is_hex(name.substr(name.size() - kRandomHexDigits))) return 0;
    name.remove_suffix(kRandomHexDigits);
    if (!name.ends_with('-')) return 0;
    name.remove_suffix(1);
    const auto marker = name.rfind(kTempMarker);
    if (marker == std::string_view::npos || marker < 2) return 0;  // "." and at least one character
    std::string_view digits = name.substr(marker + kTempMarker.size());
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
    return pid;
}

bool write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The target as it stands: absent, a regular file (with its status), or
// something else.
struct TargetState {
    bool regular = false;
    bool exists = false;
    struct stat st {};
};

TargetState inspect(const fs::path& target) {
    TargetState t;
    if (::lstat(target.c_str(), &t.st) == 0) {
        t.exists = true;
        t.regular = S_ISREG(t.st.st_mode);
    }
    return t;
}

}  // namespace

bool is_atomic_temp_name(std::string_view file_name) { return temp_name_pid(file_name) > 0; }

Result<Unit, FileWriteError> sync_directory(const fs::path& dir_in) {
    const fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_err(FileWriteError::io("cannot open the folder", dir, errno));
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return make_err(FileWriteError::io("cannot flush the folder", dir, err));
    return Unit{};
}

namespace {

// Steps 1-3 of a replacement: checks the target, creates the temporary file
// beside it (its mode and owner as `access` says) and writes the content
// into it, unflushed.
Result<PreparedFile, FileWriteError> write_temp_file(const fs::path& target, std::string_view content,
                                                     FileAccess access) {
    const bool keep_mode = access == FileAccess::AsBefore;
    const TargetState before = inspect(target);
    if (before.exists && S_ISDIR(before.st.st_mode)) return make_err(FileWriteError::io("cannot replace", target, EISDIR));
    if (before.regular) {
        // A file nobody may write was made read-only on purpose (even root,
        // who could write it, leaves it alone).
        if ((before.st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return make_err(FileWriteError::read_only(target));
    }

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        tmp = temp_path_for(target);
        // Private until its mode is set: a new shared file gets the umask's mode.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    keep_mode && !before.regular ? 0666 : 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (fd < 0) return make_err(FileWriteError::io("cannot create temporary file", tmp, errno));

    auto fail = [&](std::string_view step, const fs::path& p, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return make_err(FileWriteError::io(step, p, err));
    };

    if (before.regular) {
        // Owner first: changing it may clear set-id bits that fchmod restores.
        // Only root (or a member of the group) may do this; otherwise the new
        // file is ours, which it was most likely before as well.
        struct stat mine {};
        if (::fstat(fd, &mine) == 0 && (mine.st_uid != before.st.st_uid || mine.st_gid != before.st.st_gid))
            (void)::fchown(fd, before.st.st_uid, before.st.st_gid);
    }
    if (keep_mode && before.regular) {
        if (::fchmod(fd, before.st.st_mode & 07777) != 0) return fail("cannot set the mode of", tmp, errno);
    } else if (!keep_mode) {
        // Exactly 0600, even under a umask that takes the owner's bits away.
        if (::fchmod(fd, 0600) != 0) return fail("cannot set the mode of", tmp, errno);
    }
    if (!write_all(fd, content)) return fail("cannot write", tmp, errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot write", tmp, errno);
    return PreparedFile{target, tmp};
}

}  // namespace

Result<Unit, FileWriteError> write_file_atomically(const fs::path& target, std::string_view content, AtomicWrite mode,
                                                   FileAccess access) {
    auto prepared = write_temp_file(target, content, access);
    if (!prepared.ok()) return make_err(prepared.error());
    const PreparedFile& file = prepared.value();
    // The content is on disk before the name points at it.
    const int fd = ::open(file.temp.c_str(), O_RDONLY | O_CLOEXEC);
    const int rc = fd < 0 ? -1 : ::fsync(fd);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (rc != 0) {
        discard_file_replacement(file);
        return make_err(FileWriteError::io("cannot flush", file.temp, err));
    }
    auto done = commit_file_replacement(file);
    if (!done.ok()) return done;
    if (mode == AtomicWrite::SyncDirectory) return sync_directory(target.parent_path());
    return Unit{};
}

Result<PreparedFile, FileWriteError> prepare_file_replacement(const fs::path& target, std::string_view content) {
    return write_temp_file(target, content, FileAccess::Private);
}

Result<Unit, FileWriteError> commit_file_replacement(const PreparedFile& file) {
    if (::rename(file.temp.c_str(), file.target.c_str()) != 0) {
        const int err = errno;
        ::unlink(file.temp.c_str());
        return make_err(FileWriteError::io("cannot replace", file.target, err));
    }
    return Unit{};
}

void discard_file_replacement(const PreparedFile& file) { ::unlink(file.temp.c_str()); }

Result<Unit, FileWriteError> sync_file_system(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_err(FileWriteError::io("cannot open the folder", dir, errno));
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return make_err(FileWriteError::io("cannot flush the file system of", dir, err));
    return Unit{};
}

std::size_t remove_stale_temp_files(const fs::path& dir, LegacyTempName legacy) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    const long self = static_cast<long>(::getpid());
    std::size_t removed = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        long pid = temp_name_pid(name);
        if (pid == 0 && legacy != nullptr) pid = legacy(name);
        if (pid == 0 || pid == self) continue;
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_directory(status)) continue;
        // Signal 0 only asks whether the writer still runs.
        bool stale = pid > std::numeric_limits<pid_t>::max() ||
                     (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        if (!stale) {
            auto mtime = fs::is_symlink(status) ? now - kStaleTempAge : it->last_write_time(ec);
            stale = !ec && now - mtime >= kStaleTempAge;
        }
        if (stale && fs::remove(p, ec)) ++removed;
    }
    return removed;
}

}  // namespace tavri
