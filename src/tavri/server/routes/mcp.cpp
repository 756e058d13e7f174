// The MCP routes: the registry of upstream servers, gateway and own-server
// status and start acknowledgements, and the own server's fixed tool and
// resource catalogues. Nothing is started or connected.
#include "tavri/mcp/mcp.h"
#include "tavri/server/routes/route_util.h"

namespace tavri::server::routes {

namespace {

using namespace tavri::mcp;

Response list_servers(const AppState& app, const Request&) {
    // auto drops the reference, so servers is a value of its own. The count and the list below
    // come from that same value and agree.
    auto servers = app.mcp_client->servers();
    OrderedJson list = OrderedJson::array();
    for (const auto& s : servers) list.push_back(to_json(s));
    // OrderedJson keeps insertion order, so count is written before servers.
    OrderedJson out = OrderedJson::object();
    out["count"] = servers.size();
    out["servers"] = std::move(list);
    return record_response(out);
}

Response add_server(const AppState& app, const Request& req) {
    // Missing members take defaults: name "unnamed" and transport "stdio".
    McpServerConfig c{body_text(req, "name", "unnamed"), body_text(req, "transport", "stdio"),
                      body_text(req, "endpoint")};
    // The name is copied before c is moved into add_server, since a moved-from string cannot be
    // relied on.
    std::string name = c.name;
    // add_server returns the count after adding, and that count is echoed.
    std::size_t count = app.mcp_client->add_server(std::move(c));
    return Response::json(Json{{"added", name}, {"count", count}});
}

// Acknowledged only: the registry keeps no removal.
Response remove_server(const AppState&, const Request& req) {
    // Only echoes the path name; the list from list_servers is unchanged.
    return Response::json(Json{{"removed", req.param("name")}});
}

Response discover(const AppState&, const Request&) {
    return Response::json(Json{{"discovered", Json::array()}, {"count", 0}});
}

Response gateway_status(const AppState&, const Request&) {
    return Response::json(Json{{"gateway", "not_started"}, {"port", 0}, {"upstream_count", 0}});
}

Response start_gateway(const AppState&, const Request& req) {
    // The port answered is whatever requested_port makes of the body's port member, which is a
    // null pointer when absent. Nothing is started.
    return Response::json(Json{{"gateway", "started"}, {"port", requested_port(json_member(body_of(req), "port"))}});
}

Response tavri_server_status(const AppState&, const Request&) {
    return Response::json(Json{{"mcp_server", "not_started"}, {"port", 0}});
}

Response start_tavri_server(const AppState&, const Request& req) {
    return Response::json(
        Json{{"mcp_server", "started"}, {"port", requested_port(json_member(body_of(req), "port"))}});
}

// key_name is the name given to each entry's key: "name" for tools, "uri" for resources. Ordered
// objects keep that key before description.
OrderedJson catalogue(const std::vector<CatalogueEntry>& entries, const char* key_name) {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : entries) {
        OrderedJson j = OrderedJson::object();
        j[key_name] = e.key;
        j["description"] = e.description;
        list.push_back(std::move(j));
    }
    return list;
}

Response list_tools(const AppState&, const Request&) {
    OrderedJson out = OrderedJson::object();
    out["tools"] = catalogue(tool_catalogue(), "name");
    return record_response(out);
}

Response list_resources(const AppState&, const Request&) {
    OrderedJson out = OrderedJson::object();
    out["resources"] = catalogue(resource_catalogue(), "uri");
    return record_response(out);
}

}  // namespace

std::vector<Route> mcp_routes() {
    // The two POST rows ask the router for a JSON body.
    return {
        {"GET", "/api/v1/mcp/servers", list_servers},
        {"POST", "/api/v1/mcp/servers", add_server, true},
        {"DELETE", "/api/v1/mcp/servers/{name}", remove_server},
        {"GET", "/api/v1/mcp/discover", discover},
        {"GET", "/api/v1/mcp/gateway", gateway_status},
        {"POST", "/api/v1/mcp/gateway", start_gateway, true},
        {"GET", "/api/v1/mcp/server", tavri_server_status},
        {"POST", "/api/v1/mcp/server", start_tavri_server, true},
        {"GET", "/api/v1/mcp/server/tools", list_tools},
        {"GET", "/api/v1/mcp/server/resources", list_resources},
    };
}

}  // namespace tavri::server::routes
