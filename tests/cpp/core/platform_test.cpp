/*
 * Exercises the platform layer against real files: opening by mode, reading at offsets, file
 * identity and current path, locks between open files, exclusive creation and whole replacement,
 * random bytes, process checks and UTF-8 paths. Dir names its folder from eight random bytes and
 * removes the whole tree when it goes out of scope, so each test works in its own empty directory.
 * Calls returning an error code are checked with ASSERT_FALSE, since an empty code means success.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavri/core/atomic_file.h"
#include "tavri/core/platform.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tavri;

namespace {

struct Dir {
    fs::path path;
    Dir() {
        std::uint64_t n = 0;
        platform::random_bytes(&n, sizeof n);
        path = fs::temp_directory_path() / ("tavri-platform-" + std::to_string(n));
        fs::create_directories(path);
    }
    ~Dir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Binary mode writes the bytes unchanged, and the temporary stream closes at the end of the
// statement, so the file is complete before the next line opens it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(Platform, OpenFileReadsAtOffsetsAndKnowsItsIdentityAndPath) {
    Dir d;
    const fs::path p = d.path / "t.jsonl";
    write(p, "0123456789");
    std::error_code ec;
    platform::File f = platform::File::open(p, platform::File::Open::ReadNoFollow, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(f.read_at(3, 4), std::optional<std::string>("3456"));
    // Short reads are not errors: from offset 8 only two of the 100 bytes exist, and offset 20
    // past the end gives an empty string rather than nullopt.
    EXPECT_EQ(f.read_at(8, 100), std::optional<std::string>("89"));  // short at the end
    EXPECT_EQ(f.read_at(20, 5), std::optional<std::string>(""));
    const auto info = f.info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, 10u);
    EXPECT_EQ(platform::file_info(p)->id, info->id);
    // Compared with the canonical form so that links or redundant parts in the temporary folder's
    // path do not affect the result.
    EXPECT_EQ(f.current_path(), fs::canonical(p));

    // Another file has another identity; a replaced name is a new file.
    write(d.path / "u", "x");
    EXPECT_NE(platform::file_info(d.path / "u")->id, info->id);
    // Moving u over p gives the name p another file identity, while the handle opened earlier
    // keeps reading the original bytes.
    ASSERT_FALSE(platform::replace_file(d.path / "u", p));
    EXPECT_NE(platform::file_info(p)->id, info->id);
    EXPECT_EQ(f.read_at(0, 3), std::optional<std::string>("012"));  // the open file is still the old one
}

TEST(Platform, ALinkOrADirectoryIsNotOpenedAsARegularFile) {
    Dir d;
    write(d.path / "real", "x");
    std::error_code ec;
    fs::create_symlink(d.path / "real", d.path / "link", ec);
    if (!ec) {
        platform::File f = platform::File::open(d.path / "link", platform::File::Open::ReadNoFollow, ec);
        EXPECT_TRUE(ec || !f.info() || !f.info()->regular);
    }
    platform::File dir = platform::File::open(d.path, platform::File::Open::ReadNoFollow, ec);
    EXPECT_TRUE(ec || !dir.info()->regular);
}

TEST(Platform, LockIsExclusivePerOpenFileAndSeenFromOutside) {
    Dir d;
    const fs::path p = d.path / "server.lock";
    std::error_code ec;
    // The lock file does not exist yet, so this open must create it.
    platform::File a = platform::File::open(p, platform::File::Open::ReadWritePrivate, ec);
    ASSERT_FALSE(ec);
    EXPECT_FALSE(platform::lock_held_elsewhere(p));
    EXPECT_EQ(a.try_lock(ec), std::optional<bool>(true));
    platform::File b = platform::File::open(p, platform::File::Open::ReadWritePrivate, ec);
    // The lock belongs to the open file, not the process: a second handle in the same process is
    // refused.
    EXPECT_EQ(b.try_lock(ec), std::optional<bool>(false));
    EXPECT_TRUE(platform::lock_held_elsewhere(p));
    ASSERT_FALSE(a.rewrite("{\"pid\":1}\n"));
    EXPECT_EQ(b.read_at(0, 100), std::optional<std::string>("{\"pid\":1}\n"));  // the lock keeps no reader out
    a.close();
    // Closing a releases its lock, which both the outside check and b's next try_lock observe.
    EXPECT_FALSE(platform::lock_held_elsewhere(p));
    EXPECT_EQ(b.try_lock(ec), std::optional<bool>(true));
}

TEST(Platform, NewFilesAreExclusiveAndReplacementIsWhole) {
    Dir d;
    const fs::path target = d.path / "settings.json", temp = d.path / ".settings.json.tmp";
    write(target, "old");
    const char* step = nullptr;
    ASSERT_FALSE(platform::write_new_file(temp, "new", platform::inspect_target(target),
                                          platform::NewFileAccess::AsBefore, &step));
    // Creation is exclusive: an existing temp file is never overwritten, and the call reports
    // file_exists instead.
    EXPECT_EQ(platform::write_new_file(temp, "again", {}, platform::NewFileAccess::Private, &step),
              std::errc::file_exists);
    // Flush, replace, then sync the folder: the data reaches disk before the rename, and the
    // rename itself is persisted afterwards.
    ASSERT_FALSE(platform::flush_file(temp));
    ASSERT_FALSE(platform::replace_file(temp, target));
    ASSERT_FALSE(platform::sync_directory(d.path));
    EXPECT_EQ(tavri::testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(temp));
}

TEST(Platform, RandomBytesAndProcesses) {
    std::array<unsigned char, 32> a{}, b{};
    platform::random_bytes(a.data(), a.size());
    platform::random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_TRUE(platform::process_may_be_running(platform::process_id()));
    EXPECT_FALSE(platform::process_may_be_running(0x7ffffff0));  // beyond any process id in use
}

TEST(Platform, Utf8PathsRoundTrip) {
    const std::string name = "C\xc3\xa9line/\xe6\x97\xa5\xe6\x9c\xac";  // Céline/日本
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(name)), name);
}

// A folder and a file named outside any ANSI code page (on Windows every
// call must take the wide-character road for these to work).
TEST(Platform, FilesUnderNonAsciiNamesAreWrittenReplacedAndOpened) {
    Dir d;
    const fs::path folder = d.path / platform::path_from_utf8("Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac");  // Zoë 日本
    ASSERT_FALSE(platform::make_private_directory(folder));
    const fs::path target = folder / platform::path_from_utf8("s\xc3\xa9" "ance-\xf0\x9f\x93\x9d.json");  // séance-📝
    ASSERT_TRUE(write_file_atomically(target, "first").ok());
    // The second atomic write replaces an existing file rather than creating a new one.
    ASSERT_TRUE(write_file_atomically(target, "second").ok());
    EXPECT_EQ(tavri::testing::read_file(target), "second");

    std::error_code ec;
    platform::File f = platform::File::open(target, platform::File::Open::ReadNoFollow, ec);
    ASSERT_FALSE(ec) << platform::describe(ec);
    EXPECT_EQ(f.read_at(0, 100), std::optional<std::string>("second"));
    ASSERT_TRUE(f.current_path());
    // The path recovered from the open handle keeps the Unicode file name exactly.
    EXPECT_EQ(platform::path_to_utf8(f.current_path()->filename()), "s\xc3\xa9" "ance-\xf0\x9f\x93\x9d.json");
    EXPECT_EQ(platform::file_info(target)->id, f.info()->id);

    std::FILE* c = platform::open_c_file(target, "rb");
    ASSERT_NE(c, nullptr);
    char buf[16] = {};
    // The C stdio handle reads the six bytes of "second", so fread stops short of the 16-byte
    // buffer.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, c), 6u);
    std::fclose(c);
    // Only the file itself: no temporary file left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(platform::path_to_utf8(e.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"s\xc3\xa9" "ance-\xf0\x9f\x93\x9d.json"});
}
