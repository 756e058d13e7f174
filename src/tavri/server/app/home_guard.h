// The server's hold on a home's .tavri folder: one server per home, what it
// keeps there private, and a sessions folder it can really write.
//
// One server per home. Two servers sharing ~/.tavri overwrite each other's
// session files, port file and hook commands. A starting server takes an
// exclusive lock on ~/.tavri/server.lock (an open-file-description lock:
// the kernel drops it when the process ends, however it ends, so a killed
// server never leaves a stale lock behind) and writes its pid, and once it
// is bound its port, into that file. A second server finds the lock held
// and refuses to start, naming the first one's port. The file itself stays
// (removing it would let two servers lock two different files).
//
// Private files. Group and others lose every permission on the folder, its
// sessions folder and every regular file directly inside them (a new folder
// is 0700; files written later are 0600 by write_file_atomically's
// default), whatever the umask: session files hold prompts, commands and
// tool output. The owner's own bits are left as they are (a folder made
// read-only stays so), only what this user owns is changed, and symbolic
// links are never followed.
//
// A sessions folder that cannot be written is found at start (one file
// created and removed), not at the first save: StorageHealth carries the
// finding to the readiness route and the periodic save keeps it current.
//
// Thread safety: HomeLock is used by the starting thread; StorageHealth
// locks internally and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tavri/core/json.h"
#include "tavri/core/platform.h"
#include "tavri/core/result.h"

namespace tavri::server {

inline constexpr const char* kLockFileName = "server.lock";

// The server holding a home's lock, as it describes itself.
struct RunningServer {
    long pid = 0;                       // 0: not written yet
    std::optional<std::uint16_t> port;  // empty: still starting
};

class HomeLock {
public:
    HomeLock() = default;
    HomeLock(HomeLock&& o) noexcept = default;
    HomeLock& operator=(HomeLock&& o) noexcept = default;
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
    ~HomeLock() = default;  // closing releases the lock

    // Creates `tavri_dir` (0700) when missing and takes its lock. Errors:
    // another server holds it (the text names its port and pid), or the
    // lock file could not be opened or locked (the text says why).
    struct Refused {
        bool held_by_other = false;
        std::string message;
    };
    static Result<HomeLock, Refused> acquire(const std::filesystem::path& tavri_dir);

    // Records the bound port in the lock file.
    void set_port(std::uint16_t port);
    bool held() const { return file_.is_open(); }

private:
    explicit HomeLock(platform::File file) : file_(std::move(file)) {}
    void describe(std::optional<std::uint16_t> port);
    platform::File file_;
};

// The server holding the lock of `tavri_dir`, or nothing when none runs.
// Only looks: never takes or disturbs the lock.
std::optional<RunningServer> running_server(const std::filesystem::path& tavri_dir);
// The same as {"running": bool, "port": number or null, "pid": number or null}.
Json running_server_json(const std::filesystem::path& tavri_dir);

// Creates `dir` (0700) when missing, else takes group and other bits away.
// False with `error` set when it could not be created.
bool ensure_private_dir(const std::filesystem::path& dir, std::string* error = nullptr);

// Takes group and other bits away from `dir` and every regular file
// directly in it; returns how many entries had their mode changed.
std::size_t make_private(const std::filesystem::path& dir);

// Whether a file can be created in `dir` right now; the reason when not.
std::optional<std::string> unwritable_reason(const std::filesystem::path& dir);

// Whether sessions can be saved, as last found.
class StorageHealth {
public:
    void set(const std::filesystem::path& folder, std::optional<std::string> problem);
    bool writable() const;
    // Keeps the finding current after a save: a failed write marks the
    // folder unwritable, a written file clears that; when nothing was
    // written while it was marked, the folder is tried again.
    void after_save(std::size_t written, std::size_t failed);
    // {"folder": path, "writable": bool, "problem": text or null}
    Json json() const;

private:
    mutable std::mutex mu_;
    std::string folder_;
    std::optional<std::string> problem_;
};

}  // namespace tavri::server
