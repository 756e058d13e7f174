/*
 * Keeps the per-session tool call ledger. note_call opens a CallRecord on PreToolUse and closes
 * the matching one on a tool-result hook. end_call links each finished call to the previous
 * finished call of the same agent, so runs of equal inputs and of equal failures share their first
 * call number. Inputs, errors and paths are compared as keyed hashes of normalised text. File
 * reads are counted per path until an edit clears them, and add_pending keeps a finding from being
 * queued twice.
 */
#include "tavri/server/ingest/judgement.h"

#include <algorithm>

#include <fmt/format.h>

#include "tavri/core/hook_events.h"
#include "tavri/core/json_writer.h"
#include "tavri/core/secrets.h"

namespace tavri::server::ingest {

namespace {

bool is_edit_tool(std::string_view tool) {
    return tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// Runs of white space made one space, ends trimmed.
std::string squeezed(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // The flag is set only after some output, so leading white space vanishes; trailing
            // white space sets it but no character follows. "  ls   -l \n" becomes "ls -l".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The input as it identifies a call: without the free-text description
// the agent attaches, a command's spacing evened out.
std::uint64_t input_key(const std::string& tool, const Json& input) {
    std::string text = tool;
    // The NUL separator keeps a tool name from running into its input text.
    text += '\0';
    if (input.is_object()) {
        // The object's compact text without "description" and with the
        // command squeezed, written member by member (no copy of the input).
        text += '{';
        bool first = true;
        for (const auto& [key, value] : input.get_ref<const Json::object_t&>()) {
            // Calls that differ only in their description get the same key.
            if (key == "description") continue;
            if (!first) text += ',';
            first = false;
            append_json_text(text, key);
            text += ':';
            if (key == "command" && value.is_string())
                append_json_text(text, squeezed(value.get_ref<const std::string&>()));
            else
                append_json(text, value);
        }
        text += '}';
    } else {
        // Input that is not an object is hashed from its whole text.
        text += input.dump();
    }
    return secrets::keyed_hash(text);
}

// The error text with numbers and spacing evened out, so the same failure
// reported at another line or time counts as the same error.
std::uint64_t error_key(std::string_view error) {
    std::string norm;
    bool digits = false;
    for (char c : error.substr(0, 2048)) {
        if (c >= '0' && c <= '9') {
            if (!digits) norm += '#';
            digits = true;
            continue;
        }
        digits = false;
        norm += c;
    }
    return secrets::keyed_hash(squeezed(norm));
}

CallRecord* open_call(SessionJudgement& j, const std::string& agent, const std::string& tool,
                      const std::string& tool_use_id) {
    // An id match is taken even when that call is finished; end_call then ignores the repeated
    // end. Without one, the newest open call of the same agent and tool is used.
    if (!tool_use_id.empty())
        for (auto it = j.ledger.rbegin(); it != j.ledger.rend(); ++it)
            if (it->tool_use_id == tool_use_id) return &*it;
    for (auto it = j.ledger.rbegin(); it != j.ledger.rend(); ++it)
        if (!it->finished && it->agent == agent && it->tool == tool) return &*it;
    return nullptr;
}

CallRecord& start_call(SessionJudgement& j, const std::string& agent, const std::string& tool, const Json& payload) {
    static const Json kNone = Json::object();
    const Json* input = json_member(payload, "tool_input");
    if (input == nullptr) input = &kNone;
    CallRecord r;
    // Numbers start at 1 and keep rising after old records are trimmed, so a number is not a
    // ledger position.
    r.number = ++j.calls;
    r.agent = agent;
    r.tool = tool;
    r.tool_use_id = json_str(payload, "tool_use_id").value_or("");
    r.input_key = input_key(tool, *input);
    auto path = json_str(*input, "file_path");
    if (!path) path = json_str(*input, "notebook_path");
    // Only Read and the edit tools with a non-empty path get a kind and target; notebook_path
    // serves when file_path is missing.
    if (path && !path->empty() && (tool == "Read" || is_edit_tool(tool))) {
        r.kind = tool == "Read" ? CallRecord::Kind::Read : CallRecord::Kind::Edit;
        r.target = *path;
        r.target_key = secrets::keyed_hash(*path);
    }
    j.ledger.push_back(std::move(r));
    while (j.ledger.size() > kLedgerCalls) j.ledger.pop_front();
    // Trimming erases only front elements, so the deque reference to the new back record stays
    // valid.
    return j.ledger.back();
}

// The newest finished call of `r`'s agent started before `r`, or null.
const CallRecord* previous_call(const SessionJudgement& j, const CallRecord& r) {
    auto it = j.ledger.rbegin();
    while (it != j.ledger.rend() && &*it != &r) ++it;
    // The search resumes at `r` and goes to older records, skipping `r`; a record not in the
    // ledger yields null.
    for (; it != j.ledger.rend(); ++it)
        if (&*it != &r && it->finished && it->agent == r.agent) return &*it;
    return nullptr;
}

void end_call(SessionJudgement& j, CallRecord& r, bool failed, const Json& payload) {
    if (r.finished) return;  // a repeated end changes nothing
    const CallRecord* before = previous_call(j, r);
    r.finished = true;
    r.failed = failed;
    ++j.finished;
    // Finished calls with the same input inherit the run's start: calls 3, 4 and 5 with one input
    // all get run_first 3. Calls of other agents in between do not break the run.
    r.run_first = before != nullptr && before->input_key == r.input_key ? before->run_first : r.number;
    if (failed) {
        ++j.failed;
        r.error_key = error_key(json_str(payload, "error").value_or(""));
        const bool same_failure =
            before != nullptr && before->failed && before->tool == r.tool && before->error_key == r.error_key;
        // A failure run needs the previous call to have failed with the same tool and error key;
        // any success in between starts a new run.
        r.failure_run_first = same_failure ? before->failure_run_first : r.number;
        return;
    }
    if (r.target_key == 0) return;
    if (r.kind == CallRecord::Kind::Edit) {
        // An edit clears the file's read count.
        j.reads.erase(r.target_key);
    } else if (r.kind == CallRecord::Kind::Read) {
        // When full, a new file evicts the entry at begin() in the map's own order, not the least
        // recently read one.
        if (j.reads.size() >= kCountedFiles && j.reads.find(r.target_key) == j.reads.end()) j.reads.erase(j.reads.begin());
        ++j.reads[r.target_key];
    }
}

bool safe_chars(std::string_view s, std::size_t max, std::string_view extra) {
    if (s.empty() || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':' || extra.find(c) != std::string_view::npos;
    });
}

}  // namespace

std::uint64_t note_call(SessionJudgement& j, std::string_view hook, const std::string& agent, const std::string& tool,
                        const Json& payload) {
    const auto event = parse_hook_event(hook);
    if (event == HookEvent::PreToolUse) return start_call(j, agent, tool, payload).number;
    // Unknown hooks and hooks that carry no tool result leave the ledger as it is.
    if (!event || !hook_event_row(*event).tool_result) return j.calls;
    CallRecord* r = open_call(j, agent, tool, json_str(payload, "tool_use_id").value_or(""));
    // An end whose start was never seen opens a record from the end payload and closes it at once.
    if (r == nullptr) r = &start_call(j, agent, tool, payload);  // its start was never seen
    end_call(j, *r, event == HookEvent::PostToolUseFailure || json_bool(payload, "is_error").value_or(false), payload);
    return r->number;
}

const CallRecord* find_call(const SessionJudgement& j, std::uint64_t number) {
    for (auto it = j.ledger.rbegin(); it != j.ledger.rend(); ++it)
        if (it->number == number) return &*it;
    return nullptr;
}

void add_pending(SessionJudgement& j, PendingFinding f) {
    // Both raised and waiting keys are checked; pending is searched linearly.
    if (j.raised.count(f.key) != 0) return;
    for (const auto& p : j.pending)
        if (p.key == f.key) return;
    j.pending.push_back(std::move(f));
}

bool is_safe_tool_name(std::string_view tool) { return safe_chars(tool, 64, ""); }

std::string agent_tool_name(std::string_view tool, std::uint64_t call) {
    // "Read" gives 'Read'; "my tool" contains a space, so call 7 gives "the tool of call #7".
    if (is_safe_tool_name(tool)) return fmt::format("'{}'", tool);
    return fmt::format("the tool of call #{}", call);
}

std::string agent_file_name(std::string_view path, std::uint64_t call) {
    if (safe_chars(path, 256, "/~+@")) return fmt::format("'{}'", path);
    return fmt::format("the file of call #{}", call);
}

}  // namespace tavri::server::ingest
