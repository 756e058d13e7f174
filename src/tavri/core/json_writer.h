// A Json value's compact text appended to a string, in one pass.
//
// append_json(out, v) appends exactly v.dump(-1, ' ', false,
// Json::error_handler_t::replace): members in the value's order, no spaces,
// text escaped as the library escapes it (\" \\ \b \f \n \r \t, other
// control characters as \u00xx, everything else as it is), floats in the
// library's shortest round-trip form, non-finite floats as null. It is
// faster because plain runs of text are copied whole instead of decoded
// character by character. A text that is not well-formed UTF-8, and the
// kinds no answer holds (binary, discarded), are written by the library
// itself, so the replacement of bad bytes stays its own.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "tavri/core/json.h"

namespace tavri {

void append_json(std::string& out, const Json& v);
// The same for a text: Json(text)'s compact form, without making the value.
void append_json_text(std::string& out, std::string_view text);

}  // namespace tavri
