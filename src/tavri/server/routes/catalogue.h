// GET /api/v1/catalogue: what the server knows by name, for the dashboard
// and other clients, so no client keeps its own copy: the version, every
// observer, detector and strategy with its title and description (in
// the order of the server configuration's lists), the presets with their plug-in lists, and the live
// remediation and hook installation modes with what each does.
#pragma once

#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<Route> catalogue_routes();

}  // namespace tavri::server::routes
