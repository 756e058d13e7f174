#include "tavri/server/analysis/meta.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tavri/core/uuid.h"

namespace tavri::server::meta {

namespace {

std::size_t count_finished(const std::vector<SessionFigures>& sessions) {
    return static_cast<std::size_t>(
        std::count_if(sessions.begin(), sessions.end(), [](const SessionFigures& f) { return f.finished; }));
}

Json weakness(const SessionFigures& f, const char* pattern, const char* severity, std::string detail) {
    return Json{{"agent_type", f.agent_type}, {"count", 1},         {"detail", std::move(detail)},
                {"pattern", pattern},         {"session_id", f.id}, {"severity", severity}};
}

}  // namespace

SessionFigures figures_of(const SessionSummary& s) {
    SessionFigures f;
    f.id = s.id;
    f.agent_type = s.agent_type;
    f.finished = s.status == SessionStatus::Completed || s.status == SessionStatus::Failed;
    f.detections = s.stored.detections;
    f.interventions = s.stored.interventions;
    for (const auto& [tool, n] : s.tool_counts) f.tool_calls += n;
    for (const auto& [tool, n] : s.tool_errors) f.tool_errors += n;
    f.errored_tools = s.tool_errors.size();
    double sum = 0.0;
    for (double p : s.context_pressure_history) {
        sum += p;
        f.max_pressure = std::max(f.max_pressure, p);
    }
    if (!s.context_pressure_history.empty())
        f.mean_pressure = sum / static_cast<double>(s.context_pressure_history.size());
    return f;
}

std::vector<SessionFigures> collect(const SessionStore& store) {
    std::vector<SessionFigures> out;
    store.for_each([&](const SessionSummary& s) { out.push_back(figures_of(s)); });
    std::sort(out.begin(), out.end(), [](const SessionFigures& a, const SessionFigures& b) { return a.id < b.id; });
    return out;
}

std::vector<Json> weakness_records(const SessionFigures& f) {
    std::vector<Json> out;
    double rate = static_cast<double>(f.tool_errors) / static_cast<double>(std::max<std::uint64_t>(f.tool_calls, 1));
    if (rate > 0.3) {
        out.push_back(weakness(f, "high_tool_error_rate", rate > 0.5 ? "critical" : "warning",
                               fmt::format("{:.0f}% tool error rate ({} errors / {} calls)", rate * 100.0,
                                           f.tool_errors, f.tool_calls)));
    }
    if (f.detections == 0 && f.tool_calls > 10) {
        out.push_back(weakness(f, "undetected_issues", "info",
                               fmt::format("{} tool calls with 0 detections \u2014 detectors may be too lenient",
                                           f.tool_calls)));
    }
    if (f.mean_pressure > 0.7) {
        out.push_back(weakness(f, "high_context_pressure", f.mean_pressure > 0.85 ? "warning" : "info",
                               fmt::format("Avg context pressure: {:.0f}%", f.mean_pressure * 100.0)));
    }
    if (f.interventions > 0 && f.interventions < f.detections) {
        out.push_back(weakness(f, "intervention_gap", "warning",
                               fmt::format("{} detections but only {} interventions \u2014 strategies undershooting",
                                           f.detections, f.interventions)));
    }
    return out;
}

Json group_weaknesses(const std::vector<Json>& records) {
    std::vector<std::string> order;       // patterns by first appearance
    std::map<std::string, Json> groups;   // pattern -> group
    for (const Json& r : records) {
        std::string pattern = json_str(r, "pattern").value_or("unknown");
        // Severity texts compare byte-wise: "warning" > "info" > "critical".
        std::string severity = json_str(r, "severity").value_or("info");
        auto it = groups.find(pattern);
        if (it == groups.end()) {
            order.push_back(pattern);
            it = groups.emplace(pattern, Json{{"pattern", pattern}, {"count", 0}, {"severity", severity},
                                              {"instances", Json::array()}})
                     .first;
        }
        Json& g = it->second;
        g["count"] = g["count"].get<std::uint64_t>() + 1;
        if (severity > g["severity"].get<std::string>()) g["severity"] = severity;
        g["instances"].push_back(r);
    }
    Json out = Json::array();
    for (const auto& p : order) out.push_back(std::move(groups[p]));
    return out;
}

Json improve(const std::vector<SessionFigures>& sessions) {
    std::size_t finished = count_finished(sessions);
    if (finished == 0) {
        return Json{{"status", "not_enough_data"},
                    {"message", "No completed sessions to analyze. Run some agent sessions first."},
                    {"sessions_available", sessions.size()},
                    {"completed_sessions", 0}};
    }
    std::vector<Json> records;
    for (const auto& f : sessions) {
        if (!f.finished) continue;
        for (auto& r : weakness_records(f)) records.push_back(std::move(r));
    }
    return Json{{"status", "completed"},
                {"sessions_analyzed", finished},
                {"weaknesses_found", records.size()},
                {"weaknesses", group_weaknesses(records)},
                {"message", fmt::format("Analyzed {} sessions, found {} weakness patterns", finished, records.size())}};
}

Json weaknesses(const std::vector<SessionFigures>& sessions) {
    Json list = Json::array();
    std::uint64_t detections = 0, interventions = 0;
    for (const auto& f : sessions) {
        detections += f.detections;
        interventions += f.interventions;
        if (f.tool_errors > 0) {
            list.push_back(Json{{"pattern", "tool_errors"},
                                {"session_id", f.id},
                                {"agent_type", f.agent_type},
                                {"detail", fmt::format("{} tool errors across {} tools", f.tool_errors,
                                                       f.errored_tools)}});
        }
        if (f.max_pressure > 0.8) {
            list.push_back(Json{{"pattern", "context_pressure_spike"},
                                {"session_id", f.id},
                                {"agent_type", f.agent_type},
                                {"detail", fmt::format("Context pressure exceeded 80% (max: {:.0f}%)",
                                                       f.max_pressure * 100.0)}});
        }
    }
    std::size_t total = list.size();
    return Json{{"weaknesses", std::move(list)},
                {"total", total},
                {"session_count", sessions.size()},
                {"completed_sessions", count_finished(sessions)},
                {"total_detections", detections},
                {"total_interventions", interventions}};
}

Json edits(const std::vector<SessionFigures>& sessions) {
    Json list = Json::array();
    auto proposal = [&](const SessionFigures& f, const char* rule, std::string change, const char* impact) {
        list.push_back(Json{{"id", Uuid::v4().str()},
                            {"rule", rule},
                            {"change", std::move(change)},
                            {"session_id", f.id},
                            {"impact", impact}});
    };
    for (const auto& f : sessions) {
        if (f.tool_calls > 0 && static_cast<double>(f.tool_errors) / static_cast<double>(f.tool_calls) > 0.3) {
            proposal(f, "tool_error_threshold",
                     fmt::format("Lower tool error threshold from 0.2 to 0.15 for {} sessions", f.agent_type), "high");
        }
        if (f.detections > 5) {
            proposal(f, "detection_budget",
                     fmt::format("{} detections in one session \u2014 consider increasing intervention aggressiveness",
                                 f.detections),
                     "medium");
        }
    }
    std::size_t total = list.size();
    return Json{{"edits", std::move(list)}, {"total", total}, {"completed_sessions", count_finished(sessions)}};
}

Json ab_tests(std::size_t sessions_available) {
    return Json{{"ab_tests", Json::array()},
                {"total", 0},
                {"sessions_available", sessions_available},
                {"message", "A/B testing requires 2+ completed sessions with different harness configs"}};
}

}  // namespace tavri::server::meta
