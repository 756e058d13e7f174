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

}  // namespace tavri::platform
