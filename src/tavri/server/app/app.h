// The dashboard server's application frame: the state every handler
// receives, the plain request and response values handlers work with, and
// the router that matches a request to a handler.
//
// Nothing here includes the HTTP library: the socket side (server.cpp)
// converts to and from these values, so handlers and their tests compile
// without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavri/core/env.h"
#include "tavri/core/json.h"
#include "tavri/mcp/mcp.h"
#include "tavri/server/app/api_keys.h"
#include "tavri/server/app/harness_config.h"
#include "tavri/server/app/home_guard.h"
#include "tavri/server/app/hook_activity.h"
#include "tavri/server/app/live_limits.h"
#include "tavri/server/store/limits.h"
#include "tavri/server/store/store.h"
#include "tavri/server/store/journal.h"

namespace tavri::server {

namespace exporting {
class Exporter;
}

// Shared by all handlers; all mutation goes through the locks inside.
struct AppState {
    // The home folder, environment variables and clock the handlers use
    // (core/env.h); never null once made by make_app_state.
    SharedEnv env;
    SharedSessionStore sessions;
    SharedHarnessConfig harness_config;
    // The write-ahead journal of session changes (null: none, as in tests
    // that use a store alone). Handlers that change a session bracket the
    // change with journal_begin / journal_commit (routes/journaled.h).
    SharedJournal journal;
    // Process-wide integration state, each behind its own lock, living for
    // the server run and never persisted: issued API keys and the
    // registered upstream MCP servers.
    std::shared_ptr<ApiKeyStore> api_keys = std::make_shared<ApiKeyStore>();
    std::shared_ptr<mcp::McpClient> mcp_client = std::make_shared<mcp::McpClient>();
    // The OpenTelemetry export (server/export/exporter.h): its settings,
    // its queue and its sending thread. Made by make_app_state.
    std::shared_ptr<exporting::Exporter> exporter;
    // When each hook type last reached this server (hook_activity.h).
    std::shared_ptr<HookActivity> hook_activity;  // made by make_app_state, since env->now()
    // How many live subscribers there may be (live_limits.h).
    std::shared_ptr<LiveLimits> live_limits = std::make_shared<LiveLimits>();
    // Whether sessions can be saved (home_guard.h), shown by the readiness route.
    std::shared_ptr<StorageHealth> storage = std::make_shared<StorageHealth>();
    // The install token every state-changing request must carry
    // (install_token.h); empty: none is asked for (a router used as a
    // library, without a server).
    std::string install_token;
};
using SharedAppState = std::shared_ptr<const AppState>;

// Builds the state around an existing store, with the default configuration,
// in the surroundings `env` gives (never null: the server makes it with
// Env::from_process(), a test over a folder of its own).
SharedAppState make_app_state(SharedSessionStore sessions, SharedEnv env, SharedJournal journal = nullptr,
                              std::string install_token = {});

struct Request {
    std::string method;  // upper case as sent ("GET")
    std::string target;  // as sent: path and query
    std::string path;    // raw (still percent-encoded) path
    std::string query;   // raw query, without '?'
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // Filled by the router before the handler runs:
    std::map<std::string, std::string> params;  // decoded {name} segments
    std::optional<Json> json;                   // parsed body on JSON routes

    // Decoded query parameters ('+' is a blank; the first of repeated keys wins).
    std::map<std::string, std::string> query_params() const;
    std::optional<std::string> header(std::string_view lower_name) const;
    std::string param(const std::string& name) const;
};

struct Response {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Response json(const Json& body, unsigned status = 200);
    static Response text(unsigned status, std::string content_type, std::string body);
    // A request-layer rejection: `status` with {"error": reason}.
    static Response error(unsigned status, std::string_view reason);
};

using Handler = std::function<Response(const AppState&, const Request&)>;

struct Route {
    std::string method;   // "GET", "POST", "PUT", "DELETE"
    std::string pattern;  // "/api/v1/sessions/{id}"
    Handler handler;
    bool json_body = false;  // the body must be JSON; parsed into Request::json
};

// The complete route table of the server (route_table.cpp).
std::vector<Route> route_table();

// ---- long-lived answers ----
//
// Some routes do not answer with one finished response but keep the
// connection: a WebSocket or a server-sent-events stream. Their handlers
// return what the connection should become; the socket side then carries it
// out. They stay free of the HTTP library like every other handler.

// Upgrade the connection to a WebSocket serving live session events; it
// keeps the tickets it was admitted with while it is open.
struct WebSocketUpgrade {
    LiveTickets tickets;
};
// Where an event stream takes its texts from. next() gives the next event's
// data text (Data), the subscriber's last text before it is dropped for
// falling behind (Lagged: sent as an event named "lagged", then the stream
// ends), says there is none yet (Empty: the stream then asks
// notify_when_ready to wake it once, from any thread) or that the stream is
// over (Closed). lapped() says whether the source already lost values this
// subscriber had not taken (the stall watch of net/streams.h). Called from
// the connection's own strand only.
class StreamSource {
public:
    enum class Next { Data, Lagged, Empty, Closed };
    virtual ~StreamSource() = default;
    virtual Next next(std::string& data) = 0;
    virtual void notify_when_ready(std::function<void()> wake) = 0;
    virtual bool lapped() const = 0;
};
// Answer 200 text/event-stream and send every value the receiver yields as
// one event; a receiver that is already closed gives an empty stream.
// When `source` is set it is streamed instead of the receiver. The stream
// keeps the tickets it was admitted with while it is open.
struct EventStream {
    LiveChannel::Receiver receiver;
    std::shared_ptr<StreamSource> source;
    LiveTickets tickets;
};
using StreamResult = std::variant<Response, WebSocketUpgrade, EventStream>;
using StreamHandler = std::function<StreamResult(const AppState&, const Request&)>;

struct StreamRoute {
    std::string method;  // "GET"
    std::string pattern;
    StreamHandler handler;
};

// The routes answered with a WebSocket or an event stream (route_table.cpp).
std::vector<StreamRoute> stream_route_table();

// Percent-decodes one path segment; nothing for a broken escape or a result
// that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);

class Router {
public:
    Router(std::vector<Route> routes, Handler fallback, std::vector<StreamRoute> streams = {});

    // Matches and runs the handler. Known path with an unregistered method:
    // 405 with an Allow header; unknown path: the fallback; malformed
    // parameter segment or non-JSON body on a JSON route: 400. HEAD is served
    // by the GET handler with the body dropped by the socket side. A
    // handler that throws is answered 500, never taken further.
    // A stream route matched here is answered 400 (it needs a connection
    // that can be kept; use route()).
    Response dispatch(const AppState& app, Request& req) const;
    // The same for the socket side: plain routes give their Response, stream
    // routes what the connection becomes. HEAD is not served by stream
    // routes (405).
    StreamResult route(const AppState& app, Request& req) const;

private:
    struct Segment {
        std::string text;
        bool param = false;
    };
    struct Entry {
        const std::string* method;
        const Route* plain = nullptr;
        const StreamRoute* stream = nullptr;
    };
    struct PathEntry {
        std::vector<Segment> segments;
        std::vector<Entry> routes;
    };
    void add_path(const std::string& pattern, Entry e);
    const PathEntry* match(const std::vector<std::string_view>& segs) const;

    std::vector<Route> routes_;
    std::vector<StreamRoute> streams_;
    std::vector<PathEntry> paths_;
    Handler fallback_;
};

// The index-page handler used as the fallback for unknown paths.
Response serve_index(const AppState&, const Request&);

}  // namespace tavri::server
