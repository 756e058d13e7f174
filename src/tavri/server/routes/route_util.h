// Small helpers shared by the route files: reading members of a request
// body with their documented defaults, and answering a record whose members
// keep their declaration order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavri/core/json.h"
#include "tavri/server/app/app.h"

namespace tavri::server::routes {

// The parsed body of a JSON route (null when the route reads none).
inline const Json& body_of(const Request& req) {
    static const Json null_value;
    return req.json ? *req.json : null_value;
}

// A text member of the body; `fallback` when missing or not text.
inline std::string body_text(const Request& req, std::string_view key, std::string fallback = {}) {
    return json_str(body_of(req), key).value_or(std::move(fallback));
}

// The text elements of an array member, in order; other elements are
// dropped, and a missing or non-array member gives an empty list.
inline std::vector<std::string> body_texts(const Request& req, std::string_view key) {
    std::vector<std::string> out;
    const Json* arr = json_member(body_of(req), key);
    if (arr == nullptr || !arr->is_array()) return out;
    for (const Json& e : *arr)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Answers an object or array whose members are already in the wanted order.
inline Response record_response(const OrderedJson& body) {
    return Response::text(200, "application/json", body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// The text every route answers for a session id no session has.
inline constexpr std::string_view kSessionNotFound = "session not found";

// The answer (status 200) for a session id no session has:
// {"error": "session not found"}, with the id where the route names it.
inline Response session_not_found() { return Response::json(Json{{"error", kSessionNotFound}}); }
inline Response session_not_found(const std::string& id) {
    return Response::json(Json{{"error", kSessionNotFound}, {"id", id}});
}

// A query parameter, when present.
inline std::optional<std::string> query_param(const Request& req, const std::string& key) {
    auto params = req.query_params();
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavri::server::routes
