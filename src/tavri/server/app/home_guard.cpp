/*
 * Guards one server per home, keeps the home folders owner-only and tracks whether the sessions
 * folder can be written. acquire makes the folder private, opens the lock file and retries a
 * non-blocking lock a few times. It then writes the pid into that file, and set_port later
 * rewrites the file with the port added. running_server only asks whether the lock is held
 * elsewhere and reads that description. StorageHealth is set with a folder and a finding, and
 * after_save keeps the finding current, probing the folder outside its mutex.
 */
#include "tavri/server/app/home_guard.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

namespace tavri::server {

namespace fs = std::filesystem;

namespace {

// With three attempts and a 50 ms sleep after each failed one except the last, a refusal comes
// after about 100 ms of waiting.
constexpr int kLockAttempts = 3;  // another process only looking holds nothing; these cover a start race

// Reads at most 255 bytes from the start of the file. Fields that are missing or out of range keep
// their defaults, so a pid of 2^31 or more and a port outside 1..65535 count as not written.
RunningServer read_description(const platform::File& file) {
    RunningServer who;
    const auto text = file.read_at(0, 255);
    if (!text || text->empty()) return who;
    const Json v = Json::parse(*text, nullptr, false);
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

}  // namespace

// ---- the lock ----

Result<HomeLock, HomeLock::Refused> HomeLock::acquire(const fs::path& tavri_dir) {
    std::string why;
    // Folder and open failures report held_by_other false, so callers can tell an I/O problem from
    // another running server.
    if (!ensure_private_dir(tavri_dir, &why)) return make_err(Refused{false, why});
    const fs::path path = tavri_dir / kLockFileName;
    std::error_code ec;
    platform::File file = platform::File::open(path, platform::File::Open::ReadWritePrivate, ec);
    if (ec)
        return make_err(Refused{false, fmt::format("cannot open {}: {}", path.string(), platform::describe(ec))});
    for (int attempt = 0;; ++attempt) {
        // An empty result is an error, false means another holder, and true means the lock is now
        // ours.
        const auto taken = file.try_lock(ec);
        if (!taken)
            return make_err(Refused{false, fmt::format("cannot lock {}: {}", path.string(), platform::describe(ec))});
        if (*taken) break;
        if (attempt + 1 >= kLockAttempts) return make_err(Refused{true, describe_holder(read_description(file))});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)platform::restrict_to_owner(path, false);
    HomeLock lock(std::move(file));
    // The pid is written at once without a port, so a second server started before binding reports
    // "already starting".
    lock.describe(std::nullopt);
    return lock;
}

void HomeLock::set_port(std::uint16_t port) { describe(port); }

void HomeLock::describe(std::optional<std::uint16_t> port) {
    // A default-constructed or moved-from lock has no open file and writes nothing.
    if (!file_.is_open()) return;
    Json v = {{"pid", platform::process_id()}};
    if (port) v["port"] = *port;
    const std::string text = v.dump() + "\n";
    // One short write over the old text, then the rest cut off: a reader
    // sees the old description or the new one.
    (void)file_.rewrite(text);
}

std::optional<RunningServer> running_server(const fs::path& tavri_dir) {
    const fs::path path = tavri_dir / kLockFileName;
    // Asks whether someone holds the lock; takes nothing.
    if (!platform::lock_held_elsewhere(path)) return std::nullopt;
    std::error_code ec;
    const platform::File file = platform::File::open(path, platform::File::Open::ReadNoFollow, ec);
    // The lock is held but the file cannot be opened: the server still counts as running, with pid
    // 0 and no port.
    return ec ? RunningServer{} : read_description(file);
}

Json running_server_json(const fs::path& tavri_dir) {
    auto who = running_server(tavri_dir);
    if (!who) return Json{{"running", false}, {"port", nullptr}, {"pid", nullptr}};
    return Json{{"running", true},
                {"port", or_null(who->port)},
                {"pid", who->pid > 0 ? Json(who->pid) : Json(nullptr)}};
}

// ---- private folders and files ----

bool ensure_private_dir(const fs::path& dir, std::string* error) {
    std::error_code ec;
    // Parents are created first with their error ignored; only a failure of make_private_directory
    // on the folder itself is reported.
    if (!fs::is_directory(dir, ec)) {
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
        if (auto ec = platform::make_private_directory(dir)) {
            if (error) *error = fmt::format("cannot create {}: {}", dir.string(), platform::describe(ec));
            return false;
        }
    }
    (void)platform::restrict_to_owner(dir, true);
    return true;
}

std::size_t make_private(const fs::path& dir) {
    // The folder itself counts as one changed entry when its mode changed.
    std::size_t changed = platform::restrict_to_owner(dir, true) ? 1 : 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return changed;
    // An iteration error ends the walk and returns the count so far.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // The symlink check is needed because is_regular_file follows links, so a link to a
        // regular file would otherwise have its target changed.
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && platform::restrict_to_owner(it->path(), false)) ++changed;
    }
    return changed;
}

std::optional<std::string> unwritable_reason(const fs::path& dir) {
    std::uint64_t nonce = 0;
    platform::random_bytes(&nonce, sizeof nonce);
    // The pid and a random 64-bit nonce make the probe name distinct, so concurrent probes do not
    // collide.
    const fs::path probe = dir / fmt::format(".write-check.tavri-{}-{:016x}.tmp", platform::process_id(), nonce);
    const char* step = nullptr;
    if (auto ec = platform::write_new_file(probe, "", platform::ReplaceTarget{}, platform::NewFileAccess::Private, &step))
        return fmt::format("cannot create a file in {}: {}", dir.string(), platform::describe(ec));
    (void)platform::remove_file(probe);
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

// Any failure sets the problem with its counts: written 3 and failed 2 give "could not write 2 of
// 5 sessions". Any success, or no standing problem, clears it. Nothing written while the folder is
// marked triggers a new probe.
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
                {"problem", or_null(problem_)}};
}

}  // namespace tavri::server
