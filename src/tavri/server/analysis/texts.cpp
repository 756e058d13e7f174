/*
 * Turns session data into short readable texts for the analysis. It cuts strings and JSON answers
 * to a byte budget, formats percentages and durations, and writes one-line descriptions of tool
 * calls and tool results. It also builds per-dimension observation summaries and status and health
 * phrases. The functions keep no state; several share first_line, cut_with_ellipsis and
 * compact_json, and answer_value and cut_answer_texts share answer_excerpt for the
 * kMaxAnswerTextBytes budget.
 */
#include "tavri/server/analysis/texts.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tavri/core/text.h"

namespace tavri::server::analysis {

// A text at or under the limit is copied whole. Past it, the output can be three bytes longer than
// max_bytes because of the appended "...".
std::string cut_with_ellipsis(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::string out(text::prefix_bytes(s, max_bytes));
    out += "...";
    return out;
}

std::string answer_excerpt(std::string_view s) {
    if (s.size() <= kMaxAnswerTextBytes) return std::string(s);
    const std::string_view kept = text::prefix_bytes(s, kMaxAnswerTextBytes);
    // The count is the bytes actually dropped, measured from the kept prefix rather than from the
    // limit.
    return fmt::format("{} [... {} more bytes]", kept, s.size() - kept.size());
}

// Scalars pass through unchanged. An object or array whose compact dump exceeds the budget is
// replaced by a string excerpt of that dump, so the answer changes from structured to text.
Json answer_value(const Json& value) {
    if (!value.is_structured()) return value;
    std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (dumped.size() <= kMaxAnswerTextBytes) return value;
    return answer_excerpt(dumped);
}

// Walks arrays and objects recursively and shortens only string leaves, in place; numbers,
// booleans and null are left alone.
void cut_answer_texts(Json& answer) {
    if (answer.is_string()) {
        if (answer.get_ref<const std::string&>().size() > kMaxAnswerTextBytes)
            answer = answer_excerpt(answer.get_ref<const std::string&>());
        return;
    }
    if (answer.is_structured())
        for (Json& member : answer) cut_answer_texts(member);
}

std::int64_t truncated_pct(double ratio) {
    // Truncates toward zero: 0.857 gives 85 and -0.019 gives -1.
    const double pct = std::trunc(ratio * 100);
    if (!std::isfinite(pct)) return 0;
    // The clamp keeps the value inside the int64 range before the cast. 9e15 is also below 2^53,
    // so every clamped value converts exactly.
    constexpr double kLimit = 9.0e15;
    return static_cast<std::int64_t>(std::clamp(pct, -kLimit, kLimit));
}

// 125 gives "2m 5s" and 3725 gives "1h 2m", with the seconds dropped. Negative values take the
// first branch, so -5 gives "-5s".
std::string format_duration(std::int64_t seconds) {
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

namespace {

// A text argument, "?" when missing or not text.
std::string arg_text(const Json& args, std::string_view key) { return json_str(args, key).value_or("?"); }

bool is_one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (tool == n) return true;
    return false;
}

std::string compact_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string format_tool_detail(std::string_view tool, const Json& args) {
    if (tool == "Read") return "Read " + arg_text(args, "file_path");
    // Example: Edit with file_path "a.cc" gives "Edit → a.cc".
    if (is_one_of(tool, {"Edit", "Write"})) return fmt::format("{} → {}", tool, arg_text(args, "file_path"));
    if (tool == "Grep") return "grep: " + arg_text(args, "pattern");
    if (tool == "Glob") return "glob: " + arg_text(args, "pattern");
    if (is_one_of(tool, {"Bash", "PowerShell"})) return "$ " + cut_with_ellipsis(arg_text(args, "command"), 80);
    if (is_one_of(tool, {"WebFetch", "WebSearch"})) {
        auto target = json_str(args, "url");
        // Uses the URL first, else the search query, else "?".
        if (!target) target = json_str(args, "query");
        return fmt::format("{}: {}", tool, cut_with_ellipsis(target.value_or("?"), 60));
    }
    // Any other tool shows its arguments as compact JSON, cut to the first 60 characters.
    return fmt::format("{}: {}", tool, text::first_chars(compact_json(args), 60));
}

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // A trailing carriage return is removed only when a newline followed it. "ok\r\nnext" gives
    // "ok", while a lone "ok\r" is kept as it is.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Builds the call's one-line description from the first line of its result instead of from its
// arguments.
std::string extract_args_from_result(std::string_view tool, std::string_view result) {
    const std::string_view line = first_line(result);
    if (is_one_of(tool, {"Read", "Glob", "Grep"})) return fmt::format("{}: {}", tool, cut_with_ellipsis(line, 80));
    if (is_one_of(tool, {"Bash", "PowerShell"})) {
        if (line.empty()) return fmt::format("{} executed", tool);
        return "$ " + cut_with_ellipsis(line, 80);
    }
    if (is_one_of(tool, {"Edit", "Write"})) {
        // An Edit or Write result line under 100 bytes is shown bare; an empty or longer line
        // gives the generic "completed".
        if (!line.empty() && line.size() < 100) return std::string(line);
        return fmt::format("{} completed", tool);
    }
    if (is_one_of(tool, {"WebFetch", "WebSearch"})) return fmt::format("{} completed", tool);
    // Other tools show a first line under 80 bytes after their name; otherwise the text only says
    // they completed.
    if (!line.empty() && line.size() < 80) return fmt::format("{}: {}", tool, line);
    return fmt::format("{} completed", tool);
}

std::string describe_observation(const Json& o) {
    // Missing or mistyped numbers count as 0.
    auto count = [&](std::string_view key) { return json_u64(o, key).value_or(0); };
    auto ratio = [&](std::string_view key) { return json_f64(o, key).value_or(0.0); };
    const std::string dim = json_str(o, "dimension").value_or("unknown");

    // Each known dimension reads its own members: count() for integers and ratio() for fractions
    // and money. Rates stored as fractions are shown times 100, so a cache_hit_rate of 0.42 prints
    // "42%".
    if (dim == "cost") return fmt::format("Cost: ${:.4f} per turn, ${:.4f} total", ratio("cost_per_turn"), ratio("total_cost"));
    if (dim == "orch") return fmt::format("Orchestration: {} agents, {} forks", count("active_agents"), count("total_forks"));
    if (dim == "comm") return fmt::format("Communication: {} agent messages", count("message_count"));
    if (dim == "token")
        return fmt::format("Token usage: {} total tokens, {:.0f}% cache hit rate", count("total_tokens"),
                           ratio("cache_hit_rate") * 100);
    if (dim == "memory") return fmt::format("Memory: {:.0f}% context window used", ratio("usage_pct") * 100);
    if (dim == "latency")
        return fmt::format("Latency: {} calls, p50={:.0f}ms, p95={:.0f}ms", count("count"), ratio("p50_ms"), ratio("p95_ms"));
    if (dim == "accuracy")
        return fmt::format("Accuracy: {} lint errors, {:.0f}% test pass rate", count("lint_errors"),
                           ratio("test_pass_rate") * 100);
    if (dim == "security")
        return fmt::format("Security: {} issues, {} potential secret leaks", count("issues_found"), count("secret_leaks"));
    if (dim == "diversity")
        return fmt::format("Diversity: {:.0f}% output similarity (lower is better)", ratio("similarity_score") * 100);
    if (dim == "compliance") return fmt::format("Compliance: {} policy violations detected", count("violations"));
    if (dim == "reliability")
        return fmt::format("Reliability: {} operations, {:.1f}% error rate", count("total_ops"), ratio("error_rate") * 100);
    if (dim == "context_quality")
        return fmt::format("Context: {} unique files tracked, {:.0f}% redundancy", count("unique_files"),
                           ratio("redundancy_ratio") * 100);
    // Unknown dimensions print their name followed by the whole observation as compact JSON.
    return dim + ": " + compact_json(o);
}

const char* capitalised_status(SessionStatus s) {
    switch (s) {
        case SessionStatus::Pending: return "Pending";
        case SessionStatus::Running: return "Running";
        case SessionStatus::Paused: return "Paused";
        case SessionStatus::Completed: return "Completed";
        case SessionStatus::Failed: return "Failed";
        case SessionStatus::Cancelled: return "Cancelled";
    }
    // Reached only for a value outside the listed enumerators.
    return "Pending";
}

std::string stop_analysis(SessionStatus status, const std::optional<std::string>& reason) {
    // Without a reason only Running gets its own text. With a reason, Completed and Failed show
    // it, and any other status leaves it out.
    if (!reason) {
        if (status == SessionStatus::Running) return "🟢 Still running";
        return fmt::format("Status: {}", capitalised_status(status));
    }
    if (status == SessionStatus::Completed) return "✅ Completed: " + *reason;
    if (status == SessionStatus::Failed) return "❌ Failed: " + *reason;
    return fmt::format("Status: {}", capitalised_status(status));
}

std::string health_verdict(const std::optional<HealthScore>& score) {
    if (!score) return "No health data yet";
    const double overall = score->overall;
    // The bounds are strict: an overall of exactly 0.8 is Moderate, and exactly 0.4 is Critical.
    if (overall > 0.8) return "Healthy — agent performing well across all dimensions";
    if (overall > 0.6) return "Moderate — some dimensions need attention";
    if (overall > 0.4) return "Degraded — multiple issues detected";
    return "Critical — agent requires immediate intervention";
}

}  // namespace tavri::server::analysis
