/*
 * Keeps the rules for the exporter's settings as they move between JSON, the settings file, the
 * HTTP API and startup options. A header value is an ${env:NAME} reference, plain text, or empty.
 * Only references are written to disk. Plain text shows masked in the API and is written as null,
 * so after a restart the header has an empty value until set again, and resolve_headers reports it
 * missing. Updates start from the current settings and change only the keys given. Each header
 * passes header_problem on every way in.
 */
#include "tavri/server/export/otel_config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "tavri/core/atomic_file.h"
#include "tavri/core/log.h"
#include "tavri/core/text.h"

namespace tavri::server::exporting {

namespace {

const char* protocol_word(Protocol p) { return p == Protocol::Json ? "http/json" : "http/protobuf"; }

std::optional<Protocol> parse_protocol(std::string_view w) {
    if (w == "http/protobuf") return Protocol::Protobuf;
    if (w == "http/json") return Protocol::Json;
    return std::nullopt;
}

// "${env:NAME}" -> NAME
std::optional<std::string> env_reference(std::string_view value) {
    // size > 7 needs a name between "${env:" and "}": "${env:OTLP_TOKEN}" gives "OTLP_TOKEN",
    // while "${env:}" or "${env:A-B}" counts as plain text.
    if (!text::starts_with(value, "${env:") || !text::ends_with(value, "}") || value.size() <= 7) return std::nullopt;
    std::string name(value.substr(6, value.size() - 7));
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
    return name;
}

bool is_token_char(char c) {
    // The HTTP token characters: letters, digits and these symbols.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers the exporter sets itself.
bool reserved_header(std::string_view name) {
    // Compared in lower case, so "Content-Type" and "content-type" are both refused.
    const std::string lower = text::to_lower_ascii(name);
    for (const char* r : {"host", "content-type", "content-length", "content-encoding", "transfer-encoding",
                          "connection", "user-agent", "te", "trailer", "upgrade", "expect"})
        if (lower == r) return true;
    return false;
}

std::optional<std::uint32_t> in_range(const Json& body, const char* key, std::uint32_t low, std::uint32_t high,
                                      std::string& error) {
    const Json* v = json_member(body, key);
    // Floats and strings count as absent: "batch_size": 10.0 or "10" leaves the value unchanged
    // with no error.
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;  // wrong type: as missing
    // Negative integers are caught before get<std::uint64_t>, which would turn -5 into a huge
    // count; -5 gets the range error instead.
    const bool negative = v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
    const std::uint64_t n = negative ? 0 : v->get<std::uint64_t>();
    if (negative || n < low || n > high) {
        error = fmt::format("{} must be an integer from {} to {}", key, low, high);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::string percent_decode_lenient(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // % needs two hex digits after it, else it stays as is: "a%2Cb" gives "a,b", and "50%"
        // stays "50%".
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    if (name.empty()) return std::string("a header name is empty");
    for (char c : name)
        if (!is_token_char(c)) return fmt::format("header name '{}' is not a valid HTTP header name", text::sanitize_utf8(name));
    if (reserved_header(name)) return fmt::format("header '{}' is set by the exporter itself", std::string(name));
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return fmt::format("the value of header '{}' contains a line break", std::string(name));
    return std::nullopt;
}

Json config_to_json(const OtelConfig& c) {
    Json headers = Json::object();
    for (const auto& [name, value] : c.headers) {
        // References are shown as stored, empty values as null, and plain text only as
        // kMaskedValue.
        if (env_reference(value)) headers[name] = value;
        else if (value.empty()) headers[name] = nullptr;  // not kept across a restart: set it again
        else headers[name] = kMaskedValue;
    }
    return Json{{"target", kOtelTarget},
                {"enabled", c.enabled},
                {"endpoint", c.endpoint},
                {"batch_size", c.batch_size},
                {"flush_interval_secs", c.flush_interval_secs},
                {"headers", std::move(headers)},
                {"protocol", protocol_word(c.protocol)},
                {"compression", c.gzip ? "gzip" : "none"},
                {"include_user", c.include_user},
                {"max_queue_size", c.max_queue_size}};
}

Json config_to_file_json(const OtelConfig& c) {
    Json out = config_to_json(c);
    Json headers = Json::object();
    for (const auto& [name, value] : c.headers) {
        // Plain and empty values are both written as null, so no plain value reaches the file.
        if (env_reference(value)) headers[name] = value;
        else headers[name] = nullptr;
    }
    out["headers"] = std::move(headers);
    return out;
}

OtelConfig config_from_file_json(const Json& v) {
    OtelConfig c;
    // Anything but an object yields the defaults.
    if (!v.is_object()) return c;
    if (auto e = json_bool(v, "enabled")) c.enabled = *e;
    if (auto e = json_str(v, "endpoint")) c.endpoint = *e;
    std::string ignored;
    // Range errors are dropped here; a bad value just keeps the default.
    if (auto n = in_range(v, "batch_size", 1, ConfigLimits::kMaxBatchSize, ignored)) c.batch_size = *n;
    if (auto n = in_range(v, "flush_interval_secs", 1, ConfigLimits::kMaxFlushIntervalSecs, ignored))
        c.flush_interval_secs = *n;
    if (auto n = in_range(v, "max_queue_size", 1, ConfigLimits::kMaxQueueSize, ignored)) c.max_queue_size = *n;
    if (auto p = json_str(v, "protocol"))
        if (auto parsed = parse_protocol(*p)) c.protocol = *parsed;
    // Any word other than "none" turns gzip on.
    if (auto z = json_str(v, "compression")) c.gzip = *z != "none";
    if (auto u = json_bool(v, "include_user")) c.include_user = *u;
    if (const Json* h = json_member(v, "headers"); h != nullptr && h->is_object()) {
        for (const auto& [name, value] : h->items()) {
            std::string text = value.is_string() ? value.get<std::string>() : std::string();
            // A null or plain value becomes empty, yet the header stays if its name is valid.
            if (!text.empty() && !env_reference(text)) text.clear();  // plain values are never read from disk
            if (!header_problem(name, text)) c.headers[name] = text;
        }
    }
    // Export is enabled only with an endpoint that parses; an empty endpoint keeps it off.
    if (c.enabled && !parse_endpoint(c.endpoint).ok()) c.enabled = false;
    return c;
}

Result<OtelConfig, std::string> apply_config_update(const OtelConfig& current, const Json& body) {
    if (!body.is_object()) return make_err(std::string("the body must be a JSON object"));
    OtelConfig c = current;
    std::string error;
    if (auto e = json_bool(body, "enabled")) c.enabled = *e;
    if (auto e = json_str(body, "endpoint")) {
        // An empty endpoint clears the setting. Enabling with none is refused once all changes are
        // applied.
        const std::string trimmed(text::trim(*e));
        if (!trimmed.empty()) {
            auto parsed = parse_endpoint(trimmed);
            if (!parsed.ok()) return make_err("endpoint: " + parsed.error());
        }
        c.endpoint = trimmed;
    }
    // All three ranges are checked before returning; error holds the last failing key's message.
    if (auto n = in_range(body, "batch_size", 1, ConfigLimits::kMaxBatchSize, error)) c.batch_size = *n;
    if (auto n = in_range(body, "flush_interval_secs", 1, ConfigLimits::kMaxFlushIntervalSecs, error))
        c.flush_interval_secs = *n;
    if (auto n = in_range(body, "max_queue_size", 1, ConfigLimits::kMaxQueueSize, error)) c.max_queue_size = *n;
    if (!error.empty()) return make_err(error);
    if (auto p = json_str(body, "protocol")) {
        auto parsed = parse_protocol(*p);
        if (!parsed) return make_err(std::string("protocol must be \"http/protobuf\" or \"http/json\""));
        c.protocol = *parsed;
    }
    if (auto z = json_str(body, "compression")) {
        if (*z != "gzip" && *z != "none") return make_err(std::string("compression must be \"gzip\" or \"none\""));
        c.gzip = *z == "gzip";
    }
    if (auto u = json_bool(body, "include_user")) c.include_user = *u;
    // A headers object replaces the whole map, so names left out are removed.
    if (const Json* h = json_member(body, "headers"); h != nullptr && h->is_object()) {
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : h->items()) {
            // null is what config_to_json sends for an empty header, so sending the status back
            // unchanged keeps it. A name unknown to current is dropped.
            if (value.is_null()) {  // a header without a kept value: keep it as it is
                if (auto it = current.headers.find(name); it != current.headers.end()) headers[name] = it->second;
                continue;
            }
            if (!value.is_string()) return make_err(fmt::format("the value of header '{}' must be text", name));
            std::string text = value.get<std::string>();
            // The mask keeps the stored value, so a client can send back what it was shown without
            // knowing the secret.
            if (text == kMaskedValue) {
                auto it = current.headers.find(name);
                if (it == current.headers.end())
                    return make_err(fmt::format("header '{}' has no value to keep", name));
                text = it->second;
            }
            if (auto problem = header_problem(name, text)) return make_err(*problem);
            headers[name] = std::move(text);
        }
        c.headers = std::move(headers);
    }
    // Checked last, so {"enabled": true} with an endpoint in the same body works.
    if (c.enabled && c.endpoint.empty()) return make_err(std::string("an endpoint is needed to enable the export"));
    return c;
}

Result<std::map<std::string, std::string>, std::string> parse_header_list(std::string_view list) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = text::trim(list.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) {
            // Empty items are skipped: "a=1,,b=2" gives a and b. A trailing empty item ends the
            // loop.
            if (comma == list.size()) break;
            continue;
        }
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            return make_err(fmt::format("header '{}' has no value: write NAME=VALUE", text::sanitize_utf8(item.substr(0, 40))));
        std::string name(text::trim(item.substr(0, eq)));
        // Values are percent-decoded: "Authorization=Bearer%20abc" gives "Bearer abc". A repeated
        // name keeps its last value.
        std::string value = percent_decode_lenient(text::trim(item.substr(eq + 1)));
        if (auto problem = header_problem(name, value)) return make_err(*problem);
        out[name] = std::move(value);
        if (comma == list.size()) break;
    }
    return out;
}

HeaderList resolve_headers(const OtelConfig& c, const Env& env, std::vector<std::string>* missing) {
    HeaderList out;
    for (const auto& [name, value] : c.headers) {
        if (auto var = env_reference(value)) {
            // A variable that is unset or whose value fails header_problem leaves the header out.
            if (auto v = env.get(*var); v && !header_problem(name, *v)) {
                out.emplace_back(name, std::move(*v));
                continue;
            }
        } else if (!value.empty()) {
            out.emplace_back(name, value);
            continue;
        }
        // missing, when given, collects the names of headers left out of the request.
        if (missing) missing->push_back(name);
    }
    return out;
}

std::filesystem::path export_config_path(const Env& env) { return env.tavri_dir() / "export.json"; }

OtelConfig load_config(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file silently means defaults; a present but unreadable one logs a warning.
    if (!std::filesystem::exists(path, ec)) return OtelConfig{};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Json v = Json::parse(text.str(), nullptr, false);
    if (!in || v.is_discarded() || !v.is_object()) {
        log::warn(fmt::format("export settings in {} are not readable JSON; export stays off", path.string()));
        return OtelConfig{};
    }
    const Json* target = json_member(v, kOtelTarget);
    // The settings live under the kOtelTarget member; without it, defaults.
    return target != nullptr ? config_from_file_json(*target) : OtelConfig{};
}

Result<Unit, std::string> save_config(const OtelConfig& c, const std::filesystem::path& path) {
    std::error_code ec;
    // The directory is created first; the file is then replaced atomically, so it is never
    // half-written.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    const Json doc{{kOtelTarget, config_to_file_json(c)}};
    auto written = write_file_atomically(path, doc.dump(2) + "\n");
    if (!written.ok()) return make_err(written.error().message);
    return Unit{};
}

Result<StartupExport, std::string> startup_from_environment(StartupExport given, const Env& env) {
    // Values given explicitly take precedence over TAVRI_OTLP_ENDPOINT and TAVRI_OTLP_HEADERS.
    if (!given.endpoint) given.endpoint = env.get("TAVRI_OTLP_ENDPOINT");
    if (!given.headers) {
        if (auto v = env.get("TAVRI_OTLP_HEADERS")) {
            auto parsed = parse_header_list(*v);
            if (!parsed.ok()) return make_err("TAVRI_OTLP_HEADERS: " + parsed.error());
            given.headers = std::move(*parsed);
        }
    }
    return given;
}

Result<OtelConfig, std::string> apply_startup(OtelConfig c, const StartupExport& s) {
    if (s.endpoint) {
        const std::string trimmed(text::trim(*s.endpoint));
        auto parsed = parse_endpoint(trimmed);
        if (!parsed.ok()) return make_err("OTLP endpoint: " + parsed.error());
        c.endpoint = trimmed;
        // A startup endpoint also turns the export on.
        c.enabled = true;
    }
    if (s.headers) {
        for (const auto& [name, value] : *s.headers)
            if (auto problem = header_problem(name, value)) return make_err(*problem);
        // Startup headers replace the whole set, not single names.
        c.headers = *s.headers;
    }
    return c;
}

}  // namespace tavri::server::exporting
