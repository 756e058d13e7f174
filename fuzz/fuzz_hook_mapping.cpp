// libFuzzer target: hook envelope reading, hook-to-event mapping and ingestion.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavri::fuzz::use_scratch_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavri::fuzz::run_hook_mapping(data, size);
    return 0;
}
