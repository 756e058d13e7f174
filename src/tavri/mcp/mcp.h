// Model Context Protocol integration: the registry of upstream MCP servers
// a user has added, the fixed tool and resource catalogues of the system's
// own MCP server, and the port rule of the gateway and server start
// requests. No connection is opened and no protocol message is exchanged:
// the registry lives in memory only and is not persisted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tavri/core/json.h"

namespace tavri::mcp {

struct McpServerConfig {
    std::string name;
    std::string transport;
    std::string endpoint;
};

// Declaration order: name, transport, endpoint.
OrderedJson to_json(const McpServerConfig& c);

// The registered upstream servers, oldest first. There is no duplicate
// check and no removal. Thread-safe: one mutex held for the append or the
// copy only.
class McpClient {
public:
    // Appends; returns the number of registered servers after the append.
    std::size_t add_server(McpServerConfig config);
    std::vector<McpServerConfig> servers() const;

private:
    mutable std::mutex mu_;
    std::vector<McpServerConfig> servers_;
};

struct CatalogueEntry {
    const char* key;          // tool name or resource uri
    const char* description;
};

// The tools and resources the system's own MCP server offers, in order.
const std::vector<CatalogueEntry>& tool_catalogue();
const std::vector<CatalogueEntry>& resource_catalogue();

inline constexpr std::uint16_t kDefaultStartPort = 9100;

// The port a start request asks for: a non-negative integer reduced to 16
// bits (modulo 65536); anything else, or nothing, gives 9100.
std::uint16_t requested_port(const Json* port);

}  // namespace tavri::mcp
