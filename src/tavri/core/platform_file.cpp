// The members of platform::File that are the same on every system; what
// opening, reading, writing and closing do is in platform_posix.cpp and
// platform_win32.cpp.
#include "tavri/core/platform.h"

#include <utility>

namespace tavri::platform {

File::~File() { close(); }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
}

// One part is a gathered write of it and nothing.
std::error_code File::write_all(std::string_view bytes) { return write_all(bytes, {}); }

}  // namespace tavri::platform
