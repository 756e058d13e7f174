// Event times at the edges of their range, and whole-file replacement.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tavri/core/atomic_file.h"
#include "tavri/core/events.h"
#include "tavri/core/platform.h"
#include "tavri/core/time.h"

namespace fs = std::filesystem;
using namespace tavri;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("tavri-files-" + std::to_string(rd()) + std::to_string(platform::process_id()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

#if !defined(_WIN32)
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}
#endif

bool writable(const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none; }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---- times ----

TEST(TimestampRange, EdgesRoundTripExactlyAndAnythingBeyondIsRefused) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    };
    const Case cases[] = {
        // The last and first instants a Timestamp holds, to the nanosecond.
        {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
        {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
        {"1677-09-21T00:12:43.999Z", "1677-09-21T00:12:43.999Z"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        // One nanosecond past either end, and the far years of RFC 3339.
        {"2262-04-11T23:47:16.854775808Z", nullptr},
        {"1677-09-21T00:12:43.145224191Z", nullptr},
        {"9999-12-31T23:59:59Z", nullptr},
        {"9999-12-31T23:59:59.999999999Z", nullptr},
        {"0001-01-01T00:00:00Z", nullptr},
        {"0000-01-01T00:00:00Z", nullptr},
        {"2300-01-01T00:00:00Z", nullptr},
        {"1600-01-01T00:00:00Z", nullptr},
        // An offset that carries an in-range local time out of the range.
        {"2262-04-11T23:00:00-01:00", nullptr},
        {"2262-04-11T23:47:16.854775807+00:01", "2262-04-11T23:46:16.854775807Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_rfc3339(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(t) << format_rfc3339(*t);
        } else {
            ASSERT_TRUE(t);
            EXPECT_EQ(format_rfc3339(*t), c.written);
        }
    }
    // The extreme values themselves format without overflow.
    EXPECT_EQ(format_rfc3339(Timestamp::min()), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(format_rfc3339(Timestamp::max(), UtcSuffix::PlusZero), "2262-04-11T23:47:16.854775807+00:00");
    EXPECT_EQ(format_iso_millis(Timestamp::min()), "1677-09-21T00:12:43.145Z");
    EXPECT_EQ(format_iso_millis(parse_rfc3339("1969-12-31T23:59:59.9999Z").value()), "1969-12-31T23:59:59.999Z");
}

TEST(TimestampRange, EventWithAFarTimeFailsToReadInsteadOfChangingIt) {
    for (const char* text : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
        SCOPED_TRACE(text);
        Json j = {{"type", "thinking_end"}, {"agent_id", "a"}, {"timestamp", text}};
        auto r = event_from_json(j);
        ASSERT_FALSE(r.ok()) << (*event_to_json(*r))["timestamp"];
        EXPECT_EQ(r.error().kind, JsonError::Kind::InvalidValue);
        EXPECT_EQ(r.error().field, "timestamp");
    }
}

// ---- atomic file writes ----

// Permission bits, the umask and owners are POSIX's; on Windows a new file
// takes the folder's inherited access (see core/platform.h).
#if !defined(_WIN32)
TEST(AtomicFile, PrivateFilesAreOwnerOnlySharedOnesKeepTheirMode) {
    TempDir tmp;
    struct Case {
        const char* name;
        mode_t mode;  // 0: the file does not exist beforehand
    };
    const Case cases[] = {{"private", 0600}, {"group", 0640}, {"shared", 0644}, {"script", 0755},
                          {"odd", 0604},     {"new", 0}};
    const mode_t saved_mask = ::umask(022);
    // Whatever the umask: a private file is 0600, a shared one keeps its
    // mode (a new one gets the umask's).
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        ::umask(mask);
        for (FileAccess access : {FileAccess::Private, FileAccess::AsBefore}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (access == FileAccess::Private ? " private" : " as before") +
                             " umask " + std::to_string(mask));
                const fs::path p = tmp.path / c.name;
                fs::remove(p);
                if (c.mode != 0) {
                    write_text(p, "old");
                    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
                }
                auto r = write_file_atomically(p, "new text", AtomicWrite::SyncDirectory, access);
                ASSERT_TRUE(r.ok()) << r.error().message;
                EXPECT_EQ(read_text(p), "new text");
                const mode_t shared = c.mode != 0 ? c.mode : (0666 & ~mask);
                EXPECT_EQ(stat_of(p).st_mode & 07777, access == FileAccess::Private ? 0600 : shared);
            }
        }
    }
    ::umask(saved_mask);
    // The default is private.
    ASSERT_TRUE(write_file_atomically(tmp.path / "shared", "again").ok());
    EXPECT_EQ(stat_of(tmp.path / "shared").st_mode & 07777, 0600u);
    // Only the target files: no temporary file stays behind.
    EXPECT_EQ(names_in(tmp.path).size(), std::size(cases));

    if (::geteuid() == 0) {
        const fs::path p = tmp.path / "foreign";
        write_text(p, "old");
        ASSERT_EQ(::chown(p.c_str(), 4242, 4343), 0);
        ASSERT_TRUE(write_file_atomically(p, "x").ok());
        EXPECT_EQ(stat_of(p).st_uid, 4242u);
        EXPECT_EQ(stat_of(p).st_gid, 4343u);
    }
}
#endif

TEST(AtomicFile, ReadOnlyTargetIsReportedAndLeftAlone) {
    TempDir tmp;
    // (Windows knows only the read-only attribute: every mode here sets it.)
    for (unsigned mode : {0444, 0400, 0555}) {
        SCOPED_TRACE(mode);
        const fs::path p = tmp.path / "settings.json";
        fs::remove(p);
        write_text(p, "{\"keep\": 1}");
        fs::permissions(p, static_cast<fs::perms>(mode));
        ASSERT_FALSE(writable(p));
        const auto identity = platform::file_info(p)->id;

        auto r = write_file_atomically(p, "{}");

        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, FileWriteError::Kind::ReadOnly);
        EXPECT_NE(r.error().message.find("settings.json is read-only"), std::string::npos) << r.error().message;
        EXPECT_EQ(read_text(p), "{\"keep\": 1}");
        EXPECT_EQ(platform::file_info(p)->id, identity);
        EXPECT_FALSE(writable(p));
#if !defined(_WIN32)
        EXPECT_EQ(stat_of(p).st_mode & 07777, mode);
#endif
        EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"settings.json"});
        fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);  // (Windows removes no read-only file)
    }
}

TEST(AtomicFile, LinksAreNeverFollowedAndFailuresLeaveNoTemporaryFile) {
    TempDir tmp;
    const fs::path outside = tmp.path / "outside.txt";
    write_text(outside, "precious");
    const fs::path dir = tmp.path / "d";
    fs::create_directories(dir);

    // A link at the target is replaced by the file itself. (Where no link
    // can be made - Windows without the privilege, or libstdc++ there -
    // the target is a plain file.)
    std::error_code link_error;
    fs::create_symlink(outside, dir / "a.json", link_error);
    ASSERT_TRUE(write_file_atomically(dir / "a.json", "mine").ok());
    EXPECT_FALSE(fs::is_symlink(dir / "a.json"));
    EXPECT_EQ(read_text(dir / "a.json"), "mine");
    EXPECT_EQ(read_text(outside), "precious");
#if !defined(_WIN32)
    EXPECT_FALSE(link_error) << link_error.message();
#endif

    // A directory in the way, and a missing directory, are errors.
    fs::create_directories(dir / "b.json");
    auto r = write_file_atomically(dir / "b.json", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FileWriteError::Kind::Io);
    r = write_file_atomically(dir / "missing" / "c.json", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FileWriteError::Kind::Io);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(AtomicFile, StaleTemporaryFilesOfDeadWritersAreRemoved) {
    TempDir tmp;
    const std::string hex = "0123456789abcdef";
    const std::string dead = "2147483646";  // beyond any pid the kernel hands out
    const std::string self = std::to_string(platform::process_id());
    struct Case {
        std::string name;
        bool old;  // last modified an hour ago
        bool removed;
    };
    std::vector<Case> cases = {
        {".a.json.tavri-" + dead + "-" + hex + ".tmp", false, true},
        {".c.json.tavri-" + self + "-" + hex + ".tmp", true, false},  // our own write in progress
        {"a.json", true, false},
        {".a.json.tavri-" + dead + "-0123456789abcdeg.tmp", true, false},  // not our pattern
        {".a.json.tavri-" + dead + "-" + hex + ".tmp.bak", true, false},
        {".tavri-" + dead + "-" + hex + ".tmp", true, false},
        {"notes.tmp", true, false},
    };
#if !defined(_WIN32)
    // (Windows has no process that runs on every machine under a known id.)
    cases.push_back({".a.json.tavri-1-" + hex + ".tmp", false, false});  // a running writer (pid 1)
    cases.push_back({".b.json.tavri-1-" + hex + ".tmp", true, true});    // ... unless it is old: the pid was reused
#endif
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& c : cases) {
        write_text(tmp.path / c.name, "partial");
        if (c.old) fs::last_write_time(tmp.path / c.name, hour_ago);
    }
    // A directory of our pattern is not touched either.
    fs::create_directories(tmp.path / (".d.json.tavri-" + dead + "-" + hex + ".tmp"));

    std::size_t expected = 0;
    for (const auto& c : cases) expected += c.removed;
    EXPECT_EQ(remove_stale_temp_files(tmp.path), expected);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp.path / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(tmp.path / (".d.json.tavri-" + dead + "-" + hex + ".tmp")));

    // Earlier versions' names, through the caller's recogniser.
    write_text(tmp.path / "x.json.12.tmp", "partial");
    auto legacy = [](std::string_view n) -> long { return n == "x.json.12.tmp" ? 2147483646 : 0; };
    EXPECT_EQ(remove_stale_temp_files(tmp.path, legacy), 1u);
    EXPECT_FALSE(fs::exists(tmp.path / "x.json.12.tmp"));
}
