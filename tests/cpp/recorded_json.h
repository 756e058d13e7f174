// The recorded JSON documents of tests/ (hook inputs, transcripts, the
// scenario corpus), for tests that hold a reader or writer to the JSON
// library's own over real inputs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>

#include "test_files.h"

namespace tavri::testing {

// Every recorded JSON document under tests/fixtures and tests/scenarios: a
// .json file whole, each non-empty line of a .jsonl file; `visit(path, text)`.
template <typename Visit>
std::size_t for_each_recorded_json(Visit visit) {
    const std::filesystem::path root = std::filesystem::path(TAVRI_SOURCE_DIR) / "tests";
    std::size_t documents = 0;
    for (const std::filesystem::path dir : {root / "fixtures", root / "scenarios"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".json" && ext != ".jsonl")) continue;
            const std::string text = read_file(entry.path());
            if (ext == ".json") {
                visit(entry.path(), text);
                ++documents;
                continue;
            }
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (line.empty()) continue;
                visit(entry.path(), line);
                ++documents;
            }
        }
    }
    return documents;
}

}  // namespace tavri::testing
