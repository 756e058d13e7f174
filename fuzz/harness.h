// The two fuzzed entry points, shared by the libFuzzer targets and the
// regression test that replays every input kept under fuzz/regressions.
//
// Request layer: the input is "<method byte><path and query>\n<body>";
// the router dispatches it with the real route table on a store that lives
// across inputs (so later inputs meet sessions earlier ones created).
// Hook mapping: the input is "<hook name>\n<tool name>\n<envelope JSON>";
// it is read as an envelope and mapped to an event, and the same bytes are
// also ingested as an envelope through the event road.
// Session file: the input is the text of a stored session file; the direct
// reader must give exactly the record the parsed-tree path gives, or leave
// the text to that path.
// JSON: the input is any text; read_json must give exactly the value (and
// the number kinds) the library's parser gives, and append_json exactly the
// library's compact text, for the value read and for the input as a string.
// Screening: the input is any text; the credential and injection scans
// must give what their plain forms give (screening_compare.h).
//
// The app lives in a scratch home of its own (scratch_env()), never the
// user's: handlers may write or delete files under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "tavri/core/env.h"
#include "tavri/core/json_reader.h"
#include "tavri/core/json_writer.h"
#include "tavri/core/platform.h"
#include "tavri/core/presets.h"
#include "tavri/server/app/app.h"
#include "tavri/server/ingest/envelope.h"
#include "tavri/server/ingest/hook_mapping.h"
#include "tavri/server/store/json_limits.h"
#include "tavri/server/store/session_file_reader.h"
#include "tavri/server/store/store.h"

#include "json_compare.h"
#include "screening_compare.h"

namespace tavri::fuzz {

// An Env over a fresh scratch directory, made at the first call (a fuzz
// target makes it from LLVMFuzzerInitialize, before the first input) and
// kept for the process.
inline const SharedEnv& scratch_env() {
    static const SharedEnv env = [] {
        // A new folder of the system's temp folder (create_directory makes
        // it only where nothing was, so an existing one is never reused).
        std::random_device rd;
        std::error_code ec;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
            const auto dir = tmp / ("tavri-fuzz-home-" + std::to_string(rd()) + std::to_string(platform::process_id()));
            if (std::filesystem::create_directory(dir, ec)) return std::make_shared<const Env>(Env::at(dir));
        }
        std::abort();
    }();
    return env;
}
inline void use_scratch_home() { (void)scratch_env(); }

inline server::SharedAppState& fuzz_app() {
    static server::SharedAppState app = server::make_app_state(server::new_store(), scratch_env());
    return app;
}

inline const server::Router& fuzz_router() {
    static const server::Router router(server::route_table(), server::serve_index);
    return router;
}

// A bounded store: started afresh now and then so memory stays flat.
inline void recycle_app_every(std::size_t n) {
    static std::size_t calls = 0;
    if (++calls % n == 0) fuzz_app() = server::make_app_state(server::new_store(), scratch_env());
}

inline void run_request(const std::uint8_t* data, std::size_t size) {
    static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS", "get"};
    if (size == 0) return;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    server::Request req;
    req.method = kMethods[data[0] % 8];
    const std::size_t nl = in.find('\n');
    req.target = std::string(in.substr(0, nl));
    req.body = nl == std::string_view::npos ? std::string() : std::string(in.substr(nl + 1));
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    req.headers["content-type"] = "application/json";
    server::Response res = fuzz_router().dispatch(*fuzz_app(), req);
    // Every answer is a valid status, and JSON answers are valid JSON.
    if (res.status < 100 || res.status > 599) __builtin_trap();
    if (res.content_type == "application/json" && Json::parse(res.body, nullptr, false).is_discarded())
        __builtin_trap();
    (void)req.query_params();
    recycle_app_every(5000);
}

inline void run_hook_mapping(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t a = in.find('\n');
    if (a == std::string_view::npos) return;
    const std::size_t b = in.find('\n', a + 1);
    if (b == std::string_view::npos) return;
    const std::string_view hook = in.substr(0, a), tool = in.substr(a + 1, b - a - 1), text = in.substr(b + 1);
    if (!server::json_nesting_within(text, server::kMaxJsonDepth)) return;
    const Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded()) return;

    const auto env = server::ingest::read_hook_envelope(body, "root");
    const auto app = fuzz_app();
    (void)server::ingest::hook_to_agent_event(hook, env.agent_id, tool, *env.payload, env.timestamp_ms, *app->env);
    (void)server::ingest::hook_to_agent_event(env.hook_name, env.agent_id, env.tool_name, *env.payload,
                                              env.timestamp_ms, *app->env);
    (void)server::ingest::post_tool_use_result(tool, *env.payload);
    (void)agent_type_for_class(env.agent_class);
    const auto result = server::ingest::ingest_hook_envelope(*app, env);
    std::string answer;
    result.cycle.write_json(answer);
    recycle_app_every(2000);
}

// The record as the views and the next save see it (the load time aside),
// the events themselves and the write-back mark.
inline std::string session_fingerprint(const server::SessionFileContent& c) {
    Json j = server::session_to_file_json(c.record);
    j.erase("created_at");
    std::string out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const auto& e : c.record.events) out += "\n" + debug_text(e);
    for (const auto& r : c.refused) out += "\nrefused " + r;
    return out;
}

// True when the direct reader read the text itself.
inline bool run_session_file(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto direct = server::read_session_text_direct(text);
    if (!direct) return false;
    const auto tree = server::read_session_text_dom(text);
    if (!tree || session_fingerprint(*direct) != session_fingerprint(*tree)) __builtin_trap();
    return true;
}

inline std::string library_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// True when the reader's fast road read the text itself.
inline bool run_json(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The writer, on the raw bytes as a string (bad UTF-8 included).
    std::string out;
    append_json_text(out, text);
    if (out != library_text(Json(std::string(text)))) __builtin_trap();
    if (!server::json_nesting_within(text, server::kMaxJsonDepth)) return false;
    // The reader against the library's parser.
    const Json library = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const Json read = read_json(text);
    if (library.is_discarded() != read.is_discarded()) __builtin_trap();
    if (library.is_discarded()) return false;
    if (json_difference(read, library)) __builtin_trap();
    // The writer, on the value read.
    out.clear();
    append_json(out, read);
    if (out != library_text(library)) __builtin_trap();
    Json fast;
    return detail::read_json_fast(text, fast);
}

inline void run_screening(const std::uint8_t* data, std::size_t size) {
    if (screening_difference(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
}

}  // namespace tavri::fuzz
