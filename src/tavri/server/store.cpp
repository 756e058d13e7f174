#include "tavri/server/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tavri/core/atomic_file.h"
#include "tavri/core/home.h"
#include "tavri/core/log.h"
#include "tavri/server/session_file_reader.h"
#include "tavri/server/session_series.h"

namespace tavri::server {

namespace fs = std::filesystem;

// ---- status ----

const char* to_string(SessionStatus s) {
    switch (s) {
        case SessionStatus::Pending: return "pending";
        case SessionStatus::Running: return "running";
        case SessionStatus::Paused: return "paused";
        case SessionStatus::Completed: return "completed";
        case SessionStatus::Failed: return "failed";
        case SessionStatus::Cancelled: return "cancelled";
    }
    return "pending";
}

std::optional<SessionStatus> parse_session_status(std::string_view w) {
    static constexpr std::array<SessionStatus, 6> all{SessionStatus::Pending,   SessionStatus::Running,
                                                      SessionStatus::Paused,    SessionStatus::Completed,
                                                      SessionStatus::Failed,    SessionStatus::Cancelled};
    for (auto s : all)
        if (w == to_string(s)) return s;
    return std::nullopt;
}

// ---- record ----

SessionState SessionState::create(std::string id, std::string task, std::string agent_type, std::string preset) {
    SessionState s;
    s.id = std::move(id);
    s.task = std::move(task);
    s.agent_type = std::move(agent_type);
    s.preset = std::move(preset);
    s.created_at = now_utc();
    s.intervention_queue = std::make_shared<InterventionQueue>(kInterventionCapacity);
    s.intervention_queue->close();
    return s;
}

// ---- store ----

void SessionStore::put(SessionState s, bool saved) {
    std::string id = s.id;
    ChangeNotice notice(changes_, id);
    std::unique_lock lock(mu_);
    auto it = map_.find(id);
    // Counts continue above those of a replaced record, so a save still
    // holding a copy of that one cannot mark the new record saved.
    const std::uint64_t base = it == map_.end() ? 0 : std::max(it->second.change_count_, it->second.saved_count_);
    s.change_count_ = base + 1;
    s.saved_count_ = saved ? base + 1 : 0;
    s.save_failure_logged_ = false;
    if (it == map_.end())
        map_.emplace(std::move(id), std::move(s));
    else
        it->second = std::move(s);
}

void SessionStore::insert(SessionState s) { put(std::move(s), false); }

void SessionStore::insert_saved(SessionState s) { put(std::move(s), true); }

std::vector<std::string> SessionStore::unsaved_ids() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : map_)
        if (s.change_count_ != s.saved_count_) out.push_back(id);
    return out;
}

void SessionStore::mark_saved(std::string_view id, std::uint64_t count) {
    std::unique_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end()) return;
    if (count > it->second.saved_count_) it->second.saved_count_ = count;
    it->second.save_failure_logged_ = false;
}

bool SessionStore::mark_save_failed(std::string_view id) {
    std::unique_lock lock(mu_);
    auto it = map_.find(std::string(id));
    if (it == map_.end() || it->second.save_failure_logged_) return false;
    it->second.save_failure_logged_ = true;
    return true;
}

bool SessionStore::remove(std::string_view id) {
    ChangeNotice notice(changes_, id);
    std::unique_lock lock(mu_);
    return map_.erase(std::string(id)) > 0;
}

bool SessionStore::contains(std::string_view id) const {
    std::shared_lock lock(mu_);
    return map_.count(std::string(id)) > 0;
}

std::size_t SessionStore::size() const {
    std::shared_lock lock(mu_);
    return map_.size();
}

std::vector<std::string> SessionStore::ids() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [id, s] : map_) out.push_back(id);
    return out;
}

SharedSessionStore new_store() { return std::make_shared<SessionStore>(); }

// ---- file names ----

namespace {

constexpr std::size_t kMaxPlainStem = 200;

bool safe_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Names Windows treats as devices whatever the extension ("con.json").
bool reserved_device_name(std::string_view id) {
    std::string base(id.substr(0, id.find('.')));
    for (auto& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    for (auto n : plain)
        if (base == n) return true;
    if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9')
        return true;
    return false;
}

bool plain_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxPlainStem || id.front() == '.') return false;
    for (unsigned char c : id)
        if (!safe_char(c)) return false;
    return !reserved_device_name(id);
}

std::uint64_t fnv1a64(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string session_file_stem(std::string_view id) {
    if (plain_id(id)) return std::string(id);
    std::string out = "~";
    if (id.size() * 2 <= kMaxPlainStem) {
        append_hex(out, id);
        return out;
    }
    // Too long for a file name: a readable prefix plus a hash of the whole
    // id ("~~" keeps these apart from the reversible form).
    out = "~~";
    append_hex(out, id.substr(0, 64));
    out += fmt::format("-{:016x}", fnv1a64(id));
    return out;
}

std::optional<std::string> decode_session_file_stem(std::string_view stem) {
    if (!stem.starts_with('~')) {
        if (plain_id(stem)) return std::string(stem);
        return std::nullopt;
    }
    std::string_view hex = stem.substr(1);
    if (hex.starts_with('~') || hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

fs::path sessions_dir() { return home_dir() / ".tavri" / "sessions"; }

// ---- file content ----

namespace {

Json optional_text(const std::optional<std::string>& t) {
    if (!t) return nullptr;
    return *t;
}

Json transcript_to_json(const TranscriptCursor& t) {
    if (t.path.empty()) return nullptr;
    Json ids = Json::array();
    for (const auto& id : t.message_ids) ids.push_back(id);
    return Json{{"cli_cost", t.cli_cost},
                {"file_id", t.file_id},
                {"message_ids", std::move(ids)},
                {"offset", t.offset},
                {"path", t.path},
                {"skip_line", t.skip_line}};
}

// Files written before transcripts were read have no cursor: it stays empty.
TranscriptCursor transcript_from_json(const Json* v) {
    TranscriptCursor t;
    if (v == nullptr || !v->is_object()) return t;
    t.path = json_str(*v, "path").value_or("");
    if (t.path.empty()) return t;
    t.offset = json_u64(*v, "offset").value_or(0);
    t.file_id = json_u64(*v, "file_id").value_or(0);
    t.skip_line = json_bool(*v, "skip_line").value_or(false);
    if (const Json* ids = json_member(*v, "message_ids"); ids && ids->is_array())
        for (const Json& id : *ids)
            if (id.is_string()) t.message_ids.insert(id.get<std::string>());
    if (const Json* c = json_member(*v, "cli_cost"); c && c->is_object()) t.cli_cost = *c;
    return t;
}

}  // namespace

Json session_to_file_json(const SessionState& s) {
    Json events = Json::array();
    for (auto it = s.events.rbegin(); it != s.events.rend() && events.size() < kPersistedEvents; ++it) {
        auto j = event_to_json(*it);
        if (j.ok()) events.push_back(std::move(j).value());
    }
    Json pressure = Json::array();
    for (double p : s.context_pressure_history) pressure.push_back(json_number(p));
    Json prompts = Json::array();
    for (const auto& p : s.prompt_history) prompts.push_back(p);

    Json out = Json::object();
    out["agent_type"] = s.agent_type;
    out["completed_at"] = time_json(s.completed_at);
    out["context_pressure_history"] = std::move(pressure);
    out["created_at"] = time_json(s.created_at);
    out["detections_count"] = s.detections.size();
    out["event_count"] = s.event_count;
    out["events"] = std::move(events);
    out["health_score"] = s.health_score ? Json(health_to_json(*s.health_score)) : Json(nullptr);
    out["id"] = s.id;
    out["judgement"] = ingest::judgement_to_json(s.judgement);
    out["interventions_count"] = s.interventions.size();
    out["model_name"] = optional_text(s.model_name);
    out["observations_count"] = s.observations.size();
    out["preset"] = s.preset;
    out["prompt_history"] = std::move(prompts);
    out["remediation"] = remediation_to_json(s.remediation);
    out["status"] = to_string(s.status);
    out["stop_reason"] = optional_text(s.stop_reason);
    out["subagent_count"] = s.subagent_count;
    out["task"] = s.task;
    out["telemetry"] = telemetry::telemetry_to_json(s.telemetry);
    out["tokens_from_transcript"] = s.tokens_from_transcript;
    out["transcript"] = transcript_to_json(s.transcript);
    out["tool_counts"] = s.tool_counts;
    out["tool_errors"] = s.tool_errors;
    out["total_cache_read"] = s.total_cache_read;
    out["total_cache_write"] = s.total_cache_write;
    out["total_input_tokens"] = s.total_input_tokens;
    out["total_output_tokens"] = s.total_output_tokens;
    out["user_prompt_count"] = s.user_prompt_count;
    // Dashboard views.
    out["cwd"] = s.cwd;
    out["project"] = s.project;
    out["samples"] = samples_to_file_json(s.samples);
    return out;
}

SessionState session_from_file_json(const Json& v) {
    SessionState s = SessionState::create(json_str(v, "id").value_or(""), json_str(v, "task").value_or(""),
                                          json_str(v, "agent_type").value_or("solo"),
                                          json_str(v, "preset").value_or("solo"));
    s.event_count = json_u64(v, "event_count").value_or(0);
    s.total_input_tokens = json_u64(v, "total_input_tokens").value_or(0);
    s.total_output_tokens = json_u64(v, "total_output_tokens").value_or(0);
    s.total_cache_read = json_u64(v, "total_cache_read").value_or(0);
    s.total_cache_write = json_u64(v, "total_cache_write").value_or(0);
    s.model_name = json_str(v, "model_name");
    s.stop_reason = json_str(v, "stop_reason");

    if (const Json* events = json_member(v, "events"); events && events->is_array()) {
        // The file lists newest first; keep the newest kMaxEvents so a file
        // edited by hand cannot push the list past its bound.
        for (const Json& e : *events) {
            if (s.events.size() >= kMaxEvents) break;
            auto ev = event_from_json(e);
            if (ev.ok()) s.events.push_front(std::move(ev).value());
        }
        s.event_count = s.events.size();
    }

    s.subagent_count = json_u64(v, "subagent_count").value_or(0);
    s.user_prompt_count = json_u64(v, "user_prompt_count").value_or(0);
    if (const Json* prompts = json_member(v, "prompt_history"); prompts && prompts->is_array()) {
        for (const Json& p : *prompts)
            if (p.is_string()) push_bounded(s.prompt_history, p.get<std::string>(), kMaxPrompts);
    }
    if (const Json* h = json_member(v, "health_score"); h && h->is_object()) {
        auto hs = health_from_json(*h);
        if (hs.ok()) s.health_score = std::move(hs).value();
    }
    auto status = parse_session_status(json_str(v, "status").value_or(""));
    s.status = status && *status != SessionStatus::Cancelled ? *status : SessionStatus::Pending;
    s.tokens_from_transcript = json_bool(v, "tokens_from_transcript").value_or(false);
    s.transcript = transcript_from_json(json_member(v, "transcript"));
    s.remediation = remediation_from_json(json_member(v, "remediation"));
    // Dashboard views (absent from files written before them).
    s.cwd = json_str(v, "cwd").value_or("");
    s.project = json_str(v, "project").value_or("");
    s.samples = samples_from_file_json(json_member(v, "samples"));

    s.telemetry = telemetry::telemetry_from_json(json_member(v, "telemetry"));

    s.judgement = ingest::judgement_from_json(json_member(v, "judgement"));
    return s;
}

// ---- save and load ----

namespace {

// Saves are serialised so the periodic and the final save never write the
// same session at once.
std::mutex& save_mutex() {
    static std::mutex mu;
    return mu;
}

// Reads the whole file into `text` (sized from the file, read in large
// blocks; the buffer is reused from file to file). False when it cannot be
// read.
bool read_whole_file(const fs::path& p, std::uintmax_t size_hint, std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return false;
    text.resize(static_cast<std::size_t>(size_hint) + 1);
    std::size_t got = 0;
    for (;;) {
        got += std::fread(text.data() + got, 1, text.size() - got, f);
        if (got < text.size()) break;  // end of file or an error
        text.resize(text.size() * 2);  // the file grew meanwhile
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return false;
    text.resize(got);
    return true;
}

// Temporary files of earlier versions: "<name>.json.<pid>.tmp".
long legacy_temp_pid(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.ends_with(suffix)) return 0;
    name.remove_suffix(suffix.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !name.substr(0, dot).ends_with(".json")) return 0;
    std::string_view digits = name.substr(dot + 1);
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
    return pid;
}

// One session file read at start-up, kept until every file has been seen.
struct LoadedFile {
    SessionState state;
    std::optional<Timestamp> newest_event;
    fs::file_time_type modified;
    bool own_name;  // stored under the name its id is saved under
    std::string name;
    bool normalised = false;  // read back differently from what the file says
};

// Orders two files carrying one id: the newest event first, then the later
// modification, then the file under the id's own name (which every save
// writes, so an older copy elsewhere never comes back).
bool more_recent(const LoadedFile& a, const LoadedFile& b) {
    if (a.newest_event != b.newest_event) return a.newest_event > b.newest_event;
    if (a.modified != b.modified) return a.modified > b.modified;
    if (a.own_name != b.own_name) return a.own_name;
    return a.name < b.name;
}

}  // namespace

// The text of a session file: the JSON of the record, with the oldest
// events left out while the text would be larger than the load limit.
static std::string session_file_text(Json doc, std::string_view id) {
    // Invalid UTF-8 in a text (from a hand-edited file) is replaced, not fatal.
    std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    Json* events = doc.contains("events") ? &doc["events"] : nullptr;
    while (text.size() > kMaxSessionFileBytes && events && events->is_array() && !events->empty()) {
        const std::size_t keep = events->size() / 2;
        events->erase(events->begin() + static_cast<std::ptrdiff_t>(keep), events->end());  // newest first
        text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
        if (text.size() <= kMaxSessionFileBytes)
            log::warn(fmt::format("Session {} is too large for its file; saved only its newest {} events", id, keep));
    }
    return text;
}

SaveResult save_sessions(SessionStore& store, const fs::path& dir_in) {
    std::lock_guard serial(save_mutex());
    const fs::path dir = dir_in.empty() ? sessions_dir() : dir_in;
    SaveResult result;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::vector<std::string> ids = store.unsaved_ids();
    if (ids.empty()) return result;  // an idle store writes nothing

    // Written files wait for one flush of the directory before they count
    // as saved.
    std::vector<std::pair<std::string, std::uint64_t>> written;
    for (const std::string& id : ids) {
        // The lock covers building this one record's JSON and reading its
        // change count; the text and the disk work happen after it is
        // released, so ingestion never waits on the disk.
        auto snap = store.snapshot(id, [](const SessionState& s) { return session_to_file_json(s); });
        if (!snap) continue;  // removed meanwhile
        const std::string text = session_file_text(std::move(snap->first), id);
        auto wrote = write_file_atomically(dir / (session_file_stem(id) + ".json"), text, AtomicWrite::NoDirectorySync);
        if (wrote.ok()) {
            written.emplace_back(id, snap->second);
            continue;
        }
        ++result.failed;
        if (store.mark_save_failed(id))
            log::warn(fmt::format("Could not save session {}: {}", id, wrote.error().message));
    }
    if (written.empty()) return result;
    // One flush of the directory makes every rename above durable.
    if (auto synced = sync_directory(dir); !synced.ok()) {
        log::warn(fmt::format("Could not save sessions to {}: {}", dir.string(), synced.error().message));
        result.failed += written.size();
        return result;
    }
    for (const auto& [id, count] : written) store.mark_saved(id, count);
    result.written = written.size();
    return result;
}

bool remove_session_file(std::string_view id, const fs::path& dir_in) {
    std::lock_guard serial(save_mutex());
    const fs::path dir = dir_in.empty() ? sessions_dir() : dir_in;
    std::error_code ec;
    return fs::remove(dir / (session_file_stem(id) + ".json"), ec);
}

namespace {

struct FoundFile {
    fs::path path;
    std::uintmax_t size;
    fs::file_time_type modified;
};

// Reads and parses one session file; nothing when it is not one.
std::optional<LoadedFile> read_session_file(const FoundFile& found) {
    // One read buffer per loading thread: no large allocation per file.
    thread_local std::string text;
    if (!read_whole_file(found.path, found.size, text)) return std::nullopt;
    auto content = read_session_text(text);
    if (text.capacity() > (4u << 20)) std::string().swap(text);  // a rare large file: give it back
    if (!content) return std::nullopt;
    LoadedFile file{std::move(content->state), std::nullopt, found.modified, false, found.path.filename().string(),
                    content->normalised};
    for (const AgentEvent& e : file.state.events) {
        Timestamp t = event_timestamp(e);
        if (!file.newest_event || t > *file.newest_event) file.newest_event = t;
    }
    file.own_name = file.name == session_file_stem(file.state.id) + ".json";
    return file;
}

// Runs read_session_file over all files on every core; results keep the
// order of `files`.
std::vector<std::optional<LoadedFile>> read_session_files(const std::vector<FoundFile>& files) {
    std::vector<std::optional<LoadedFile>> out(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            try {
                out[i] = read_session_file(files[i]);
            } catch (const std::exception& e) {  // out of memory and the like: skip the file
                log::warn(fmt::format("Could not load session file {}: {}", files[i].path.string(), e.what()));
            }
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>(cores, files.size() / 8 + 1) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads: the ones started and this one do the work.
    }
    work();
    for (auto& t : threads) t.join();
    return out;
}

}  // namespace

std::size_t load_sessions(SessionStore& store, const fs::path& dir_in, std::uintmax_t max_file_bytes) {
    const fs::path dir = dir_in.empty() ? sessions_dir() : dir_in;
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) return 0;
    remove_stale_temp_files(dir, legacy_temp_pid);
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;

    std::vector<FoundFile> files;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".json" || !it->is_regular_file(ec)) continue;
        const std::uintmax_t size = it->file_size(ec);
        if (ec) continue;
        if (size > max_file_bytes) {
            log::warn(fmt::format("Skipped the session file {}: {} bytes is more than the {} bytes a session file may hold",
                                  p.string(), size, max_file_bytes));
            continue;
        }
        auto modified = it->last_write_time(ec);
        if (ec) modified = fs::file_time_type::min();
        files.push_back(FoundFile{p, size, modified});
    }

    std::unordered_map<std::string, LoadedFile> chosen;
    for (auto& slot_file : read_session_files(files)) {
        if (!slot_file) continue;
        LoadedFile& file = *slot_file;
        const std::string id = file.state.id;
        auto [slot, fresh] = chosen.try_emplace(id, std::move(file));  // moves only when inserted
        if (fresh) continue;
        LoadedFile& held = slot->second;
        // Two files carry this id: the most recent one is loaded, the other
        // file is left as it is.
        const bool replace = more_recent(file, held);
        const std::string& kept = replace ? file.name : held.name;
        const std::string& skipped = replace ? held.name : file.name;
        log::info(fmt::format("Session {} is stored in {} and {}; loaded {}, left the older {} unused",
                              id, held.name, file.name, kept, skipped));
        if (replace) held = std::move(file);
    }
    for (auto& [id, file] : chosen) {
        // A session read from another file than its own is written under
        // its own name by the next save, one the loading rules changed in
        // the form they gave it.
        if (file.own_name && !file.normalised)
            store.insert_saved(std::move(file.state));
        else
            store.insert(std::move(file.state));
    }
    return chosen.size();
}

}  // namespace tavri::server
