// What the server checks and prepares before it loads anything.
//
// run_start_checks, in order:
//   1. raises the soft descriptor limit to the hard one (live_limits.h), so
//      a burst of connections does not run out of descriptors at 1,024;
//   2. takes the home's lock (home_guard.h): another server running for
//      this home ends the start with an error naming its port; a lock that
//      cannot be taken for another reason (a read-only home) is told and
//      the start goes on;
//   3. makes ~/.tavri and ~/.tavri/sessions 0700 and the files in them
//      0600;
//   4. finds out whether sessions can be saved, and tells it now rather
//      than at the first save;
//   5. reads the install token, or writes a new one (install_token.h); one
//      that cannot be written holds for this run only, which is told.
// Every notice goes to `say` (the operator's console) and the log.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/result.h"
#include "tavri/server/app/home_guard.h"
#include "tavri/server/app/install_token.h"

namespace tavri::server {

struct StartChecks {
    HomeLock lock;                                // not held when it could not be taken
    std::optional<std::string> storage_problem;  // why sessions cannot be saved
    InstallToken token;
};

Result<StartChecks, std::string> run_start_checks(const std::filesystem::path& home,
                                                  const std::function<void(std::string_view)>& say);

}  // namespace tavri::server
