#include "tavri/server/store/persistence.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tavri/core/atomic_file.h"
#include "tavri/core/log.h"
#include "tavri/core/platform.h"
#include "tavri/server/store/session_file_reader.h"

namespace tavri::server {

namespace fs = std::filesystem;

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
    std::FILE* f = platform::open_c_file(p, "rb");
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
    SessionRecord record;
    std::vector<std::string> refused;
    std::optional<Timestamp> newest_event;
    fs::file_time_type modified;
    bool own_name;  // stored under the name its id is saved under
    std::string name;
    bool cold = false;  // the body was dropped: it is read from the file when asked
};

// Orders two files carrying one id: the newest event first, then the later
// modification, then the file under the id's own name (which every save
// writes, so an older copy elsewhere never comes back).
// Hands memory freed by loading back to the system (glibc keeps freed
// blocks of every loading thread's arena otherwise).
void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

bool more_recent(const LoadedFile& a, const LoadedFile& b) {
    if (a.newest_event != b.newest_event) return a.newest_event > b.newest_event;
    if (a.modified != b.modified) return a.modified > b.modified;
    if (a.own_name != b.own_name) return a.own_name;
    return a.name < b.name;
}

}  // namespace

std::string session_file_text(Json doc, std::string_view id) {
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

namespace {

bool finished(SessionStatus s) {
    return s == SessionStatus::Completed || s == SessionStatus::Failed || s == SessionStatus::Cancelled;
}

// One session file waiting for the group flush.
struct Prepared {
    std::string id;
    std::uint64_t count;
    bool finished;
    std::string refused;
    PreparedFile file;
};

// Keeps the file a session was loaded from as "<name>.bak" (replacing an
// older one); false when that fails.
bool keep_aside(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return true;
    fs::path bak = file;
    bak += ".bak";
    return fs::copy_file(file, bak, fs::copy_options::overwrite_existing, ec) && !ec;
}

// Up to this many passes over sessions with a request in flight, a short
// pause apart, before the save leaves them to the next one.
constexpr int kQuietPasses = 50;
constexpr auto kQuietPause = std::chrono::milliseconds(2);

}  // namespace

SaveResult save_sessions(SessionStore& store, const fs::path& dir, Journal* journal) {
    std::lock_guard serial(save_mutex());
    SaveResult result;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Sessions sent to rest below read their body back from here.
    if (store.files_dir().empty()) store.set_files_dir(dir);
    // Appends from now on go to a new segment; the older ones are deleted
    // once this save has written every changed session.
    const std::uint64_t cut = journal ? journal->rotate() : 0;
    std::vector<std::string> pending = store.unsaved_ids();

    std::vector<Prepared> prepared;
    for (int pass = 0; !pending.empty() && pass < kQuietPasses; ++pass) {
        if (pass > 0) std::this_thread::sleep_for(kQuietPause);
        std::vector<std::string> busy;
        for (const std::string& id : pending) {
            // The copy counts only when no request of the session was being
            // applied before, during or after it: the file then holds whole
            // requests, up to its journal_seq.
            const auto before = journal ? journal->quiet(id) : std::optional<std::uint64_t>(0);
            if (!before) {
                busy.push_back(id);
                continue;
            }
            // The lock covers building this one record's JSON and reading
            // its change count; the text and the disk work come after.
            auto snap = store.snapshot(id, [](const SessionRecord& r) {
                return std::pair(session_to_file_json(r), finished(r.status));
            });
            if (!snap) continue;  // removed meanwhile
            if (journal && journal->quiet(id) != before) {
                busy.push_back(id);
                continue;
            }
            const std::string text = session_file_text(std::move(snap->first.first), id);
            const fs::path path = session_file_path(dir, id);
            std::string refused = store.refused(id);
            if (!refused.empty() && !keep_aside(path)) {
                ++result.failed;
                if (store.mark_save_failed(id))
                    log::warn(fmt::format("Could not keep {} aside before replacing it; session {} stays unsaved",
                                          path.string(), id));
                continue;
            }
            auto file = prepare_file_replacement(path, text);
            if (!file.ok()) {
                ++result.failed;
                if (store.mark_save_failed(id))
                    log::warn(fmt::format("Could not save session {}: {}", id, file.error().message));
                continue;
            }
            prepared.push_back(Prepared{id, snap->second, snap->first.second, std::move(refused), file.value()});
        }
        pending = std::move(busy);
    }
    result.deferred = pending.size();

    if (!prepared.empty()) {
        // One flush makes every new file durable before any name points at it.
        if (auto synced = sync_file_system(dir); !synced.ok()) {
            log::warn(fmt::format("Could not save sessions to {}: {}", dir.string(), synced.error().message));
            for (const auto& p : prepared) discard_file_replacement(p.file);
            result.failed += prepared.size();
            return result;
        }
        std::vector<const Prepared*> renamed;
        for (const auto& p : prepared) {
            if (auto done = commit_file_replacement(p.file); done.ok()) {
                renamed.push_back(&p);
            } else {
                ++result.failed;
                if (store.mark_save_failed(p.id))
                    log::warn(fmt::format("Could not save session {}: {}", p.id, done.error().message));
            }
        }
        if (auto synced = sync_directory(dir); !synced.ok()) {
            log::warn(fmt::format("Could not save sessions to {}: {}", dir.string(), synced.error().message));
            result.failed += renamed.size();
            return result;
        }
        for (const Prepared* p : renamed) {
            store.mark_saved(p->id, p->count);
            if (!p->refused.empty())
                log::warn(fmt::format("Session {} changed: its earlier file is kept as {}.bak, since loading left out "
                                      "{}",
                                      p->id, session_file_path(dir, p->id).filename().string(), p->refused));
            if (p->finished) store.make_cold(p->id, p->count);
        }
        result.written = renamed.size();
    }
    store.rest_beyond(store.live_cap());
    if (journal && cut != 0 && result.failed == 0 && result.deferred == 0) journal->drop_through(cut);
    return result;
}

bool remove_session_file(std::string_view id, const fs::path& dir) {
    if (dir.empty()) return false;  // a store never loaded nor saved has no files
    std::lock_guard serial(save_mutex());
    std::error_code ec;
    return fs::remove(dir / (session_file_stem(id) + ".json"), ec);
}

namespace {

struct FoundFile {
    fs::path path;
    std::uintmax_t size;
    fs::file_time_type modified;
};

// Whether a session read at `now` keeps only its summary in memory:
// finished ones and those idle for longer than kIdleAfter.
bool loads_cold(const LoadedFile& f, Timestamp now) {
    if (!f.own_name) return false;  // written under its own name first
    if (finished(f.record.status)) return true;
    return !f.newest_event || now - *f.newest_event > kIdleAfter;
}

// Reads one session file; nothing when it is not one. Its summary is read
// first; a session that loads cold keeps only that (its body is never
// decoded), any other is read whole. `text` is the loading thread's read
// buffer, kept between files so they cost no large allocation each.
std::optional<LoadedFile> read_session_file(const FoundFile& found, Timestamp now, std::string& text) {
    struct GiveBack {  // a rare large file: its buffer is not kept
        std::string& text;
        ~GiveBack() {
            if (text.capacity() > (4u << 20)) std::string().swap(text);
        }
    } give_back{text};
    if (!read_whole_file(found.path, found.size, text)) return std::nullopt;
    auto summary = read_session_summary_text(text);
    if (!summary) return std::nullopt;
    LoadedFile file{std::move(summary->record), std::move(summary->refused), summary->counts.newest_event, found.modified,
                    false, found.path.filename().string()};
    file.own_name = file.name == session_file_stem(file.record.id) + ".json";
    if (loads_cold(file, now)) {
        file.record.stored = summary->counts;
        file.cold = true;
        return file;
    }
    auto content = read_session_text(text);
    if (!content) return std::nullopt;
    file.record = std::move(content->record);
    file.refused = std::move(content->refused);
    return file;
}

// Runs read_session_file over all files on every core; results keep the
// order of `files`.
std::vector<std::optional<LoadedFile>> read_session_files(const std::vector<FoundFile>& files, Timestamp now) {
    std::vector<std::optional<LoadedFile>> out(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::string buffer;  // this thread's, for all its files
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            try {
                out[i] = read_session_file(files[i], now, buffer);
                if (!out[i]) log::warn(fmt::format("Skipped the session file {}: not a session file (damaged?)",
                                                   files[i].path.string()));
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

std::optional<SessionFileContent> read_session_record(const fs::path& dir, std::string_view id) {
    const fs::path path = session_file_path(dir, id);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxSessionFileBytes) return std::nullopt;
    std::string text;
    if (!read_whole_file(path, size, text)) return std::nullopt;
    return read_session_text(text);
}

std::size_t load_sessions(SessionStore& store, const fs::path& dir, Timestamp now, std::uintmax_t max_file_bytes) {
    store.set_files_dir(dir);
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
    for (auto& slot_file : read_session_files(files, now)) {
        if (!slot_file) continue;
        LoadedFile& file = *slot_file;
        const std::string id = file.record.id;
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
        // Loading never rewrites a file: what it left out stays in the file
        // until the session changes (then the file is kept aside).
        if (!file.refused.empty())
            log::warn(fmt::format("The session file {} holds what this version leaves out ({}); it is left as it is "
                                  "until session {} changes",
                                  file.name, refused_text(file.refused), id));
        SessionState s = SessionState::from_record(std::move(file.record));
        s.set_refused(refused_text(file.refused));
        if (!file.own_name)
            store.insert(std::move(s));  // the next save writes it under its own name
        else if (file.cold)
            store.insert_cold(std::move(s));
        else
            store.insert_saved(std::move(s));
    }
    const std::size_t loaded = chosen.size();
    store.rest_beyond(store.live_cap());
    // The files' texts and parse trees are gone: give the freed memory back.
    chosen.clear();
    release_free_memory();
    return loaded;
}

}  // namespace tavri::server
