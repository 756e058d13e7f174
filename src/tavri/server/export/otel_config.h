// The settings of the OpenTelemetry export: the "opentelemetry" target of
// the export routes, set by PUT /api/v1/export/configs/opentelemetry, by
// serve(otlp_endpoint=, otlp_headers=), by `tavri serve --otlp-endpoint`
// and by TAVRI_OTLP_ENDPOINT / TAVRI_OTLP_HEADERS, and kept across restarts
// in <home>/.tavri/export.json.
//
// Header values may carry credentials, so they are never shown and never
// written to disk: answers mask them ("********"), and the file keeps a
// header's name only, or its value when it is a reference to an
// environment variable ("${env:NAME}", read when a request is sent). A
// header given as a plain value lasts for the server run; the next start
// takes it again from the arguments or the environment.
//
// Pure functions, except the file's load and save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavri/core/env.h"
#include "tavri/core/json.h"
#include "tavri/core/result.h"
#include "tavri/server/export/http_post.h"
#include "tavri/server/export/otlp_encode.h"

namespace tavri::server::exporting {

inline constexpr const char* kOtelTarget = "opentelemetry";
inline constexpr const char* kMaskedValue = "********";

struct ConfigLimits {
    static constexpr std::uint32_t kMaxBatchSize = 10'000;
    static constexpr std::uint32_t kMaxFlushIntervalSecs = 3'600;
    static constexpr std::uint32_t kMaxQueueSize = 1'000'000;
};

struct OtelConfig {
    bool enabled = false;
    std::string endpoint;  // "" until one is set
    std::uint32_t batch_size = 100;
    std::uint32_t flush_interval_secs = 30;
    // name -> value as given: a plain value, "${env:NAME}", or "" for a
    // header whose plain value was not kept across a restart.
    std::map<std::string, std::string> headers;
    Protocol protocol = Protocol::Protobuf;
    bool gzip = true;
    bool include_user = false;
    std::uint32_t max_queue_size = 8192;  // records per signal waiting to be sent

    bool operator==(const OtelConfig&) const = default;
};

// The answer form: every member, header values masked (references shown).
Json config_to_json(const OtelConfig& c);
// The file form: header values only when they are references, else null.
Json config_to_file_json(const OtelConfig& c);
// The file form read back; members missing or of a wrong type keep their
// defaults; an endpoint that no longer parses disables the export.
OtelConfig config_from_file_json(const Json& v);

// A PUT body applied to `current`. Members of the wrong type count as
// missing (they keep the current value); a value out of range, an endpoint
// that does not parse, a bad header or enabling without an endpoint is an
// error naming the member. A header value equal to kMaskedValue keeps the
// current value of that header (the form a GET returned, sent back).
Result<OtelConfig, std::string> apply_config_update(const OtelConfig& current, const Json& body);

// "k1=v1,k2=v2" (the OTEL_EXPORTER_OTLP_HEADERS form: values may be
// percent-encoded; blanks around names and values are dropped).
Result<std::map<std::string, std::string>, std::string> parse_header_list(std::string_view text);
// A header name and value the exporter would send; an error says why not.
std::optional<std::string> header_problem(std::string_view name, std::string_view value);

// The headers to send: references resolved from the variables of `env` (a
// reference to an unset variable, and a header without a kept value, are
// left out and named in `missing`).
HeaderList resolve_headers(const OtelConfig& c, const Env& env, std::vector<std::string>* missing = nullptr);

// <home>/.tavri/export.json
std::filesystem::path export_config_path(const Env& env);
// The kept settings in `file` (defaults when there is no file or it cannot
// be read; a reason is logged for an unreadable one).
OtelConfig load_config(const std::filesystem::path& file);
// Writes the file atomically (creating .tavri when needed); the error says
// why it could not.
Result<Unit, std::string> save_config(const OtelConfig& c, const std::filesystem::path& file);

// What serve() was given (arguments first, else TAVRI_OTLP_ENDPOINT and
// TAVRI_OTLP_HEADERS). With an endpoint the export is switched on with it
// and these headers; headers alone replace the kept ones.
struct StartupExport {
    std::optional<std::string> endpoint;
    std::optional<std::map<std::string, std::string>> headers;
};
// Reads the environment variables for what the arguments left open.
Result<StartupExport, std::string> startup_from_environment(StartupExport given, const Env& env);
Result<OtelConfig, std::string> apply_startup(OtelConfig c, const StartupExport& s);

}  // namespace tavri::server::exporting
