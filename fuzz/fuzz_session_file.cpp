// libFuzzer target: reading a stored session file, the direct reader
// against the parsed-tree path.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavri::fuzz::run_session_file(data, size);
    return 0;
}
