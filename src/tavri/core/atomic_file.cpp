/*
 * Implements whole-file replacement through a temporary sibling file. write_temp_file checks the
 * target and creates the temporary; write_file_atomically then flushes it, renames it over the
 * target and, when asked, flushes the directory. The prepare, commit and discard functions expose
 * the same steps separately, so a caller can flush many temporaries with one sync_file_system
 * before renaming them. Temporary names carry the writer's pid and 16 random hex digits.
 * temp_name_pid parses that pattern back, which is how is_atomic_temp_name and
 * remove_stale_temp_files recognise leftovers.
 */
#include "tavri/core/atomic_file.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "tavri/core/platform.h"

namespace tavri {

namespace fs = std::filesystem;

FileWriteError FileWriteError::read_only(const fs::path& target) {
    // Carries EACCES as its code although no system call failed.
    return FileWriteError{Kind::ReadOnly, EACCES, fmt::format("{} is read-only", platform::path_to_utf8(target))};
}

// Wraps a raw errno value in the generic category, so both overloads build the message the same
// way.
FileWriteError FileWriteError::io(std::string_view step, const fs::path& path, int err) {
    return io(step, path, std::error_code(err, std::generic_category()));
}

FileWriteError FileWriteError::io(std::string_view step, const fs::path& path, const std::error_code& ec) {
    return FileWriteError{Kind::Io, ec.value(),
                          fmt::format("{} {}: {}", step, platform::path_to_utf8(path), platform::describe(ec))};
}

namespace {

constexpr std::string_view kTempMarker = ".tavri-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kRandomHexDigits = 16;
constexpr int kCreateAttempts = 16;

// Fills all eight bytes of the value; the 16 hex digits of a temporary name come from here.
std::uint64_t random_u64() {
    // From the system's generator: names are not guessable.
    std::uint64_t v = 0;
    platform::random_bytes(&v, sizeof v);
    return v;
}

// Example: target /a/settings.json, pid 4242 and random value 0x1f give
// /a/.settings.json.tavri-4242-000000000000001f.tmp. A bare file name has an empty parent, so its
// temporary is a relative name in the working directory, beside the target.
fs::path temp_path_for(const fs::path& target) {
    const fs::path dir = target.parent_path();
    std::string name = fmt::format(".{}{}{}-{:016x}{}", target.filename().string(), kTempMarker,
                                   platform::process_id(), random_u64(), kTempSuffix);
    return dir.empty() ? fs::path(name) : dir / name;
}

// Accepts lowercase only, matching the {:016x} formatting; an empty string is not hex.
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

}  // namespace

bool is_atomic_temp_name(std::string_view file_name) { return temp_name_pid(file_name) > 0; }

Result<Unit, FileWriteError> sync_directory(const fs::path& dir_in) {
    // An empty path stands for the working directory, which is where temp_path_for puts the
    // temporary of a bare file name.
    const fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
    if (auto ec = platform::sync_directory(dir)) return make_err(FileWriteError::io("cannot flush the folder", dir, ec));
    return Unit{};
}

namespace {

// Steps 1-3 of a replacement: checks the target, creates the temporary file
// beside it (its mode and owner as `access` says) and writes the content
// into it, unflushed.
Result<PreparedFile, FileWriteError> write_temp_file(const fs::path& target, std::string_view content,
                                                     FileAccess access) {
    // The target is inspected before anything is created, so a directory or a read-only file there
    // fails without leaving a temporary behind; the inspection is also handed to write_new_file.
    const platform::ReplaceTarget before = platform::inspect_target(target);
    if (before.directory)
        return make_err(FileWriteError::io("cannot replace", target, std::make_error_code(std::errc::is_a_directory)));
    if (before.regular && !before.writable) return make_err(FileWriteError::read_only(target));

    const auto how = access == FileAccess::AsBefore ? platform::NewFileAccess::AsBefore : platform::NewFileAccess::Private;
    fs::path tmp;
    std::error_code ec;
    const char* step = "cannot create temporary file";
    // Only a name collision is retried, and any other error stops the loop at once. After 16
    // collisions ec still holds file_exists and is reported against the last name tried.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        tmp = temp_path_for(target);
        ec = platform::write_new_file(tmp, content, before, how, &step);
        // A name taken (by chance or by a planted file) is tried afresh.
        if (ec != std::errc::file_exists) break;
    }
    // The message uses whatever text `step` holds once write_new_file has returned.
    if (ec) return make_err(FileWriteError::io(step, tmp, ec));
    return PreparedFile{target, tmp};
}

}  // namespace

Result<Unit, FileWriteError> write_file_atomically(const fs::path& target, std::string_view content, AtomicWrite mode,
                                                   FileAccess access) {
    auto prepared = write_temp_file(target, content, access);
    if (!prepared.ok()) return make_err(prepared.error());
    const PreparedFile& file = prepared.value();
    // The content is on disk before the name points at it.
    if (auto ec = platform::flush_file(file.temp)) {
        // The temporary is removed here; when the rename fails, commit_file_replacement removes it
        // itself.
        discard_file_replacement(file);
        return make_err(FileWriteError::io("cannot flush", file.temp, ec));
    }
    auto done = commit_file_replacement(file);
    if (!done.ok()) return done;
    // The rename has already happened at this point, so a failure here is reported while the
    // target already holds the new text; an empty parent is flushed as ".".
    if (mode == AtomicWrite::SyncDirectory) return sync_directory(target.parent_path());
    return Unit{};
}

Result<PreparedFile, FileWriteError> prepare_file_replacement(const fs::path& target, std::string_view content) {
    // Always owner-only: the group path offers no FileAccess choice.
    return write_temp_file(target, content, FileAccess::Private);
}

Result<Unit, FileWriteError> commit_file_replacement(const PreparedFile& file) {
    // On failure the target keeps its old content and the temporary is removed, so the prepared
    // file needs no discard afterwards.
    if (auto ec = platform::replace_file(file.temp, file.target)) {
        (void)platform::remove_file(file.temp);
        return make_err(FileWriteError::io("cannot replace", file.target, ec));
    }
    return Unit{};
}

void discard_file_replacement(const PreparedFile& file) { (void)platform::remove_file(file.temp); }

Result<Unit, FileWriteError> sync_file_system(const fs::path& dir) {
    if (auto ec = platform::sync_file_system(dir))
        return make_err(FileWriteError::io("cannot flush the file system of", dir, ec));
    return Unit{};
}

std::size_t remove_stale_temp_files(const fs::path& dir, LegacyTempName legacy) {
    std::error_code ec;
    // A directory that is missing or cannot be read counts as nothing removed.
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    const long self = platform::process_id();
    std::size_t removed = 0;
    for (; it != end; it.increment(ec)) {
        // An iteration error ends the scan, and the files already removed are still counted.
        if (ec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        long pid = temp_name_pid(name);
        // A legacy pid of -1 passes the checks below and is judged by the age rule alone.
        if (pid == 0 && legacy != nullptr) pid = legacy(name);
        // Files named with this process's own pid are never touched, whatever their age.
        if (pid == 0 || pid == self) continue;
        // symlink_status looks at the entry itself, so a link is judged and removed as a link,
        // never through its target.
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_directory(status)) continue;
        bool stale = pid > 0 && !platform::process_may_be_running(pid);
        if (!stale) {
            // A link is given an age of exactly kStaleTempAge, which meets the >= test, so every
            // matching link counts as stale; a file whose time cannot be read is kept.
            auto mtime = fs::is_symlink(status) ? now - kStaleTempAge : it->last_write_time(ec);
            stale = !ec && now - mtime >= kStaleTempAge;
        }
        if (stale && fs::remove(p, ec)) ++removed;
    }
    return removed;
}

}  // namespace tavri
