// libFuzzer target: the credential and injection scans against their plain
// forms (screening_compare.h).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavri::fuzz::run_screening(data, size);
    return 0;
}
