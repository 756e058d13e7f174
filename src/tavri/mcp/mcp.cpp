/*
 * Keeps the upstream MCP server list behind a mutex, serves the fixed tool and resource
 * catalogues, and turns a start request's port field into a port number.
 */
#include "tavri/mcp/mcp.h"

namespace tavri::mcp {

OrderedJson to_json(const McpServerConfig& c) {
    OrderedJson j = OrderedJson::object();
    j["name"] = c.name;
    j["transport"] = c.transport;
    j["endpoint"] = c.endpoint;
    return j;
}

std::size_t McpClient::add_server(McpServerConfig config) {
    std::lock_guard lock(mu_);
    servers_.push_back(std::move(config));
    // The size is read under the same lock, so each of several concurrent adds gets a distinct
    // count.
    return servers_.size();
}

std::vector<McpServerConfig> McpClient::servers() const {
    std::lock_guard lock(mu_);
    return servers_;
}

const std::vector<CatalogueEntry>& tool_catalogue() {
    // A function-local static is built once on the first call, even when first calls are
    // concurrent, and the returned reference stays valid for the rest of the program.
    static const std::vector<CatalogueEntry> v{
        {"tavri.run_agent", "Start agent with Tavri harness"},
        {"tavri.pause_session", "Pause a running session"},
        {"tavri.resume_session", "Resume a paused session"},
        {"tavri.explain_session", "Get audit report"},
    };
    return v;
}

const std::vector<CatalogueEntry>& resource_catalogue() {
    static const std::vector<CatalogueEntry> v{
        {"tavri://sessions", "List active sessions"},
        {"tavri://sessions/{id}/health", "Health score"},
        {"tavri://sessions/{id}/audit", "Audit trail"},
        {"tavri://sessions/{id}/interventions", "Intervention history"},
        {"tavri://detectors", "Available detectors"},
        {"tavri://strategies", "Available strategies"},
    };
    return v;
}

std::uint16_t requested_port(const Json* port) {
    if (port == nullptr) return kDefaultStartPort;
    auto n = json_u64(*port);
    if (!n) return kDefaultStartPort;
    // Masking keeps the low 16 bits: 70000 gives 4464 and 65536 gives 0.
    return static_cast<std::uint16_t>(*n & 0xFFFFu);
}

}  // namespace tavri::mcp
