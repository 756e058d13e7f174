/*
 * Receives agents' OTLP/HTTP exports. It picks the encoding from Content-Type, inflates gzip
 * bodies, and decodes log records and metric points up to the per-export cap. Each accepted batch
 * is ingested into the session store between opening and committing a journal record, and the
 * sessions it names are reported to the exporter. Every answer is encoded like the request. Traces
 * are only decoded and counted. replay_telemetry runs journaled bodies back through the same
 * decoders and ingestion, skipping sessions that already hold them.
 */
#include "tavri/server/routes/telemetry.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <fmt/format.h>
#include <protozero/pbf_writer.hpp>

#include "tavri/core/log.h"
#include "tavri/server/export/exporter.h"
#include "tavri/server/routes/journaled.h"
#include "tavri/server/telemetry/gzip.h"
#include "tavri/server/telemetry/join.h"
#include "tavri/server/telemetry/otlp.h"

namespace tavri::server::routes {

namespace {

using telemetry::Encoding;

// Picks the decoder in receive and the partial-success field name in success.
enum class Signal { Logs, Metrics, Traces };

// gRPC status codes carried in the error bodies.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kUnimplemented = 12;

// Any encoding other than Json is answered as protobuf.
const char* content_type(Encoding e) { return e == Encoding::Json ? "application/json" : "application/x-protobuf"; }

Response failure(Encoding e, unsigned status, int code, std::string_view message) {
    return Response::text(status, content_type(e), telemetry::status_body(e, code, message));
}

// The media type of a header value, lower-cased, without parameters.
std::string media_type(std::string_view value) {
    // For example, " Application/JSON; charset=utf-8" is cut at ';', trimmed of the leading space
    // and lower-cased to "application/json". A header without ';' is kept whole, because find
    // returns npos.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The success answer: Export*ServiceResponse, with partial_success (field 1:
// rejected count = 1, error_message = 2) when records were refused.
Response success(Encoding e, Signal signal, std::size_t rejected) {
    // With nothing rejected, a protobuf answer stays zero bytes, which is the encoding of an empty
    // message, while JSON needs "{}".
    std::string body;
    if (rejected > 0) {
        const std::string message =
            fmt::format("{} records refused: an export may name at most {} new sessions and carry at most {} records",
                        rejected, telemetry::kMaxNewSessionsPerExport, telemetry::kMaxRecordsPerExport);
        if (e == Encoding::Json) {
            const char* key = signal == Signal::Logs      ? "rejectedLogRecords"
                              : signal == Signal::Metrics ? "rejectedDataPoints"
                                                          : "rejectedSpans";
            // The count is sent as a string because the protobuf JSON mapping writes 64-bit
            // integers as strings.
            body = Json{{"partialSuccess", {{key, std::to_string(rejected)}, {"errorMessage", message}}}}.dump();
        } else {
            protozero::pbf_writer w(body);
            // The nested writer is destroyed before w, closing field 1's length-delimited
            // submessage inside body.
            protozero::pbf_writer partial(w, 1);
            partial.add_int64(1, static_cast<std::int64_t>(rejected));
            partial.add_string(2, message);
        }
    } else if (e == Encoding::Json) {
        body = "{}";
    }
    return Response::text(200, content_type(e), std::move(body));
}

// The sessions `items` name, for the OpenTelemetry export (their request
// records and cost may have changed); nothing when export is off.
template <class Items>
std::set<std::string> sessions_for_export(const AppState& app, const Items& items) {
    // Stays empty when there is no exporter or it is disabled, so tell_export then never
    // dereferences app.exporter. The set also drops repeated ids.
    std::set<std::string> ids;
    if (app.exporter && app.exporter->enabled())
        for (const auto& item : items) ids.insert(item.session_id);
    return ids;
}

void tell_export(const AppState& app, const std::set<std::string>& ids) {
    // Sends one note per distinct session, each stamped with the time at which it is sent.
    for (const std::string& id : ids) app.exporter->note(exporting::telemetry_note(id, app.env->now()));
}

// The records of one request, up to kMaxRecordsPerExport; `over` counts
// the ones beyond (still decoded, so a fault further on refuses the whole
// body).
template <class Item>
struct Decoded {
    std::vector<Item> items;
    std::size_t over = 0;
};

Result<Decoded<telemetry::TelemetryEvent>, telemetry::DecodeError> read_logs(std::string_view body, Encoding enc,
                                                                             Timestamp now) {
    Decoded<telemetry::TelemetryEvent> out;
    auto decoded = telemetry::decode_logs(body, enc, [&](const telemetry::LogRecordView& rec) {
        // Once items reaches the cap, later records only raise over. Records that
        // event_from_record turns down count toward neither. For example, with a cap of N and N+3
        // convertible records, items holds N and over is 3.
        if (out.items.size() >= telemetry::kMaxRecordsPerExport) {
            ++out.over;
            return;
        }
        if (auto e = telemetry::event_from_record(rec, now)) out.items.push_back(std::move(*e));
    });
    // A decode fault anywhere discards everything gathered so far, so none of the body is applied.
    if (!decoded) return make_err(decoded.error());
    return out;
}

Result<Decoded<telemetry::MetricPoint>, telemetry::DecodeError> read_points(std::string_view body, Encoding enc) {
    Decoded<telemetry::MetricPoint> out;
    auto decoded = telemetry::decode_metrics(body, enc, [&](const telemetry::DataPointView& p) {
        if (out.items.size() >= telemetry::kMaxRecordsPerExport) {
            ++out.over;
            return;
        }
        if (auto m = telemetry::point_from_view(p)) out.items.push_back(std::move(*m));
    });
    if (!decoded) return make_err(decoded.error());
    return out;
}

template <class Item>
std::vector<std::string> session_ids_of(const std::vector<Item>& items) {
    std::vector<std::string> ids;
    for (const Item& item : items)
        if (ids.empty() || ids.back() != item.session_id) ids.push_back(item.session_id);
    return ids;  // the journal drops repeats
}

// A journal record's body: the encoding, then the (inflated) request.
std::string journal_body(Encoding enc, std::string_view body) {
    std::string out;
    out.reserve(1 + body.size());
    // The one-byte 'j'/'p' tag is what replay_telemetry reads back to pick the decoder. The stored
    // body is the inflated one.
    out.push_back(enc == Encoding::Json ? 'j' : 'p');
    out += body;
    return out;
}

Response receive(const AppState& app, const Request& req, Signal signal) {
    // A missing header becomes "", so it falls to the 415 answer, sent in protobuf because the
    // request's encoding is unknown.
    const std::string type = media_type(req.header("content-type").value_or(""));
    Encoding enc;
    if (type == "application/x-protobuf")
        enc = Encoding::Protobuf;
    else if (type == "application/json")
        enc = Encoding::Json;
    else
        return failure(Encoding::Protobuf, 415, kUnimplemented,
                       "unsupported content type: send application/x-protobuf or application/json");

    std::string inflated;
    std::string_view body = req.body;
    const std::string coding = media_type(req.header("content-encoding").value_or(""));
    if (coding == "gzip" || coding == "x-gzip") {
        // Inflation is capped at kMaxRequestBody. Only TooLarge maps to 413 with
        // RESOURCE_EXHAUSTED; any other inflate fault gives 400 with INVALID_ARGUMENT.
        auto out = telemetry::inflate_gzip(req.body, kMaxRequestBody);
        if (!out) {
            const bool too_large = out.error().kind == telemetry::InflateError::Kind::TooLarge;
            return failure(enc, too_large ? 413 : 400, too_large ? kResourceExhausted : kInvalidArgument,
                           out.error().message);
        }
        inflated = std::move(out.value());
        // body now views inflated, which lives until the function returns.
        body = inflated;
    } else if (!coding.empty() && coding != "identity") {
        return failure(enc, 415, kUnimplemented, "unsupported content encoding: send gzip or none");
    }

    telemetry::ExportOutcome outcome;
    if (signal == Signal::Logs) {
        // A single now is used both to convert the records and to stamp the journal record, so a
        // replay at that time converts them the same way.
        const Timestamp now = app.env->now();
        auto events = read_logs(body, enc, now);
        if (!events) return failure(enc, 400, kInvalidArgument, events.error().message);
        // Computed before the items are moved into ingestion.
        const auto named = sessions_for_export(app, events->items);
        // The journal record is opened with the batch's session ids before ingesting and committed
        // afterwards with the tagged body.
        Journaled journal(app, session_ids_of(events->items));
        outcome = telemetry::ingest_events(*app.sessions, std::move(events->items), *app.env);
        journal.commit(JournalKind::TelemetryLogs, journal_body(enc, body), unix_millis(now));
        // The partial-success count covers both what ingestion refused and the records beyond the
        // cap.
        outcome.rejected += events->over;
        tell_export(app, named);
    } else if (signal == Signal::Metrics) {
        auto points = read_points(body, enc);
        if (!points) return failure(enc, 400, kInvalidArgument, points.error().message);
        const auto named = sessions_for_export(app, points->items);
        Journaled journal(app, session_ids_of(points->items));
        outcome = telemetry::ingest_points(*app.sessions, std::move(points->items), *app.env);
        // Unlike the logs record, this commit passes no timestamp.
        journal.commit(JournalKind::TelemetryMetrics, journal_body(enc, body));
        outcome.rejected += points->over;
        tell_export(app, named);
    } else {
        // Traces are neither ingested nor journaled. outcome keeps its default value.
        auto spans = telemetry::count_spans(body, enc);
        if (!spans) return failure(enc, 400, kInvalidArgument, spans.error().message);
    }
    // The warning is logged only when something was refused.
    if (outcome.rejected > 0)
        log::warn(fmt::format("Telemetry export partly refused rejected={} accepted={}", outcome.rejected,
                              outcome.accepted));
    return success(enc, signal, outcome.rejected);
}

Response logs(const AppState& app, const Request& req) { return receive(app, req, Signal::Logs); }
Response metrics(const AppState& app, const Request& req) { return receive(app, req, Signal::Metrics); }
Response traces(const AppState& app, const Request& req) { return receive(app, req, Signal::Traces); }

}  // namespace

std::optional<std::vector<std::string>> replay_telemetry(const AppState& app, JournalKind kind, std::string_view body,
                                                        Timestamp at, const std::function<bool(const std::string&)>& held) {
    // Returns nothing for an empty body, an unknown tag, a kind other than logs or metrics, or a
    // body that fails to decode.
    if (body.empty() || (body.front() != 'j' && body.front() != 'p')) return std::nullopt;
    const Encoding enc = body.front() == 'j' ? Encoding::Json : Encoding::Protobuf;
    body.remove_prefix(1);
    std::vector<std::string> applied;
    // Drops items of held sessions and records each other session in item order, collapsing
    // adjacent repeats.
    auto keep = [&](const auto& item) {
        if (held(item.session_id)) return false;
        if (applied.empty() || applied.back() != item.session_id) applied.push_back(item.session_id);
        return true;
    };
    if (kind == JournalKind::TelemetryLogs) {
        // Decoding with `at` in place of the current time, under the same cap as at receipt, so
        // the same records are kept.
        auto events = read_logs(body, enc, at);
        if (!events) return std::nullopt;
        // erase_if calls keep once per item, in order, so applied follows item order.
        std::erase_if(events->items, [&](const auto& e) { return !keep(e); });
        // The ingest outcome is not used here.
        telemetry::ingest_events(*app.sessions, std::move(events->items), *app.env);
    } else if (kind == JournalKind::TelemetryMetrics) {
        auto points = read_points(body, enc);
        if (!points) return std::nullopt;
        std::erase_if(points->items, [&](const auto& p) { return !keep(p); });
        telemetry::ingest_points(*app.sessions, std::move(points->items), *app.env);
    } else {
        return std::nullopt;
    }
    // Sorting then removing adjacent duplicates yields each session once. For example, b,a,b
    // becomes a,b.
    std::sort(applied.begin(), applied.end());
    applied.erase(std::unique(applied.begin(), applied.end()), applied.end());
    return applied;
}

std::vector<Route> telemetry_routes() {
    return {
        {"POST", "/v1/logs", logs},
        {"POST", "/v1/metrics", metrics},
        {"POST", "/v1/traces", traces},
    };
}

}  // namespace tavri::server::routes
