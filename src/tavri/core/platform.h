// What the operating system provides, behind one interface: the only place
// that includes a system header or calls the system directly. One
// implementation per system: platform_posix.cpp (Linux and macOS, with the
// macOS differences inside it) and platform_win32.cpp (Windows); each file
// compiles to nothing on the other systems.
//
// Paths are std::filesystem::path throughout; text that becomes a path or
// comes from one is UTF-8 (path_from_utf8 / path_to_utf8), so a profile
// folder such as "C:\Users\Zoë" survives on Windows, where a narrow string
// is in the ANSI code page.
//
// Errors come back as std::error_code (errno values on POSIX, Win32 error
// codes on Windows); describe(ec) gives the readable reason. Nothing here
// throws except random_bytes, when no random source exists at all.
//
// Thread safety: every function may be called from any thread; a File is
// used by one thread at a time (or read with read_at from several).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavri::platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- text and paths

fs::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const fs::path& p);
// The readable reason for an error code (never empty).
std::string describe(const std::error_code& ec);

// A variable of the process environment as UTF-8; nullopt when unset or
// empty. On Windows the wide environment is read, so a value outside the
// ANSI code page is not mangled.
std::optional<std::string> environment_variable(const char* name);

// Every variable of the process environment as (name, value) in UTF-8; on
// Windows from the wide environment (the narrow one is in the ANSI code
// page, where a value such as "C:\Users\Zoë 日本" does not survive).
std::vector<std::pair<std::string, std::string>> environment_variables();

// strtod under the C locale (a '.' decimal point whatever the process's
// locale); errno as strtod sets it.
double strtod_c_locale(const char* text, char** end);

// ---------------------------------------------------------------- folders

// The user's profile folder as the system's shell knows it, for when the
// environment names none: on Windows SHGetKnownFolderPath(FOLDERID_Profile);
// on POSIX nullopt ($HOME is the answer there, and a process started
// without it keeps to its working folder rather than a home it was not
// given).
std::optional<fs::path> shell_profile_folder();

// ---------------------------------------------------------------- randomness

// Fills `out` from the system's cryptographic random source (getrandom or
// /dev/urandom on Linux, arc4random_buf on macOS, BCryptGenRandom on
// Windows). Throws std::runtime_error when there is none.
void random_bytes(void* out, std::size_t n);

// ---------------------------------------------------------------- processes

long process_id();
// False only when the system says no process of that id exists; true when
// it runs or cannot be told (no permission to ask, for one).
bool process_may_be_running(long pid);
// Lowers the calling thread's scheduling priority a little, so background
// work yields to threads answering requests. Best effort.
void lower_thread_priority();
// The account name and the machine name; empty when unknown.
std::string user_name();
std::string host_name();

// The soft limit on open files (0: unlimited or not applicable) and raising
// it towards `cap` where the system allows; the new limit or the reason.
std::size_t open_file_limit();
std::optional<std::size_t> raise_open_file_limit(std::size_t cap, std::string* why);

// Runs `program` with `args` (no shell, standard input empty, standard
// error discarded) and collects up to `max_output` bytes of its standard
// output. A program that does not end within `timeout_ms` is killed with
// everything it started. On failure nullopt and a reason in `why` such as
// "gave no answer within 5 s" or "exited with status 2".
std::optional<std::string> run_for_output(const fs::path& program, const std::vector<std::string>& args,
                                          int timeout_ms, std::size_t max_output, std::string* why);
// `name` as a path when it holds a separator, else searched in the folders
// of `search_path` (a PATH value: ':'-separated; on Windows ';', and only a
// file of the types in `pathext`, a PATHEXT value, counts, those extensions
// tried; ".COM;.EXE;.BAT;.CMD" when empty); only runnable ones.
std::optional<fs::path> find_program(const std::string& name, std::string_view search_path, std::string_view pathext);

// ---------------------------------------------------------------- files

struct FileIdentity {
    std::uint64_t device = 0, file = 0;  // st_dev/st_ino; volume serial/file index on Windows
    bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
    FileIdentity id;
    std::uint64_t size = 0;
    bool regular = false;
};

// The status of what `p` names, following links; nullopt when it is absent.
std::optional<FileInfo> file_info(const fs::path& p);

// fopen for a path in the system's own encoding (_wfopen on Windows, so a
// folder name outside the ANSI code page opens too); nullptr on failure.
std::FILE* open_c_file(const fs::path& p, const char* mode);

// An open file. Move-only; closed on destruction.
class File {
public:
    enum class Open {
        ReadNoFollow,   // read only; a link at the last component is refused; a FIFO cannot block
        AppendPrivate,  // append, created owner-only when missing, never through a link
        ReadWritePrivate,  // read and write, created owner-only when missing, never through a link
    };
    File() = default;
    ~File();
    File(File&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static File open(const fs::path& p, Open how, std::error_code& ec);

    bool is_open() const { return handle_ != kNone; }
    std::optional<FileInfo> info() const;
    // Where the open file is now, when the system can tell (Linux
    // /proc/self/fd, macOS F_GETPATH, Windows GetFinalPathNameByHandleW).
    std::optional<fs::path> current_path() const;
    // Up to `n` bytes at `offset` (fewer at the end of the file); the file
    // position is not used, so reads may run in parallel.
    std::optional<std::string> read_at(std::uint64_t offset, std::uint64_t n) const;
    std::error_code write_all(std::string_view bytes);
    // `head` then `tail`, as one gathered write where the system has one
    // (one append, no copy joining them).
    std::error_code write_all(std::string_view head, std::string_view tail);
    // Writes at `offset` and cuts the file after the written bytes.
    std::error_code rewrite(std::string_view bytes);
    // The written data on disk (fdatasync; F_FULLFSYNC on macOS; FlushFileBuffers).
    std::error_code sync_data();
    // A whole-file lock for this open file, not blocking: true when taken,
    // false when another holder has it. Released on close.
    std::optional<bool> try_lock(std::error_code& ec);
    void close();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE
};

// True when another process holds the lock of File::try_lock on `p`.
bool lock_held_elsewhere(const fs::path& p);

// ---- durable replacement (core/atomic_file builds on these)

struct ReplaceTarget {
    bool exists = false, regular = false, directory = false;
    bool writable = true;       // false: the user made it read-only
    std::uint32_t mode = 0;     // POSIX permission bits (0 on Windows)
    std::int64_t owner = -1, group = -1;
};
ReplaceTarget inspect_target(const fs::path& target);

enum class NewFileAccess {
    Private,  // the owner alone
    AsBefore  // as `before` (a new one: the system's default for the user)
};
// Creates `temp` exclusively (an existing name or link gives
// errc::file_exists) with the access asked for and writes `content`;
// `step` names what failed. Nothing is flushed. The file is removed on
// failure.
std::error_code write_new_file(const fs::path& temp, std::string_view content, const ReplaceTarget& before,
                               NewFileAccess access, const char** step);
// The file's content on stable storage (F_FULLFSYNC on macOS, where fsync
// only reaches the drive's cache).
std::error_code flush_file(const fs::path& p);
// Puts `from` in place of `to` in one step (rename; on Windows MoveFileExW
// with write-through, retried while another process briefly holds the
// target, as virus scanners and indexers do).
std::error_code replace_file(const fs::path& from, const fs::path& to);
std::error_code remove_file(const fs::path& p);
// The folder's entries on disk (a no-op on Windows, where a write-through
// move is already durable).
std::error_code sync_directory(const fs::path& dir);
// Everything written to the file system holding `dir` on disk.
std::error_code sync_file_system(const fs::path& dir);

// Creates `dir` for its owner alone (mode 0700 on POSIX; on Windows the
// profile's inherited access, which is already the user's alone).
std::error_code make_private_directory(const fs::path& dir);
// Takes every permission but the owner's away from what `p` names (never
// through a link) when it belongs to this user; never adds one. True when
// something changed. On Windows nothing changes (see above).
bool restrict_to_owner(const fs::path& p, bool directory);

// ---------------------------------------------------------------- stop requests

// How a stop was asked for.
enum class StopKind {
    Interrupt,  // Ctrl+C, Ctrl+Break, SIGINT, SIGTERM: stop in good order
    // The terminal or console is closing, the user logging off, the system
    // shutting down (SIGHUP; CTRL_CLOSE/LOGOFF/SHUTDOWN_EVENT). Windows ends
    // the process kClosingDeadlineMs after the event whatever it is doing:
    // what must not be lost is saved first, and every wait is short.
    Closing,
};
inline constexpr int kClosingDeadlineMs = 5000;

// Calls `on_stop` (on a thread of its own) when the user asks the process
// to stop: SIGINT, SIGTERM or SIGHUP on POSIX (blocked in the calling
// thread and every thread it starts afterwards); Ctrl+C, Ctrl+Break,
// closing the console, logging off or shutting down on Windows, where the
// console-close handler waits (up to the system's deadline) until
// finished() is called, so the sessions are saved before the process ends.
class StopRequests {
public:
    using Callback = void (*)(void* context, StopKind kind);
    StopRequests(Callback on_stop, void* context);
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    // Called once the saving is done; a console-close handler still
    // waiting lets the process end then.
    void finished();

private:
    struct State;
    State* state_;
};

// Holds the stop signals back from the calling thread (and the threads it
// starts) while it lives, restoring the thread's mask afterwards; they are
// then left to StopRequests' own thread. Nothing on Windows, where console
// events arrive on a thread of their own.
class BlockStopSignals {
public:
    BlockStopSignals();
    ~BlockStopSignals();
    BlockStopSignals(const BlockStopSignals&) = delete;
    BlockStopSignals& operator=(const BlockStopSignals&) = delete;

private:
    alignas(8) unsigned char saved_[128];
    bool restore_ = false;
};

}  // namespace tavri::platform
