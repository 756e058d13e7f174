// libFuzzer target: router dispatch with raw methods, paths, queries and bodies.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/tavri-fuzz-home-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("HOME", dir, 1);
    ::setenv("USERPROFILE", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavri::fuzz::run_request(data, size);
    return 0;
}
