// The exporter's HTTP client: one POST over plain HTTP/1.1 to an OTLP/HTTP
// receiver, with a deadline for the whole exchange (name lookup, connect,
// send, answer).
//
// Endpoints are "http://host[:port][/base]" (the port defaults to 80);
// requests go to <base>/v1/traces, /v1/logs and /v1/metrics, the way OTLP
// exporters treat a base endpoint. https is refused (the module links no
// TLS library): a collector on the machine or the local network forwards
// over TLS. Credentials in the address (user:password@) are refused too:
// they belong in a header, whose value is never shown.
//
// Blocking; call it from the exporter's own thread or a handler that may
// wait, never under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavri/core/result.h"

namespace tavri::server::exporting {

struct Endpoint {
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t port = 80;
    std::string base_path;  // "" or "/prefix" (no trailing slash)

    // "http://host:port/prefix" (IPv6 hosts in brackets).
    std::string url() const;
    // <base>/v1/<signal>
    std::string signal_path(std::string_view signal) const;
};

// Reads an endpoint address; the error says what is wrong with it.
Result<Endpoint, std::string> parse_endpoint(std::string_view url);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    unsigned status = 0;     // 0: no answer (error says why)
    std::string body;        // at most kMaxAnswerBody bytes
    std::string error;       // connection or protocol error; empty with an answer
    std::optional<std::chrono::seconds> retry_after;  // a Retry-After header in seconds
};

inline constexpr std::size_t kMaxAnswerBody = 1 << 20;

// One request on a connection of its own, closed afterwards.
HttpAnswer http_post(const Endpoint& endpoint, const std::string& path, const HeaderList& headers,
                     std::string body, std::chrono::milliseconds timeout);

// A client that keeps its connection open between requests (HTTP/1.1
// keep-alive), so a busy exporter does not connect for every batch. A
// connection the receiver closed while idle is replaced once, within the
// same deadline. Numeric addresses connect without a name lookup. One
// thread at a time.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpAnswer post(const Endpoint& endpoint, const std::string& path, const HeaderList& headers, std::string body,
                    std::chrono::milliseconds timeout, bool keep_alive = true);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavri::server::exporting
