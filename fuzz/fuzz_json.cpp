// libFuzzer target: the one-pass JSON reader and writer against the
// library's parser and writer.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavri::fuzz::run_json(data, size);
    return 0;
}
