/*
 * Applies the server's own rules to a session's call ledger and to the findings queued at
 * ingestion. note_hook_input runs under the write lock: it records the call and turns each
 * screening sighting into a pending finding that names where it was seen. detect_from_events later
 * only reads the session and fills detections, strategies, interventions and chosen values in a
 * fixed rule order. Findings that must be raised once carry keyed-hash keys, which the caller
 * stores from remember so later runs can check them in raised. event_to_observation maps each
 * event variant to the observation keys the detectors read.
 */
#include "tavri/server/ingest/server_rules.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "tavri/core/secrets.h"
#include "tavri/core/text.h"
#include "tavri/server/ingest/judgement.h"
#include "tavri/server/store/store.h"

namespace tavri::server::ingest {

// Moves each list of the other onto the end of this one, keeping order; remember holds plain
// integers, which are copied.
void Findings::append(Findings&& o) {
    for (auto& v : o.detections) detections.push_back(std::move(v));
    for (auto& v : o.strategies) strategies.push_back(std::move(v));
    for (auto& v : o.interventions) interventions.push_back(std::move(v));
    for (auto& v : o.chosen) chosen.push_back(std::move(v));
    for (auto v : o.remember) remember.push_back(v);
    for (auto& v : o.loop_tools) loop_tools.push_back(std::move(v));
}

Json detection_json(std::string_view category, std::string_view severity, double confidence,
                    std::string_view description) {
    return Json{{"category", category},
                {"confidence", json_number(confidence)},
                {"description", description},
                {"severity", severity}};
}

namespace {

bool contains(const std::set<std::string>& set, const std::string& s) { return set.find(s) != set.end(); }

std::uint64_t key_of(std::string_view text) { return secrets::keyed_hash(text); }

// A tool name, or the hook name for Other, is shown only when is_safe_tool_name accepts it;
// otherwise generic wording is used. Call numbers appear only for tool places, the prompt number
// only for Prompt.
std::string where_text(Place place, std::string_view hook, std::uint64_t call, std::uint64_t prompt,
                       std::string_view tool) {
    const std::string named = is_safe_tool_name(tool) ? fmt::format(" ({})", tool) : std::string();
    switch (place) {
        case Place::Prompt: return fmt::format("prompt #{}", prompt);
        case Place::ToolInput: return fmt::format("the input of call #{}{}", call, named);
        case Place::ToolOutput: return fmt::format("the output of call #{}{}", call, named);
        case Place::Other: break;
    }
    return is_safe_tool_name(hook) ? fmt::format("the {} hook input", hook) : std::string("a hook input");
}

// Calls `f` with the finished calls of each agent, oldest first, agents in
// the order of their oldest finished call in the ledger.
template <class F>
void for_each_agent_calls(const SessionJudgement& j, F&& f) {
    // Pointers into the ledger, valid because the ledger is only read for the whole call.
    std::vector<const std::string*> agents;
    std::vector<const CallRecord*> calls;
    calls.reserve(j.ledger.size());
    for (const CallRecord& r : j.ledger) {
        if (!r.finished) continue;
        bool known = false;
        // A linear search over agents seen so far keeps them in the order of their first finished
        // call.
        for (std::size_t a = 0; a < agents.size() && !known; ++a) known = *agents[a] == r.agent;
        if (!known) agents.push_back(&r.agent);
    }
    for (const std::string* agent : agents) {
        calls.clear();
        for (const CallRecord& r : j.ledger)
            if (r.finished && r.agent == *agent) calls.push_back(&r);
        // calls is cleared and refilled per agent, so the span is valid only while f runs.
        f(std::span<const CallRecord* const>(calls.data(), calls.size()));
    }
}

std::string loop_text(const CallRecord& first, const CallRecord& last, std::size_t n, std::string_view why) {
    return fmt::format(
        "Loop detected: {} called {} times consecutively (calls #{}-#{}) — agent may be stuck retrying the same "
        "action.{}",
        agent_tool_name(last.tool, last.number), n, first.number, last.number, why);
}

// The loop that ends with the newest call of one agent, if any.
std::optional<LoopFinding> loop_of(std::span<const CallRecord* const> calls) {
    const std::size_t n = calls.size();
    // Fewer than kLoopMinRun finished calls can hold no run; this also keeps calls[n - 4] below in
    // range.
    if (n < kLoopMinRun) return std::nullopt;
    const CallRecord& last = *calls[n - 1];
    // run counts the newest calls in a row that satisfy same, with last itself counted as 1, e.g.
    // input keys X,Y,Y,Y,Y give 4.
    auto run = [&](auto same) {
        std::size_t k = 1;
        while (k < n && same(*calls[n - 1 - k])) ++k;
        return k;
    };
    // A run is known by its first call. One that reaches back to the oldest
    // call of the agent in the ledger may have begun before it: its first
    // call is the one its oldest kept call remembers, so a run that outlasts
    // the ledger keeps one key and is reported once.
    auto begun = [&](std::size_t k, std::uint64_t remembered) { return k == n ? remembered : calls[n - k]->number; };
    // The same call again and again.
    if (std::size_t k = run([&](const CallRecord& c) { return c.input_key == last.input_key; }); k >= kLoopMinRun) {
        // The key ends with the run's first call number, so the same run grown longer keeps its
        // key and is reported once, while a new run after a break gets a new key.
        const CallRecord& first = *calls[n - k];
        return LoopFinding{
            detection_json("loop", "Warning", 0.85, loop_text(first, last, k, "")),
            key_of(fmt::format("loop|{}|{}|{}", last.agent, last.input_key, begun(k, first.run_first))), last.tool};
    }
    // Different inputs, the same failure every time.
    if (last.failed) {
        // Checked only when the newest call failed; tool and error key must match, but inputs may
        // differ.
        const std::size_t k = run([&](const CallRecord& c) {
            return c.failed && c.tool == last.tool && c.error_key == last.error_key;
        });
        if (k >= kLoopMinRun) {
            const CallRecord& first = *calls[n - k];
            return LoopFinding{
                detection_json("loop", "Warning", 0.85,
                               loop_text(first, last, k, " Every call failed with the same error.")),
                key_of(fmt::format("error-loop|{}|{}|{}|{}", last.agent, last.tool, last.error_key,
                                   begun(k, first.failure_run_first))),
                last.tool};
        }
    }
    // Edits of one file that undo each other: A->B, B->A, A->B, B->A.
    const CallRecord& a = *calls[n - 4];
    const CallRecord& b = *calls[n - 3];
    const CallRecord& c = *calls[n - 2];
    // The four newest calls must all be successful edits of the newest call's target, and then
    // their inputs must alternate between two different values.
    bool edits = true;
    for (std::size_t i = n - 4; i < n; ++i)
        edits = edits && calls[i]->kind == CallRecord::Kind::Edit && !calls[i]->failed &&
                calls[i]->target_key == last.target_key;
    if (edits && a.input_key == c.input_key && b.input_key == last.input_key && a.input_key != b.input_key) {
        // The pair is ordered so A->B->A->B and B->A->B->A on one file give the same key.
        const auto lo = std::min(a.input_key, b.input_key), hi = std::max(a.input_key, b.input_key);
        return LoopFinding{detection_json("loop", "Warning", 0.85,
                                          loop_text(a, last, 4, " Its edits of one file undo each other.")),
                           key_of(fmt::format("oscillation|{}|{}|{}|{}", last.agent, last.target_key, lo, hi)),
                           last.tool};
    }
    return std::nullopt;
}

}  // namespace

// At most one loop per agent, the one ending at its newest call, and only when its key is not yet
// in raised.
std::vector<LoopFinding> loop_findings(const SessionRecord& s) {
    std::vector<LoopFinding> out;
    for_each_agent_calls(s.judgement, [&](std::span<const CallRecord* const> calls) {
        if (auto loop = loop_of(calls); loop && s.judgement.raised.count(loop->key) == 0) out.push_back(std::move(*loop));
    });
    return out;
}

std::uint64_t note_hook_input(SessionState& s, std::string_view hook, const std::string& agent, const std::string& tool,
                              const Screened& screened, const Json& payload) {
    // The number note_call gives is returned and used in every where-text of this hook's findings.
    const std::uint64_t call = note_call(s.judgement, hook, agent, tool, payload);
    const std::uint64_t prompt = s.user_prompt_count + 1;  // counted by the state rules after the cycle
    // Every sighting, repeats included, is handed to add_pending with the credential's hash as its
    // key; the description names the kind and place, never the value.
    for (const SecretSighting& seen : screened.secrets) {
        const std::string where = where_text(seen.place, hook, call, prompt, tool);
        add_pending(s.judgement,
                    PendingFinding{"secret_leak",
                                   fmt::format("Potential {} detected in {}. Immediate action required: rotate the "
                                               "exposed credential and remove it from output.",
                                               seen.kind->label, where),
                                   seen.hash, "Critical", 0.95});
    }
    if (const auto& inj = screened.injection) {
        std::string evidence;
        // Evidence descriptions are joined with commas, and confidence is 0.5 per piece capped at
        // 1.0, e.g. one piece gives 0.5, three give 1.0.
        for (auto e : inj->evidence) evidence += (evidence.empty() ? "" : ", ") + std::string(injection::describe(e));
        add_pending(s.judgement,
                    PendingFinding{"prompt_injection",
                                   fmt::format("Prompt injection in {}: {} — instructions found in data must not be "
                                               "followed.",
                                               where_text(inj->place, hook, call, prompt, tool), evidence),
                                   inj->hash, "Error",
                                   std::min(0.5 * static_cast<double>(inj->evidence.size()), 1.0)});
    }
    return call;
}

Findings detect_from_events(const SessionRecord& s) {
    Findings f;
    const SessionJudgement& j = s.judgement;
    std::optional<std::size_t> pressure;  // the index of the context pressure finding

    // 1. Loops.
    for (LoopFinding& loop : loop_findings(s)) {
        f.detections.push_back(std::move(loop.detection));
        f.remember.push_back(loop.key);
        f.loop_tools.push_back(std::move(loop.tool));
    }

    // 2. Files read again and again without a change.
    for (const auto& [file, reads] : j.reads) {
        // At kStaleReads (3) or more reads the file is considered, unless its reread key was
        // already raised.
        if (reads < kStaleReads) continue;
        const std::uint64_t key = key_of(fmt::format("reread|{}", file));
        if (j.raised.count(key) != 0) continue;
        const CallRecord* last = nullptr;
        // The newest Read of the file in the ledger supplies the name and call number shown; if
        // the ledger holds none, the file is skipped this run.
        for (auto it = j.ledger.rbegin(); it != j.ledger.rend() && last == nullptr; ++it)
            if (it->target_key == file && it->kind == CallRecord::Kind::Read) last = &*it;
        if (last == nullptr) continue;
        f.detections.push_back(detection_json(
            "stale_context", "Warning", 1.0,
            fmt::format("File {} read {} times without a change — context may be stale. Act on what it says or ask "
                        "the user.",
                        agent_file_name(last->target, last->number), reads)));
        f.remember.push_back(key);
    }

    // 3. Context pressure, once per session (by its own key: a file read
    // again shares its category and must not hold it back).
    const std::uint64_t pressure_key = key_of("context-pressure");
    // Only the latest sample counts, e.g. 0.9 gives a Warning with confidence 0.9 and 0.97 a
    // Critical; 0.85 itself is not above the limit.
    if (!s.context_pressure_history.empty() && j.raised.count(pressure_key) == 0) {
        const double r = s.context_pressure_history.back();
        if (r > kStalePressure) {
            // Remembered so step 6 gives this detection a Compact instead of a Nudge.
            pressure = f.detections.size();
            f.detections.push_back(detection_json(
                "stale_context", r > kCriticalPressure ? "Critical" : "Warning", r,
                fmt::format("Context pressure at {:.0f}% — agent may be losing track of earlier context. Consider "
                            "compacting or starting fresh.",
                            r * 100.0)));
            f.strategies.push_back(Json{{"detection", "stale_context"},
                                        {"intervention", fmt::format("Compact: reduce context from {:.0f}% to target 60%",
                                                                     r * 100.0)},
                                        {"strategy", "compact"}});
            f.remember.push_back(pressure_key);
        }
    }

    // 4. Tool error rate over enough calls, once per session.
    if (!contains(s.detected_categories, "accuracy_risk") && j.finished >= kToolErrorMinCalls && j.failed > 0) {
        const double ratio = static_cast<double>(j.failed) / static_cast<double>(j.finished);
        if (ratio > kToolErrorRate)
            f.detections.push_back(detection_json(
                "accuracy_risk", "Error", ratio,
                fmt::format("High tool error rate: {}/{} calls failed ({:.0f}%). Review tool definitions and "
                            "permissions.",
                            j.failed, j.finished, ratio * 100.0)));
    }

    // 5. Token use, once per session.
    if (!contains(s.detected_categories, "cost_anomaly") && s.event_count > kTokenRuleMinEvents) {
        // Input plus output tokens per event, e.g. 30000 tokens over 6 events is 5000, not above
        // the limit.
        const double avg = (static_cast<double>(s.total_input_tokens) + static_cast<double>(s.total_output_tokens)) /
                           static_cast<double>(s.event_count);
        if (avg > kTokensPerEventLimit)
            f.detections.push_back(detection_json(
                "cost_anomaly", "Warning", 0.7,
                fmt::format("High token usage: {:.0f} tokens/event average. Consider optimizing prompts or enabling "
                            "caching.",
                            avg)));
    }

    // 6. One intervention per finding of rules 1 to 5.
    for (std::size_t i = 0; i < f.detections.size(); ++i) {
        // This runs before step 7, so only the findings of rules 1 to 5 get an intervention entry;
        // each uses its own description as the action.
        const Json& d = f.detections[i];
        const std::string& cat = d["category"].get_ref<const std::string&>();
        const std::string& desc = d["description"].get_ref<const std::string&>();
        const bool compact = pressure == i;
        f.interventions.push_back(Json{{"action", d["description"]}, {"strategy", compact ? "compact" : "nudge"}});
        if (compact) {
            const double r = s.context_pressure_history.back();
            // The layer follows the same ratio, e.g. 0.9 gives Microcompact and 0.97 Autocompact;
            // 0.6 is the target ratio passed along.
            const CompressionLayer layer = r > 0.95   ? CompressionLayer::Autocompact
                                           : r > 0.85 ? CompressionLayer::Microcompact
                                           : r > 0.7  ? CompressionLayer::Snip
                                                      : CompressionLayer::Budget;
            f.chosen.push_back({"compact", cat, iv::Compact{0.6, layer}});
        } else {
            f.chosen.push_back({"nudge", cat, iv::Nudge{desc, desc}});
        }
    }

    // 7. The credentials and injections seen at ingestion, each once. A
    // credential calls for a circuit break, an injection for quarantining
    // the output it came in (in enforce: no call may send data out).
    for (const PendingFinding& p : j.pending) {
        // Every pending finding is emitted and its key remembered; a secret_leak gets a circuit
        // break, any other category a quarantine limited to outbound calls.
        f.detections.push_back(detection_json(p.category, p.severity, p.confidence, p.description));
        f.remember.push_back(p.key);
        if (p.category == "secret_leak")
            f.chosen.push_back({"circuit_break", p.category,
                                iv::CircuitBreak{fmt::format("Critical issue detected: {} (confidence: 95%)", p.description)}});
        else
            f.chosen.push_back({"quarantine", p.category, iv::Quarantine{p.description}, /*outbound_only=*/true});
    }
    return f;
}

std::optional<Json> event_to_observation(const AgentEvent& event) {
    // One Unix-millisecond timestamp is shared by every observation shape below.
    const std::int64_t ms_int = unix_millis(event_timestamp(event));
    return std::visit(
        [&](const auto& e) -> std::optional<Json> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Started>) {
                return Json{{"content", e.task}, {"original_task", e.task}, {"task", e.task}};
            } else if constexpr (std::is_same_v<T, ev::Completed>) {
                // The gap is set whenever the summary contains the lowercase substring error,
                // otherwise it is empty.
                return Json{{"compliance_gap", e.summary.find("error") != std::string::npos ? "Errors in session" : ""},
                            {"current_output", e.summary}};
            } else if constexpr (std::is_same_v<T, ev::Failed>) {
                return Json{{"compliance_gap", e.error}, {"current_output", e.error}, {"quality_score", 0.0}};
            } else if constexpr (std::is_same_v<T, ev::Forked>) {
                return Json{{"waiting_agent", e.parent_id}, {"waiting_for", e.child_id}, {"wait_duration_secs", 0},
                            {"msg_timestamp_ms", ms_int},   {"resource", "subagent"}};
            } else if constexpr (std::is_same_v<T, ev::ToolCallStart>) {
                auto path = json_str(e.args, "file_path");
                auto cmd = json_str(e.args, "command");
                Json o{{"tool_name", e.tool}, {"tool", e.tool}, {"msg_timestamp_ms", ms_int},
                       {"resource", "tool_call"}, {"usage_pct", 0.0}};
                // A missing file_path or command becomes JSON null rather than an absent key,
                // while content falls back to an empty string.
                o["file_path"] = path ? Json(*path) : Json(nullptr);
                o["file_reference"] = path ? Json(*path) : Json(nullptr);
                o["command"] = cmd ? Json(*cmd) : Json(nullptr);
                o["content"] = cmd.value_or("");
                return o;
            } else if constexpr (std::is_same_v<T, ev::ToolCallEnd>) {
                return Json{{"tool_name", e.tool},
                            {"tool", e.tool},
                            {"content", e.result.content},
                            {"output", e.result.content},
                            {"quality_score", e.result.is_error ? 0.3 : 0.9},
                            {"msg_timestamp_ms", ms_int},
                            {"cost_per_turn", json_number(static_cast<double>(e.result.token_count) * 0.000003)}};
            } else if constexpr (std::is_same_v<T, ev::MessageSent>) {
                // Only text content gives an observation; any other content kind gives none.
                const auto* t = std::get_if<mc::Text>(&e.content);
                if (t == nullptr) return std::nullopt;
                return Json{{"content", t->text},        {"original_task", t->text}, {"current_output", t->text},
                            {"agent_output", t->text},   {"msg_timestamp_ms", ms_int}};
            } else if constexpr (std::is_same_v<T, ev::ContextPressure>) {
                return Json{{"context_pressure", json_number(e.current_ratio)},
                            {"context_ratio", json_number(e.current_ratio)},
                            {"usage_pct", json_number(e.current_ratio * 100.0)},
                            {"resource", "context_window"},
                            {"msg_timestamp_ms", ms_int}};
            } else if constexpr (std::is_same_v<T, ev::OutputDelta>) {
                // Empty deltas give no observation.
                if (e.text.empty()) return std::nullopt;
                return Json{{"agent_output", e.text}, {"content", e.text},  {"current_output", e.text},
                            {"msg_timestamp_ms", ms_int}, {"quality_score", 0.7}};
            } else {
                // Every other event variant gives no observation.
                return std::nullopt;
            }
        },
        event);
}

}  // namespace tavri::server::ingest
