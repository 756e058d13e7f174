// The cloud deployment routes. No provider is contacted: the catalogue is
// fixed and configuration and deployment requests are acknowledged.
#include "tavri/server/routes/route_util.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tavri::server::routes {

namespace {

Response list_providers(const AppState&, const Request&) {
    static const std::array<std::pair<const char*, std::vector<std::string>>, 3> providers{{
        {"aws", {"us-east-1", "us-west-2", "eu-west-1", "ap-southeast-1"}},
        {"azure", {"eastus", "westeurope", "southeastasia"}},
        {"gcp", {"us-central1", "europe-west1", "asia-east1"}},
    }};
    Json list = Json::array();
    for (const auto& [name, regions] : providers)
        list.push_back(Json{{"name", name}, {"regions", regions}, {"status", "not_configured"}});
    return Response::json(Json{{"providers", std::move(list)}});
}

Response configure(const AppState&, const Request& req) {
    auto region = json_str(body_of(req), "region");
    return Response::json(Json{{"configured", req.param("provider")},
                               {"region", or_null(region)},
                               {"status", "ok"}});
}

// Every provider, known or not, reports "configured" here although the
// catalogue lists them as not configured; callers of this route may rely
// on the answer as it stands.
Response provider_status(const AppState&, const Request& req) {
    return Response::json(Json{{"provider", req.param("provider")}, {"status", "configured"}, {"connected", false}});
}

Response deploy(const AppState&, const Request& req) {
    return Response::json(Json{
        {"deployed", true}, {"provider", body_text(req, "provider", "aws")}, {"message", "Deployment initiated"}});
}

}  // namespace

std::vector<Route> cloud_routes() {
    return {
        {"GET", "/api/v1/cloud/providers", list_providers},
        {"POST", "/api/v1/cloud/providers/{provider}/configure", configure, true},
        {"GET", "/api/v1/cloud/providers/{provider}/status", provider_status},
        {"POST", "/api/v1/cloud/deploy", deploy, true},
    };
}

}  // namespace tavri::server::routes
