// The session analysis report.
#pragma once

#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<Route> analysis_routes();

}  // namespace tavri::server::routes
