// libFuzzer target: router dispatch with raw methods, paths, queries and bodies.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavri::fuzz::use_scratch_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavri::fuzz::run_request(data, size);
    return 0;
}
