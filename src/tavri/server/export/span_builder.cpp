/*
 * Turns what the server knows about a session into OTLP records. Hook ingest yields a HookNote
 * through make_hook_note or telemetry_note, and summarize copies a SessionRecord into
 * SessionTotals. Telemetry request records become ChatRequests through chat_request. The builders
 * then make the root span, tool and chat spans, finding and intervention logs, and cumulative
 * metric points. Every record's ids come from trace_id_for and span_id_for keyed by the session
 * id, and children name span_id_for(id, "invoke_agent") as parent, so they attach to the root span
 * without shared state. Counts are added with saturation and clamped into int64 range.
 * Agent-derived error, stop-reason, description and intervention texts pass export_text before
 * export.
 */
#include "tavri/server/export/span_builder.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "tavri/core/hook_events.h"
#include "tavri/core/platform.h"
#include "tavri/core/secrets.h"
#include "tavri/core/text.h"
#include "tavri/server/telemetry/cost.h"
#include "tavri/server/store/store.h"
#include "tavri/server/telemetry/records.h"
#include "tavri/version.h"

namespace tavri::server::exporting {

namespace {

// Ticks since the epoch, stored in the records' nanosecond fields. A time before the epoch gives 0
// rather than wrapping to a huge unsigned value.
std::uint64_t unix_ns(Timestamp t) {
    const auto n = t.time_since_epoch().count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// OTLP integer attributes are signed, so values above INT64_MAX are clamped instead of turning
// negative; UINT64_MAX becomes INT64_MAX.
std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Saturating sum: with a = UINT64_MAX - 1 and b = 5, a exceeds UINT64_MAX - 5, so the result is
// UINT64_MAX rather than 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void add(Attributes& a, std::string key, AttributeValue v) { a.push_back({std::move(key), std::move(v)}); }

// Findings' severities as OTLP severity numbers.
otlp::Severity severity_of(std::string_view s) {
    // Comparisons are exact and case-sensitive: "critical", an empty severity or any unknown text
    // all map to Info.
    if (s == "Critical") return otlp::Severity::Fatal;
    if (s == "Error") return otlp::Severity::Error;
    if (s == "Warning") return otlp::Severity::Warn;
    return otlp::Severity::Info;
}

// When json_str yields nothing, the empty string stands in, so each log record still carries every
// attribute key.
std::string text_member(const Json& v, std::string_view key) { return json_str(v, key).value_or(""); }

}  // namespace

std::string export_text(std::string_view text) {
    // The views' one redaction (texts stored from a screened hook input are
    // already redacted; a second pass changes nothing in them).
    const std::string redacted = secrets::redact(text);
    return std::string(text::prefix_bytes(redacted, kMaxExportedText));
}

HookNote make_hook_note(const std::string& session_id, std::string_view hook_name, const Json& payload,
                        const std::optional<AgentEvent>& event, const std::vector<Json>& detections,
                        const std::vector<Json>& strategies, Timestamp now) {
    HookNote n;
    n.session_id = session_id;
    // With no mapped event, the note takes the caller's `now` as its time.
    n.time = event ? event_timestamp(*event) : now;
    if (event) {
        // Only the two tool events set a kind here; any other event leaves Kind::Other unless the
        // hook name below changes it.
        if (const auto* start = std::get_if<ev::ToolCallStart>(&*event)) {
            n.kind = HookNote::Kind::ToolStart;
            n.tool = start->tool;
        } else if (const auto* end = std::get_if<ev::ToolCallEnd>(&*event)) {
            n.kind = HookNote::Kind::ToolEnd;
            n.tool = end->tool;
            n.tool_error = end->result.is_error;
            n.duration_ms = end->result.duration_ms;
            // Kept unredacted at up to four times the export limit; tool_span passes it through
            // export_text, which redacts it and cuts it to kMaxExportedText.
            if (end->result.is_error) n.error_text = std::string(text::prefix_bytes(end->result.content, 4 * kMaxExportedText));
        }
    }
    // The hook name is checked after the event, so a SessionEnd or StopFailure hook overrides any
    // kind taken from the event.
    if (is_hook_event(hook_name, HookEvent::SessionEnd)) n.kind = HookNote::Kind::SessionEnd;
    if (is_hook_event(hook_name, HookEvent::StopFailure)) n.kind = HookNote::Kind::StopFailure;
    // The call id is read only for tool notes, since tool_span names its span by it; other notes
    // keep it empty.
    if (n.kind == HookNote::Kind::ToolStart || n.kind == HookNote::Kind::ToolEnd)
        n.tool_call_id = json_str(payload, "tool_use_id").value_or("");
    n.detections = detections;
    n.strategies = strategies;
    return n;
}

HookNote telemetry_note(std::string session_id, Timestamp now) {
    HookNote n;
    n.session_id = std::move(session_id);
    n.kind = HookNote::Kind::Telemetry;
    n.time = now;
    return n;
}

SessionTotals summarize(const SessionRecord& s) {
    SessionTotals out;
    out.id = s.id;
    out.agent_type = s.agent_type;
    out.preset = s.preset;
    out.status = to_string(s.status);
    // The session began at its first hook (the agent's clock), or when the
    // server first heard of it, whichever is earlier.
    out.created_at = s.created_at;
    // The earliest of the record's creation time and its first event's time wins, so a hook whose
    // clock precedes the server's first sighting moves the start back.
    if (!s.events.empty()) out.created_at = std::min(out.created_at, event_timestamp(s.events.front()));
    out.completed_at = s.completed_at;
    out.model = s.model_name;
    out.stop_reason = s.stop_reason;
    // Only the last path component is kept: "/home/x/proj" gives "proj". A path ending in a
    // separator has an empty filename, leaving project empty so no project attribute is exported.
    if (!s.project.empty()) out.project = std::filesystem::path(s.project).filename().string();
    out.input_tokens = s.total_input_tokens;
    out.output_tokens = s.total_output_tokens;
    out.cache_read = s.total_cache_read;
    out.cache_write = s.total_cache_write;
    out.tool_counts = s.tool_counts;
    out.tool_errors = s.tool_errors;
    if (s.health_score) out.health = s.health_score->overall;
    // The cost and its source come from one session_cost call, so the exported figure and the
    // source describe the same choice.
    const telemetry::SessionCost cost = telemetry::session_cost(s);
    out.cost_usd = cost.usd;
    out.cost_source = telemetry::to_string(cost.source);
    out.telemetry = s.telemetry.received;
    out.api_requests = s.telemetry.totals.api_requests;
    out.api_errors = s.telemetry.totals.api_errors;
    out.event_count = s.event_count;
    return out;
}

std::optional<std::string> provider_for(const SessionTotals& s) {
    // An absent model becomes the empty string, which matches no prefix and falls through to the
    // agent-type check.
    const std::string model = text::to_lower_ascii(s.model.value_or(""));
    // Matching is by prefix on the lower-cased name: "GPT-4o" becomes "gpt-4o" and gives "openai";
    // an unknown model on a "claude-code" agent still gives "anthropic".
    if (text::starts_with(model, "claude")) return "anthropic";
    if (text::starts_with(model, "gpt") || text::starts_with(model, "o1") || text::starts_with(model, "o3") ||
        text::starts_with(model, "o4") || text::starts_with(model, "codex"))
        return "openai";
    if (text::starts_with(model, "gemini")) return "gcp.gemini";
    if (text::starts_with(model, "deepseek")) return "deepseek";
    if (s.agent_type == "claude-code") return "anthropic";
    return std::nullopt;
}

SpanData root_span(const SessionTotals& s, Timestamp end) {
    SpanData sp;
    // Both ids derive from the session id alone, so every export of the session rebuilds the same
    // root span that tool and chat spans name as parent.
    sp.trace_id = trace_id_for(s.id);
    sp.span_id = span_id_for(s.id, "invoke_agent");
    const std::string agent = s.agent_type.empty() ? std::string("agent") : s.agent_type;
    sp.name = "invoke_agent " + agent;
    sp.kind = otlp::SpanKind::Internal;
    sp.start_ns = unix_ns(s.created_at);
    // An end earlier than the start is raised to the start, giving a zero-length span instead of a
    // negative one.
    sp.end_ns = std::max(sp.start_ns, unix_ns(end));
    auto& a = sp.attributes;
    add(a, "gen_ai.operation.name", std::string("invoke_agent"));
    if (auto p = provider_for(s)) add(a, "gen_ai.provider.name", *p);
    add(a, "gen_ai.agent.name", agent);
    add(a, "gen_ai.conversation.id", s.id);
    if (s.model) {
        add(a, "gen_ai.request.model", *s.model);
        add(a, "gen_ai.response.model", *s.model);
    }
    // Input tokens include the cached ones, as the conventions count them.
    add(a, "gen_ai.usage.input_tokens", to_i64(sat_add(sat_add(s.input_tokens, s.cache_read), s.cache_write)));
    add(a, "gen_ai.usage.output_tokens", to_i64(s.output_tokens));
    add(a, "gen_ai.usage.cache_read.input_tokens", to_i64(s.cache_read));
    add(a, "gen_ai.usage.cache_creation.input_tokens", to_i64(s.cache_write));
    if (!s.project.empty()) add(a, "tavri.project", s.project);
    add(a, "tavri.preset", s.preset);
    add(a, "tavri.session.status", s.status);
    std::uint64_t calls = 0, errors = 0;
    // Tool totals are summed across all tools with saturation before the int64 clamp.
    for (const auto& [tool, n] : s.tool_counts) calls = sat_add(calls, n);
    for (const auto& [tool, n] : s.tool_errors) errors = sat_add(errors, n);
    add(a, "tavri.tool.calls", to_i64(calls));
    add(a, "tavri.tool.errors", to_i64(errors));
    // A NaN or infinite cost is exported as 0.0 so the attribute stays a finite number.
    add(a, "tavri.cost.usd", std::isfinite(s.cost_usd) ? s.cost_usd : 0.0);
    add(a, "tavri.cost.source", s.cost_source);
    // API counts are only exported once telemetry arrived, so a session without telemetry is not
    // reported as having zero requests.
    if (s.telemetry) {
        add(a, "tavri.api.requests", to_i64(s.api_requests));
        add(a, "tavri.api.errors", to_i64(s.api_errors));
    }
    if (s.health) add(a, "tavri.health.score", *s.health);
    // Failure is recognised by the status text; without a stop reason the message is "failed".
    if (s.status == "failed") {
        sp.status = otlp::StatusCode::Error;
        sp.status_message = export_text(s.stop_reason.value_or("failed"));
        add(a, "error.type", std::string("agent_failed"));
    }
    return sp;
}

SpanData tool_span(std::string_view session_id, const HookNote& end, const std::optional<OpenToolCall>& start) {
    SpanData sp;
    sp.trace_id = trace_id_for(session_id);
    sp.parent_span_id = span_id_for(session_id, "invoke_agent");
    // A call id names the span for good; without one (older agents) the
    // span's own end time does.
    sp.span_id = span_id_for(session_id, end.tool_call_id.empty()
                                             ? "tool@" + end.tool + "@" + std::to_string(unix_ns(end.time))
                                             : "tool:" + end.tool_call_id);
    sp.name = "execute_tool " + end.tool;
    sp.kind = otlp::SpanKind::Internal;
    sp.end_ns = unix_ns(end.time);
    // Example: end at 5,000,000,000 ns with 2000 ms reported gives start 3,000,000,000; a reported
    // duration longer than the end time gives start 0.
    const std::uint64_t reported = end.duration_ms * 1'000'000ULL;
    sp.start_ns = start ? unix_ns(start->start) : (sp.end_ns > reported ? sp.end_ns - reported : 0);
    // A remembered start later than the end, as from clock differences, is clamped to a
    // zero-length span.
    if (sp.start_ns > sp.end_ns) sp.start_ns = sp.end_ns;
    auto& a = sp.attributes;
    add(a, "gen_ai.operation.name", std::string("execute_tool"));
    add(a, "gen_ai.tool.name", end.tool);
    add(a, "gen_ai.tool.type", std::string("function"));
    if (!end.tool_call_id.empty()) add(a, "gen_ai.tool.call.id", end.tool_call_id);
    add(a, "gen_ai.conversation.id", std::string(session_id));
    // A zero duration is omitted rather than exported as 0 ms.
    if (end.duration_ms > 0) add(a, "tavri.tool.duration_ms", to_i64(end.duration_ms));
    if (end.tool_error) {
        sp.status = otlp::StatusCode::Error;
        sp.status_message = export_text(end.error_text);
        add(a, "error.type", std::string("tool_error"));
    }
    return sp;
}

SpanData chat_span(const ChatRequest& r, std::optional<std::string> provider) {
    SpanData sp;
    sp.trace_id = trace_id_for(r.session_id);
    sp.parent_span_id = span_id_for(r.session_id, "invoke_agent");
    // Keyed by request id, so a record delivered twice rebuilds the same span.
    sp.span_id = span_id_for(r.session_id, "chat:" + r.request_id);
    sp.name = r.model.empty() ? std::string("chat") : "chat " + r.model;
    // Client kind, since the span stands for a request the agent made to a model service.
    sp.kind = otlp::SpanKind::Client;
    sp.start_ns = unix_ns(r.start);
    sp.end_ns = std::max(sp.start_ns, unix_ns(r.end));
    auto& a = sp.attributes;
    add(a, "gen_ai.operation.name", std::string("chat"));
    if (provider) add(a, "gen_ai.provider.name", *provider);
    if (!r.model.empty()) add(a, "gen_ai.request.model", r.model);
    add(a, "gen_ai.conversation.id", r.session_id);
    if (!r.agent_id.empty()) add(a, "gen_ai.agent.id", r.agent_id);
    // Failed requests export no token attributes at all rather than zeros.
    if (!r.error) {
        // Input tokens include the cached ones, as the conventions count them.
        add(a, "gen_ai.usage.input_tokens", to_i64(sat_add(sat_add(r.input_tokens, r.cache_read), r.cache_write)));
        add(a, "gen_ai.usage.output_tokens", to_i64(r.output_tokens));
        add(a, "gen_ai.usage.cache_read.input_tokens", to_i64(r.cache_read));
        add(a, "gen_ai.usage.cache_creation.input_tokens", to_i64(r.cache_write));
    }
    if (r.cost_usd && std::isfinite(*r.cost_usd)) add(a, "tavri.cost.usd", *r.cost_usd);
    if (r.ttft_ms) add(a, "tavri.request.ttft_ms", to_i64(*r.ttft_ms));
    if (r.attempt) add(a, "tavri.request.attempt", to_i64(*r.attempt));
    if (r.error) {
        sp.status = otlp::StatusCode::Error;
        sp.status_message = export_text(*r.error);
        // The HTTP status is exported as text when known, e.g. 529 gives "529"; otherwise the
        // fallback "_OTHER" is used.
        add(a, "error.type", r.error_status ? std::to_string(*r.error_status) : std::string("_OTHER"));
        if (r.error_status) add(a, "http.response.status_code", to_i64(*r.error_status));
    }
    return sp;
}

ChatRequest chat_request(const std::string& session_id, const telemetry::ApiRequestRecord& r) {
    ChatRequest c;
    c.session_id = session_id;
    c.request_id = r.key;
    c.model = r.model;
    c.agent_id = r.agent_id;
    c.end = r.time;
    // A reported duration beyond a day is taken as a day (no request runs
    // that long; the bound keeps the arithmetic in range).
    constexpr std::uint64_t kLongestRequestMs = 24ULL * 3600 * 1000;
    // Example: 90,000,000 ms reported is taken as 86,400,000; no reported duration gives a start
    // equal to the end.
    c.start = r.time - std::chrono::milliseconds(std::min(r.duration_ms.value_or(0), kLongestRequestMs));
    // The early return means a failed request carries no tokens, cost or time to first token, only
    // the error, status and attempt.
    if (r.error) {
        // An empty failure message is replaced so the span's error status always has text.
        c.error = r.error->message.empty() ? std::string("request failed") : r.error->message;
        c.error_status = r.error->status_code;
        c.attempt = r.error->attempt;
        return c;
    }
    c.input_tokens = r.input_tokens;
    c.output_tokens = r.output_tokens;
    c.cache_read = r.cache_read_tokens;
    c.cache_write = r.cache_creation_tokens;
    c.cost_usd = r.cost_usd;
    c.ttft_ms = r.ttft_ms;
    return c;
}

std::vector<LogData> finding_logs(const HookNote& note) {
    std::vector<LogData> out;
    const TraceId trace = trace_id_for(note.session_id);
    const SpanId root = span_id_for(note.session_id, "invoke_agent");
    // Every record of one note shares the note's time and is attached to the session's root span.
    const std::uint64_t t = unix_ns(note.time);
    for (const Json& d : note.detections) {
        LogData l;
        l.time_ns = t;
        const std::string severity = text_member(d, "severity");
        l.severity = severity_of(severity);
        // The original severity text is kept as given, even when it is empty or was mapped to
        // Info.
        l.severity_text = severity;
        l.event_name = "tavri.finding";
        l.body = export_text(text_member(d, "description"));
        add(l.attributes, "tavri.finding.category", text_member(d, "category"));
        // Confidence is added only when json_f64 finds a number; otherwise the attribute is
        // absent.
        if (auto c = json_f64(d, "confidence")) add(l.attributes, "tavri.finding.confidence", *c);
        add(l.attributes, "gen_ai.conversation.id", note.session_id);
        l.trace_id = trace;
        l.span_id = root;
        out.push_back(std::move(l));
    }
    // Interventions carry no severity of their own and are always logged as Info.
    for (const Json& s : note.strategies) {
        LogData l;
        l.time_ns = t;
        l.severity = otlp::Severity::Info;
        l.severity_text = "Info";
        l.event_name = "tavri.intervention";
        l.body = export_text(text_member(s, "intervention"));
        add(l.attributes, "tavri.intervention.strategy", text_member(s, "strategy"));
        add(l.attributes, "tavri.finding.category", text_member(s, "detection"));
        add(l.attributes, "gen_ai.conversation.id", note.session_id);
        l.trace_id = trace;
        l.span_id = root;
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<MetricPoint> session_metrics(const SessionTotals& s, const std::map<std::string, std::int64_t>& findings,
                                         const std::map<std::string, std::int64_t>& interventions,
                                         Timestamp counted_since, Timestamp now) {
    std::vector<MetricPoint> out;
    Attributes base;
    add(base, "gen_ai.conversation.id", s.id);
    add(base, "gen_ai.agent.name", s.agent_type.empty() ? std::string("agent") : s.agent_type);
    if (s.model) add(base, "gen_ai.request.model", *s.model);
    if (!s.project.empty()) add(base, "tavri.project", s.project);
    // Session sums start at creation; findings and interventions start at counted_since, since the
    // exporter only counts what it saw.
    const std::uint64_t start = unix_ns(s.created_at), counted = unix_ns(counted_since), t = unix_ns(now);

    // Each point copies the shared base attributes, then appends its own. Its start is clamped to
    // at most `now`, so a start in the future still gives a valid interval.
    auto point = [&](const char* name, const char* unit, const char* description, std::variant<std::int64_t, double> v,
                     std::uint64_t since, Attributes extra = {}, MetricPoint::Kind kind = MetricPoint::Kind::Sum) {
        MetricPoint p;
        p.name = name;
        p.unit = unit;
        p.description = description;
        p.kind = kind;
        p.value = v;
        p.start_ns = std::min(since, t);
        p.time_ns = t;
        p.attributes = base;
        for (auto& a : extra) p.attributes.push_back(std::move(a));
        out.push_back(std::move(p));
    };
    const char* const kTokens = "Tokens the session used, by type (input includes cached input)";
    // Input and output are two points of one metric, told apart by gen_ai.token.type; input
    // includes cached tokens, as on the root span.
    point("tavri.session.tokens", "{token}", kTokens,
          to_i64(sat_add(sat_add(s.input_tokens, s.cache_read), s.cache_write)), start,
          {{"gen_ai.token.type", std::string("input")}});
    point("tavri.session.tokens", "{token}", kTokens, to_i64(s.output_tokens), start,
          {{"gen_ai.token.type", std::string("output")}});
    // One series whatever the figure rests on (the root span names the source).
    point("tavri.session.cost", "USD", "Cost of the session, as the dashboard shows it",
          std::isfinite(s.cost_usd) ? s.cost_usd : 0.0, start);
    // As on the root span, API counts appear only when telemetry arrived.
    if (s.telemetry) {
        point("tavri.session.api.requests", "{request}", "Model requests the agent's telemetry reported",
              to_i64(s.api_requests), start);
        point("tavri.session.api.errors", "{request}", "Failed model requests the agent's telemetry reported",
              to_i64(s.api_errors), start);
    }
    // One point per tool name, the tool named in gen_ai.tool.name; a session without tool calls
    // emits none.
    for (const auto& [tool, n] : s.tool_counts)
        point("tavri.session.tool.calls", "{call}", "Tool calls of the session, by tool", to_i64(n), start,
              {{"gen_ai.tool.name", tool}});
    for (const auto& [tool, n] : s.tool_errors)
        point("tavri.session.tool.errors", "{call}", "Failed tool calls of the session, by tool", to_i64(n), start,
              {{"gen_ai.tool.name", tool}});
    // The counts come from the caller's maps as signed values and are used as they are, without
    // the int64 clamp.
    for (const auto& [category, n] : findings)
        point("tavri.session.findings", "{finding}", "Findings by category since export began for the session", n,
              counted, {{"tavri.finding.category", category}});
    for (const auto& [strategy, n] : interventions)
        point("tavri.session.interventions", "{intervention}",
              "Chosen interventions by strategy since export began for the session", n, counted,
              {{"tavri.intervention.strategy", strategy}});
    // Health is a gauge, a current value rather than a cumulative sum, and is emitted only when a
    // score exists.
    if (s.health)
        point("tavri.session.health", "1", "The session's health score (0 to 1)", *s.health, start, {},
              MetricPoint::Kind::Gauge);
    return out;
}

Resource make_resource(std::string_view user_name) {
    Resource r;
    add(r.attributes, "service.name", std::string("tavri"));
    add(r.attributes, "service.version", std::string(kTavriVersion));
    // An empty host name leaves host.name out; host and user names are made valid UTF-8 before
    // export.
    if (const std::string host = platform::host_name(); !host.empty())
        add(r.attributes, "host.name", text::sanitize_utf8(host));
    if (!user_name.empty()) add(r.attributes, "user.name", text::sanitize_utf8(user_name));
    return r;
}

// Scope name, version and schema URL are the same constants for every request.
Scope make_scope() { return Scope{kScopeName, kTavriVersion, kSchemaUrl}; }

}  // namespace tavri::server::exporting
