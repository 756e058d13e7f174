// Replays every input kept for the fuzz targets (the seeds and the
// inputs that once crashed them, under fuzz/) through the same entry
// points the fuzzers use, in the normal build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../fuzz/harness.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using tavri::testing::read_file;

std::vector<fs::path> inputs(const std::string& target) {
    std::vector<fs::path> out;
    for (const char* kind : {"seeds", "regressions"}) {
        fs::path dir = fs::path(TAVRI_SOURCE_DIR) / "fuzz" / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The harness's scratch home, removed when the test is over.
struct ScratchHome {
    ~ScratchHome() {
        std::error_code ec;
        fs::remove_all(tavri::fuzz::scratch_env()->home, ec);
    }
};

}  // namespace

TEST(FuzzRegressions, RequestInputsAreAnsweredWithoutCrashing) {
    ScratchHome home;
    auto files = inputs("request");
    ASSERT_GE(files.size(), 5u);
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const std::string data = read_file(f);
        tavri::fuzz::run_request(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
}

TEST(FuzzRegressions, HookMappingInputsAreIngestedWithoutCrashing) {
    ScratchHome home;
    auto files = inputs("hook_mapping");
    ASSERT_GE(files.size(), 5u);
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const std::string data = read_file(f);
        tavri::fuzz::run_hook_mapping(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    // The seeds reached the store: the mapping produced sessions.
    EXPECT_GE(tavri::fuzz::fuzz_app()->sessions->size(), 1u);
}

TEST(FuzzRegressions, SessionFileInputsReadTheSameBothWays) {
    auto files = inputs("session_file");
    ASSERT_GE(files.size(), 3u);
    std::size_t direct = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const std::string data = read_file(f);
        direct += tavri::fuzz::run_session_file(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    // The seeds are session files the direct reader reads itself.
    EXPECT_GE(direct, 3u);
}

TEST(FuzzRegressions, JsonInputsReadAndWriteAsTheLibraryDoes) {
    auto files = inputs("json");
    ASSERT_GE(files.size(), 5u);
    std::size_t fast = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const std::string data = read_file(f);
        fast += tavri::fuzz::run_json(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    // Most seeds are recorded inputs the fast road reads itself.
    EXPECT_GE(fast, 5u);
}

TEST(FuzzRegressions, ScreeningInputsScanAsTheirPlainForms) {
    auto files = inputs("screening");
    ASSERT_GE(files.size(), 4u);
    for (const auto& f : files) {
        const std::string data = read_file(f);
        EXPECT_EQ(tavri::fuzz::screening_difference(data), std::nullopt) << f.string();
    }
}
