// The audit trail of a session: the raw trail with the query echoed, a short
// report, an export acknowledgement and a replay timeline.
#pragma once

#include <vector>

#include "tavri/server/app/app.h"

namespace tavri::server::routes {

std::vector<Route> audit_routes();

}  // namespace tavri::server::routes
