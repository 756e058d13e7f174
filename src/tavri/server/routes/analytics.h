// Cross-session aggregates (several values are fixed placeholders that
// belong to the answer shapes).
#pragma once

#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<Route> analytics_routes();

}  // namespace tavri::server::routes
