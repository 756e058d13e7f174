// Whole-file replacement that never leaves a half-written file behind.
//
// write_file_atomically(target, content):
//  - writes `content` to a fresh temporary file in the target's own
//    directory, named ".<target name>.tavri-<pid>-<16 random hex>.tmp" and
//    created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW): a file or a symbolic
//    link already at that name is never opened, so nothing planted there can
//    redirect the write;
//  - flushes it to disk and renames it over the target, so readers see either
//    the old or the new text, never a mix; the temporary file is removed on
//    every failure;
//  - then flushes the directory, so after a power loss the target
//    holds the new text, not a missing or empty file. A caller replacing
//    many files in one directory may pass AtomicWrite::NoDirectorySync and
//    call sync_directory once afterwards; until then the renames are not
//    durable;
//  - who may read the new file follows `access` (FileAccess below): by
//    default the owner alone (0600), whatever the umask and whatever mode
//    an earlier file at the target had; files that belong to the user and
//    other programs keep the old file's permission bits instead (a new one
//    gets 0666 less the umask). Either way an existing target's owner and
//    group are kept where the process may set them;
//  - a target that is not writable (no write permission bit at all, or none
//    for this process) is reported as ReadOnly and left as it is;
//  - a symbolic link at the target path is replaced itself, never followed
//    (callers that want to update a link's target resolve it first);
// Errors come back as values; nothing throws.
//
// remove_stale_temp_files(dir) deletes temporary files of the pattern above
// left in `dir` by a process that died mid-write: the writer named in the
// file is no longer running, or the file is older than kStaleTempAge (the
// pid may have been reused). Files of a running writer are left alone, so
// two servers sharing a directory do not disturb each other.
//
// Thread safety: both functions may be called from any thread; two writes to
// the same target race only on which rename lands last.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tavri/core/result.h"

namespace tavri {

struct FileWriteError {
    enum class Kind {
        ReadOnly,  // the existing target may not be written; it was left alone
        Io,        // creating, writing, flushing or renaming failed
    };
    Kind kind;
    int code;             // errno value (a Win32 error code on Windows)
    std::string message;  // a readable reason, e.g. "settings.json is read-only"

    static FileWriteError read_only(const std::filesystem::path& target);
    static FileWriteError io(std::string_view step, const std::filesystem::path& path, int err);
    static FileWriteError io(std::string_view step, const std::filesystem::path& path, const std::error_code& ec);
};

enum class AtomicWrite { SyncDirectory, NoDirectorySync };

// Who may read a written file.
//   Private:  its owner alone (0600): what the server keeps for the user
//             (sessions, the port, the hook scripts) holds prompts, commands
//             and tool output;
//   AsBefore: as the file it replaces (a new one: 0666 less the umask), for
//             files of the user and other programs, such as the agent's
//             settings.
enum class FileAccess { Private, AsBefore };

Result<Unit, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                   AtomicWrite mode = AtomicWrite::SyncDirectory,
                                                   FileAccess access = FileAccess::Private);

// Flushes a directory's entries (renames, new and removed names) to disk.
Result<Unit, FileWriteError> sync_directory(const std::filesystem::path& dir);

// Replacing many files with one flush (a "group sync"):
//   1. prepare_file_replacement(target, content) for each: the temporary
//      file is written as above but not flushed;
//   2. sync_file_system(dir) once: every prepared file reaches the disk;
//   3. commit_file_replacement(p) for each: the rename; then
//      sync_directory(dir) once makes the renames durable.
// A prepared file that is not committed must be discarded. Until step 2 a
// crash leaves the old targets untouched (and stale temporary files).
struct PreparedFile {
    std::filesystem::path target, temp;
};
Result<PreparedFile, FileWriteError> prepare_file_replacement(const std::filesystem::path& target,
                                                              std::string_view content);
Result<Unit, FileWriteError> commit_file_replacement(const PreparedFile& file);
void discard_file_replacement(const PreparedFile& file);
// Flushes everything written to the file system holding `dir` (syncfs).
Result<Unit, FileWriteError> sync_file_system(const std::filesystem::path& dir);

inline constexpr std::chrono::minutes kStaleTempAge{10};

// True for names write_file_atomically gives its temporary files.
bool is_atomic_temp_name(std::string_view file_name);

// Recognises the temporary names an earlier version of a caller used:
// returns the writer's pid, -1 when the name holds none (only the age rule
// applies then), 0 when the name is not one of them.
using LegacyTempName = long (*)(std::string_view file_name);

// Removes stale temporary files of ours (and of `legacy`, when given) from
// `dir`; returns how many.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, LegacyTempName legacy = nullptr);

}  // namespace tavri
