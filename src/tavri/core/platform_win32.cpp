// The system interface on Windows (see platform.h). Wide-character calls
// throughout; text crosses as UTF-8.
#if defined(_WIN32)

#include "tavri/core/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#if defined(_MSC_VER)
#pragma comment(lib, "bcrypt")
#pragma comment(lib, "shell32")
#pragma comment(lib, "ole32")
#endif

namespace tavri::platform {

namespace {

// Wraps the calling thread's last Win32 error as a system_category code, so it must be called
// before any other system call can overwrite that value.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// File keeps its handle as an integer; this turns it back into the HANDLE every Win32 call needs.
HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Converts in two passes: the first call with a null buffer returns the count of UTF-16 units
// needed, and the second fills a string of exactly that size. Empty input returns early because a
// zero-length conversion is reported as a failure.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The length is passed explicitly, so no terminator is counted or written and the result holds
    // only the converted characters.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// Mirrors wide(): one call sizes the UTF-8 result and a second fills it, and empty input returns
// early for the same reason.
std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The identity pairs the volume serial with the 64-bit file index joined from its halves, so that
// two paths reaching the same file compare equal.
FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& bh) {
    FileInfo i;
    // Example: index halves high 1 and low 2 give 0x100000002, and the size fields are joined the
    // same way.
    i.id = FileIdentity{bh.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow};
    i.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    // A directory, reparse point or device is never regular, so a symbolic link or junction opened
    // as itself reads as not regular.
    i.regular = (bh.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    return i;
}

// Sharing violations last as long as a scanner or indexer holds the file:
// a few tries spread over about a second ride them out.
template <class F>
BOOL with_retries(F f) {
    // f runs at most 21 times. The waits between tries grow from 10 ms by 5 ms each time, so
    // twenty failed tries add up to 200 + 5 × 190 = 1150 ms of sleep before FALSE is returned.
    for (int attempt = 0;; ++attempt) {
        if (f()) return TRUE;
        const DWORD err = ::GetLastError();
        // Access denied counts as transient as well, so a real permission failure is reported only
        // after the full series of retries.
        const bool transient = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
        // Returning straight after f() leaves f's own error as the last error for the caller to
        // read.
        if (!transient || attempt >= 20) return FALSE;
        ::Sleep(static_cast<DWORD>(10 + attempt * 5));
        ::SetLastError(err);
    }
}

}  // namespace

// ---- text and paths

fs::path path_from_utf8(std::string_view utf8) { return fs::path(wide(utf8)); }
// Reads the native UTF-16 path, so no conversion through the process code page takes place.
std::string path_to_utf8(const fs::path& p) { return narrow(p.native()); }

// For a system_category code the text comes from FormatMessageW into a buffer that the system
// allocates and LocalFree releases. Anything else, or an empty text, falls back to ec.message()
// and then to "error N".
std::string describe(const std::error_code& ec) {
    if (ec.category() == std::system_category()) {
        wchar_t* buf = nullptr;
        const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                             FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr, static_cast<DWORD>(ec.value()), 0,
                                         reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
        // n counts UTF-16 units without the terminator, so the view takes exactly the message.
        std::string s = n > 0 ? narrow(std::wstring_view(buf, n)) : std::string();
        if (buf != nullptr) ::LocalFree(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
        if (!s.empty()) return s;
    }
    std::string m = ec.message();
    return m.empty() ? fmt::format("error {}", ec.value()) : m;
}

// A name that is unset and a name set to an empty value both give nullopt.
std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wname = wide(name);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // With a zero-sized buffer the call returns the size needed including the terminator, so 0
    // means unset and 1 means an empty value.
    if (n <= 1) return std::nullopt;
    std::wstring v(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    // On success the second call returns the length without the terminator. A result of n or more
    // means the value grew between the two calls, and that case is treated as absent.
    if (got == 0 || got >= n) return std::nullopt;
    v.resize(got);
    return narrow(v);
}

// Returns every named entry in block order. Only the first '=' splits an entry, so a value may
// itself contain '='.
std::vector<std::pair<std::string, std::string>> environment_variables() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // "name=value\0name=value\0...\0"; entries such as "=C:=C:\work" (the
    // current folder per drive) have no name and are skipped.
    for (const wchar_t* p = block; *p != L'\0';) {
        const std::wstring_view entry(p);
        const auto eq = entry.find(L'=');
        // eq == 0 is the nameless entry described above. An entry with no '=' at all is also
        // skipped.
        if (eq != std::wstring_view::npos && eq != 0) out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
        // Moves past the entry and its terminator. The empty string after the last entry ends the
        // loop.
        p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

// Parses with a "C" numeric locale, so '.' is the decimal point whatever locale the process has
// set. The locale is built once, on the first call, and kept for the life of the process.
double strtod_c_locale(const char* text, char** end) {
    static const _locale_t c_locale = ::_create_locale(LC_NUMERIC, "C");
    return ::_strtod_l(text, end, c_locale);
}

// ---- folders

std::optional<fs::path> shell_profile_folder() {
    // The shell allocates the returned string and CoTaskMemFree releases it on every path, a null
    // pointer included. A failed call or an empty path gives nullopt.
    PWSTR p = nullptr;
    std::optional<fs::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &p)) && p != nullptr && *p != L'\0')
        out = fs::path(p);
    ::CoTaskMemFree(p);
    return out;
}

// ---- randomness

void random_bytes(void* out, std::size_t n) {
    // BCryptGenRandom takes a ULONG length, so the request is split into pieces of at most 1 GiB.
    // For example, 3 GiB takes three calls. A failure throws, and any bytes already written stay
    // in out.
    auto* buf = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("no cryptographic random source available");
        buf += chunk;
        n -= chunk;
    }
}

// ---- processes

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

// Answers true whenever the process cannot be shown to be gone. A pid of zero or less is not
// judged at all.
bool process_may_be_running(long pid) {
    if (pid <= 0) return true;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Only an unknown pid gives ERROR_INVALID_PARAMETER. Any other failure, such as access denied
    // for another user's process, still answers true.
    if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    // If the exit code cannot be read, the process counts as running.
    const bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

// A failure to change the priority is ignored.
void lower_thread_priority() { (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

std::string user_name() {
    wchar_t buf[257];
    DWORD n = 257;
    // On success n counts the terminator, hence n - 1. If the call fails or the name is empty, the
    // USERNAME variable is used, and then an empty string.
    if (::GetUserNameW(buf, &n) && n > 1) return narrow(std::wstring_view(buf, n - 1));
    return environment_variable("USERNAME").value_or("");
}

std::string host_name() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    // Unlike GetUserNameW, n here excludes the terminator, so the whole count is used.
    if (::GetComputerNameW(buf, &n)) return narrow(std::wstring_view(buf, n));
    return "";
}

// Sockets and files have no per-process soft limit to raise on Windows.
std::size_t open_file_limit() { return 0; }
// Reports 0, the value open_file_limit gives, and leaves the message pointer untouched.
std::optional<std::size_t> raise_open_file_limit(std::size_t, std::string*) { return 0; }

namespace {

// Any regular file counts, with links followed. Errors, such as a missing file, read as false.
bool is_runnable(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// `p` with its last part spelled as on disk (PATHEXT names extensions in
// capitals: node.exe, not node.EXE, in what the user reads).
fs::path as_on_disk(const fs::path& p) {
    // FindFirstFileW reports the name as stored on disk. If the lookup fails, p is returned
    // unchanged.
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileW(p.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return p;
    ::FindClose(h);
    return p.parent_path() / found.cFileName;
}

// Quotes one argument as the C runtime's command-line parser reads it back.
void append_argument(std::wstring& line, const std::wstring& arg) {
    // Arguments are separated by a single space.
    if (!line.empty()) line += L' ';
    // An argument with no whitespace or quote goes in bare. An empty one must be quoted, or it
    // would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character is known. Before a quote they are doubled
    // and one more escapes the quote; elsewhere they stay single. Example: a\"b becomes "a\\\"b".
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows, so trailing backslashes are doubled: a value ending in "my dir\"
    // is written as "my dir\\" inside the quotes.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name, std::string_view search_path,
                                     std::string_view pathext_given) {
    const fs::path given = path_from_utf8(name);
    std::vector<std::wstring> extensions;
    {
        // An empty pathext_given falls back to the built-in list. Entries are split on ';'.
        std::string_view rest = pathext_given.empty() ? std::string_view(".COM;.EXE;.BAT;.CMD") : pathext_given;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            // Empty entries, as in ";;", are skipped. When there is no further ';', substr takes
            // the rest of the list.
            if (semi != 0) extensions.push_back(wide(rest.substr(0, semi)));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    // As cmd.exe looks a name up: as given when its extension is a program
    // type of PATHEXT, then with each of those added. A file of another
    // type is never taken (npm puts a shell script "claude", for Git Bash,
    // beside claude.cmd, and Windows cannot start it).
    const std::wstring given_ext = given.extension().native();
    bool runnable_type = false;
    // The comparison ignores case. A name without an extension has an empty given_ext, which never
    // matches because empty entries were dropped.
    for (const auto& ext : extensions) runnable_type = runnable_type || _wcsicmp(ext.c_str(), given_ext.c_str()) == 0;
    // The empty extension at the front means the name is tried as given first. Example: "run.cmd"
    // tries run.cmd and then run.cmd.COM and so on, while "node" tries only node.COM, node.EXE,
    // node.BAT and node.CMD.
    if (runnable_type) extensions.insert(extensions.begin(), std::wstring());
    auto try_dir = [&](const fs::path& dir) -> std::optional<fs::path> {
        for (const auto& ext : extensions) {
            // Extensions are appended to the whole name, never swapped for an existing one.
            fs::path candidate = dir / given;
            if (!ext.empty()) candidate += ext;
            if (is_runnable(candidate)) return as_on_disk(candidate);
        }
        return std::nullopt;
    };
    // A name with a slash, backslash or drive colon is resolved only as given, since fs::path() /
    // given is given itself, and the search path is not used.
    if (name.find_first_of("/\\:") != std::string::npos) return try_dir(fs::path());
    // Folders are tried in search_path order and empty entries are skipped. The current folder is
    // searched only if search_path names it.
    std::string_view dirs = search_path;
    while (true) {
        const auto semi = dirs.find(';');
        const std::string_view dir = dirs.substr(0, semi);
        if (!dir.empty())
            if (auto found = try_dir(path_from_utf8(dir))) return found;
        if (semi == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(semi + 1);
    }
}

// Returns the program's standard output only when it exits with status 0 within the time limit,
// keeping at most max_output bytes. Any other outcome gives nullopt, with a reason written through
// why when it is given.
std::optional<std::string> run_for_output(const fs::path& program, const std::vector<std::string>& args,
                                          int timeout_ms, std::size_t max_output, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    // Both pipe ends start inheritable. The read end is then made non-inheritable, so only the
    // write end passes to the child.
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0))
        return fail(fmt::format("could not make a pipe: {}", describe(last_error())));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // Standard input and error go to NUL. If either open fails, INVALID_HANDLE_VALUE is passed on
    // and is not closed afterwards.
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE null_err = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    std::wstring line;
    const std::wstring prog = program.native();
    // A batch file runs through cmd.exe, which reads its own quoting.
    const std::wstring ext = program.extension().native();
    // The check on the extension ignores case.
    const bool batch = _wcsicmp(ext.c_str(), L".cmd") == 0 || _wcsicmp(ext.c_str(), L".bat") == 0;
    append_argument(line, prog);
    for (const auto& a : args) append_argument(line, wide(a));
    // /d skips cmd's AutoRun commands, and /s makes cmd strip only the outermost pair of quotes,
    // so the quoted line inside survives as written.
    std::wstring command = batch ? L"cmd.exe /d /s /c \"" + line + L"\"" : line;

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = write_end;
    si.hStdError = null_err;
    PROCESS_INFORMATION pi{};
    // A job object takes everything the program starts down with it.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    // Kill-on-close means that closing the job handle, or the end of this process, ends every
    // process still in the job.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // A batch line names cmd.exe first and is found by search, so no application name is given.
    // CreateProcessW may write into the command buffer, which is why command is a non-const
    // string.
    const BOOL started = ::CreateProcessW(batch ? nullptr : prog.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
    // The parent's copy of the write end is closed at once. ReadFile then reports the end of the
    // pipe as soon as every process that inherited it has closed it.
    const std::error_code start_error = started ? std::error_code() : last_error();
    ::CloseHandle(write_end);
    if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
    if (null_err != INVALID_HANDLE_VALUE) ::CloseHandle(null_err);
    if (!started) {
        ::CloseHandle(read_end);
        if (job != nullptr) ::CloseHandle(job);
        return fail(fmt::format("could not be started: {}", describe(start_error)));
    }
    // The child starts suspended so it is in the job before it can start anything. If the job
    // could not be made, or the assignment fails, the child runs outside any job.
    if (job != nullptr) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    // The pipe is read on a thread of its own; the wait below keeps the deadline.
    std::string out;
    // Only this thread writes to out until the join below. Output past max_output is still read
    // and thrown away, so the child never blocks on a full pipe.
    std::thread reader([&] {
        char buf[512];
        DWORD n = 0;
        while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0)
            if (out.size() < max_output) out.append(buf, std::min<std::size_t>(n, max_output - out.size()));
    });
    // A negative timeout is treated as 0, which only polls.
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::max(0, timeout_ms)));
    // Any result other than the process ending, a failed wait included, is treated as a timeout.
    const bool timed_out = waited != WAIT_OBJECT_0;
    if (timed_out) {
        // Without a job, only the direct child is terminated.
        if (job != nullptr) ::TerminateJobObject(job, 1);
        else ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    // The join returns once every holder of the write end has closed it or ended.
    reader.join();
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(read_end);
    if (job != nullptr) ::CloseHandle(job);
    // The time is shown in whole seconds, truncated: 1500 ms reads as "1 s".
    if (timed_out) return fail(fmt::format("gave no answer within {} s", timeout_ms / 1000));
    if (code != 0) return fail(fmt::format("exited with status {}", code));
    return out;
}

// ---- files

std::FILE* open_c_file(const fs::path& p, const char* mode) {
    // Each byte of mode is widened as it stands, which is only correct for ASCII mode strings.
    const std::wstring wide_mode(mode, mode + std::strlen(mode));  // ASCII
    return ::_wfopen(p.c_str(), wide_mode.c_str());
}

std::optional<FileInfo> file_info(const fs::path& p) {
    // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too. Links are followed, so the
    // information describes the target.
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION bh{};
    std::optional<FileInfo> out;
    if (::GetFileInformationByHandle(h, &bh)) out = info_of(bh);
    ::CloseHandle(h);
    return out;
}

File File::open(const fs::path& p, Open how, std::error_code& ec) {
    // All three share flags let other processes read, write, rename or delete the file while this
    // handle is open. No security descriptor is given, so a new file takes the folder's inherited
    // access.
    DWORD access = 0, disposition = OPEN_EXISTING, flags = FILE_ATTRIBUTE_NORMAL;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    switch (how) {
        case Open::ReadNoFollow:
            access = GENERIC_READ;
            flags |= FILE_FLAG_OPEN_REPARSE_POINT;  // a link is opened itself, then refused as not regular
            break;
        case Open::AppendPrivate:
            // FILE_APPEND_DATA without FILE_WRITE_DATA puts every write at the current end of the
            // file. SYNCHRONIZE keeps the I/O synchronous.
            access = FILE_APPEND_DATA | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            break;
        case Open::ReadWritePrivate:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    HANDLE h = ::CreateFileW(p.c_str(), access, share, nullptr, disposition, flags, nullptr);
    // On failure the returned File holds no handle, and ec carries the cause.
    File f;
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return f;
    }
    ec.clear();
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    return f;
}

// Closing twice is harmless, because the handle is reset to kNone.
void File::close() {
    if (handle_ != kNone) ::CloseHandle(handle_of(handle_));
    handle_ = kNone;
}

// A closed File gives nullopt, as does a failed query.
std::optional<FileInfo> File::info() const {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!is_open() || !::GetFileInformationByHandle(handle_of(handle_), &bh)) return std::nullopt;
    return info_of(bh);
}

std::optional<fs::path> File::current_path() const {
    if (!is_open()) return std::nullopt;
    // The first try uses a MAX_PATH buffer. If the path is longer, n is the size needed including
    // the terminator, and the second try uses that size.
    std::wstring buf(MAX_PATH, L'\0');
    for (int i = 0; i < 2; ++i) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle_of(handle_), buf.data(), static_cast<DWORD>(buf.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        // On success n excludes the terminator, so it is below the buffer size.
        if (n < buf.size()) {
            buf.resize(n);
            // "\\?\C:\..." names the same file as "C:\...".
            if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) buf = L"\\\\" + buf.substr(8);
            else if (buf.rfind(L"\\\\?\\", 0) == 0) buf.erase(0, 4);
            // Example: "\\?\UNC\server\share\x" loses its first eight characters and becomes
            // "\\server\share\x".
            return fs::path(buf);
        }
        buf.resize(n);
    }
    return std::nullopt;
}

// Reads up to n bytes from offset and returns fewer when the file ends first. Each read names its
// own offset, so an earlier file position does not matter. The buffer of n bytes is allocated
// before any reading takes place.
std::optional<std::string> File::read_at(std::uint64_t offset, std::uint64_t n) const {
    if (!is_open()) return std::nullopt;
    std::string buf(static_cast<std::size_t>(n), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + got;
        // The 64-bit offset is split into the two 32-bit halves that OVERLAPPED holds.
        at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD r = 0;
        // ReadFile takes a DWORD length, so a read asks for at most 1 GiB at a time.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - got, 1u << 30));
        if (!::ReadFile(handle_of(handle_), buf.data() + got, want, &r, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return std::nullopt;
        }
        if (r == 0) break;
        got += r;
    }
    buf.resize(got);
    return buf;
}

namespace {
// Loops until every byte is written, at most 1 GiB per call, and advances past partial writes. The
// first failure returns with the bytes before it already written.
std::error_code write_handle(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(h, bytes.data(), want, &n, nullptr)) return last_error();
        bytes.remove_prefix(n);
    }
    return {};
}
}  // namespace

// head is written in full before tail. If tail fails, head stays written.
std::error_code File::write_all(std::string_view head, std::string_view tail) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    if (auto ec = write_handle(handle_of(handle_), head)) return ec;
    return write_handle(handle_of(handle_), tail);
}

// Rewrites from offset 0. SetEndOfFile then cuts any older content past the new end: 100 old bytes
// replaced by 40 leave a 40-byte file.
std::error_code File::rewrite(std::string_view bytes) {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handle_of(handle_), zero, nullptr, FILE_BEGIN)) return last_error();
    if (auto ec = write_handle(handle_of(handle_), bytes)) return ec;
    if (!::SetEndOfFile(handle_of(handle_))) return last_error();
    return {};
}

// FlushFileBuffers pushes both data and metadata to the device.
std::error_code File::sync_data() {
    if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    if (!::FlushFileBuffers(handle_of(handle_))) return last_error();
    return {};
}

namespace {
// Windows locks are mandatory: a lock over the content would keep readers
// out, so the lock covers one byte far past any content instead.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}  // namespace

// Returns true when the lock is taken and false when another handle holds it. Any other error
// gives nullopt with ec set. The byte locked starts at offset 0x7FFFFFFF00000000.
std::optional<bool> File::try_lock(std::error_code& ec) {
    ec.clear();
    if (!is_open()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    // LOCKFILE_FAIL_IMMEDIATELY makes a held lock fail with ERROR_LOCK_VIOLATION instead of
    // waiting.
    if (::LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
    ec = last_error();
    return std::nullopt;
}

// A missing or unopenable file reads as not held. A lock held through another handle in this same
// process reads as held.
bool lock_held_elsewhere(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    bool held = false;
    // Probes with a shared lock on the same byte, which conflicts only with an exclusive lock. If
    // the probe succeeds, it is released at once.
    if (::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) ::UnlockFileEx(h, 0, 1, 0, &at);
    else held = ::GetLastError() == ERROR_LOCK_VIOLATION;
    ::CloseHandle(h);
    return held;
}

// ---- durable replacement

ReplaceTarget inspect_target(const fs::path& target) {
    // Any failure to read attributes, access errors included, reports the target as not existing.
    ReplaceTarget t;
    const DWORD attrs = ::GetFileAttributesW(target.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return t;
    t.exists = true;
    t.directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    t.regular = (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    // Only the read-only attribute is consulted. Access control lists are not checked.
    t.writable = (attrs & FILE_ATTRIBUTE_READONLY) == 0;
    return t;
}

std::error_code write_new_file(const fs::path& temp, std::string_view content, const ReplaceTarget&, NewFileAccess,
                               const char** step) {
    *step = "cannot create temporary file";
    // CREATE_NEW fails on any existing name, a link included. The new file
    // takes the folder's inherited access: under the profile, the user's
    // alone; the replacement below carries the old file's over where it
    // differs (ReplaceFileW keeps ACL and owner).
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
    // Share mode 0 keeps every other opener out while the content is written.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // Both codes for an existing name map to file_exists, so callers can tell a name clash
        // from other failures.
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
        return {static_cast<int>(err), std::system_category()};
    }
    std::error_code ec = write_handle(h, content);
    if (ec) *step = "cannot write";
    // A failed close counts as a write failure only when the writing itself succeeded, so the
    // first cause is kept.
    if (!::CloseHandle(h) && !ec) {
        ec = last_error();
        *step = "cannot write";
    }
    // Any failure removes the partial temporary file.
    if (ec) ::DeleteFileW(temp.c_str());
    return ec;
}

// Opening is retried because scanners briefly hold new files. Write access is required, because
// FlushFileBuffers needs it.
std::error_code flush_file(const fs::path& p) {
    HANDLE h = INVALID_HANDLE_VALUE;
    with_retries([&] {
        h = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    if (h == INVALID_HANDLE_VALUE) return last_error();
    const BOOL ok = ::FlushFileBuffers(h);
    const std::error_code ec = ok ? std::error_code() : last_error();
    ::CloseHandle(h);
    return ec;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
    // An existing target: ReplaceFileW keeps its ACL, owner and attributes.
    // Otherwise (or where the volume cannot) a write-through move.
    const DWORD attrs = ::GetFileAttributesW(to.c_str());
    // Only an existing target that is neither a folder nor a reparse point goes through
    // ReplaceFileW.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        if (with_retries([&] {
                return ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                      nullptr);
            }))
            return {};
        const DWORD err = ::GetLastError();
        // These leave `from` in place; anything else falls through to the move.
        if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            return {static_cast<int>(err), std::system_category()};
    }
    // The move is retried for the same transient sharing errors. MOVEFILE_WRITE_THROUGH makes it
    // return only after the move is on disk.
    if (with_retries([&] {
            return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }))
        return {};
    return last_error();
}

std::error_code remove_file(const fs::path& p) {
    // Deleting is retried while a scanner or indexer holds the file.
    if (!with_retries([&] { return ::DeleteFileW(p.c_str()); })) return last_error();
    return {};
}

// Folder entries need no flush of their own: the write-through move is
// durable when it returns.
std::error_code sync_directory(const fs::path& dir) {
    // Nothing to flush (a write-through move is durable already), but a
    // folder that is not there is reported, as on the other systems.
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    // A missing folder reports the system's own error.
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
    // An existing name that is not a folder gives ERROR_DIRECTORY.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return {ERROR_DIRECTORY, std::system_category()};
    return {};
}
// Each file is flushed as it is prepared; there is no volume-wide flush
// for an unprivileged process.
std::error_code sync_file_system(const fs::path&) { return {}; }

// The folder is created with default security, so it inherits the parent's access. An existing
// name counts as success.
std::error_code make_private_directory(const fs::path& dir) {
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    return {};
}

// Reports false and changes nothing.
bool restrict_to_owner(const fs::path&, bool) { return false; }

// ---- stop requests

namespace {

// Shared between StopRequests and the console handler, which the system runs on a thread of its
// own. mu guards all three fields.
struct ConsoleStop {
    std::mutex mu;
    StopRequests::Callback on_stop = nullptr;
    void* context = nullptr;
    // Manual-reset event: once it is set, every wait, including later ones, returns at once.
    HANDLE done = nullptr;  // set once the saving is finished
};
ConsoleStop g_console;

// Returning FALSE passes the event on to the next handler, which by default ends the process.
BOOL WINAPI on_console_event(DWORD type) {
    StopRequests::Callback cb = nullptr;
    void* ctx = nullptr;
    HANDLE done = nullptr;
    {
        // The fields are copied under the lock and the callback runs without it, so a slow
        // callback never blocks registration or teardown.
        std::lock_guard lock(g_console.mu);
        cb = g_console.on_stop;
        ctx = g_console.context;
        done = g_console.done;
    }
    if (cb == nullptr) return FALSE;
    // Ctrl+C and Ctrl+Break: handled, the process goes on to shut down.
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        cb(ctx, StopKind::Interrupt);
        return TRUE;
    }
    // Closing the console, logging off, shutting down: the process ends
    // when this handler returns or kClosingDeadlineMs after the event,
    // whichever comes first, so it waits for the save (a little less than
    // the deadline, so the wait itself ends in good order).
    cb(ctx, StopKind::Closing);
    ::WaitForSingleObject(done, kClosingDeadlineMs - 500);
    // TRUE is returned whether the save finished or the wait ran out.
    return TRUE;
}

}  // namespace

struct StopRequests::State {
    HANDLE done = nullptr;
};

// Registration replaces any earlier callback in the shared state, so the newest StopRequests
// receives the events.
StopRequests::StopRequests(Callback on_stop, void* context) : state_(new State) {
    // Manual-reset and initially unset, so finished() releases the handler's wait whether it comes
    // before or after the event.
    state_->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard lock(g_console.mu);
        g_console.on_stop = on_stop;
        g_console.context = context;
        g_console.done = state_->done;
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
    // The event is set before the handler is removed, so a handler waiting on a close event
    // returns at once instead of running out its wait.
    finished();
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    {
        // Clearing the callback makes any later event fall through to the default handling.
        std::lock_guard lock(g_console.mu);
        g_console.on_stop = nullptr;
        g_console.context = nullptr;
        g_console.done = nullptr;
    }
    ::CloseHandle(state_->done);
    delete state_;
}

void StopRequests::finished() {
    // Can be called any number of times; setting the event again has no further effect.
    if (state_->done != nullptr) ::SetEvent(state_->done);
}

// Construction and destruction do nothing here.
BlockStopSignals::BlockStopSignals() = default;
BlockStopSignals::~BlockStopSignals() = default;

}  // namespace tavri::platform

#endif  // _WIN32
