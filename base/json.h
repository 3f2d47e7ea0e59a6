#pragma once
// The JSON type of the wire: member order is part of every reply.
#include <nlohmann/json.hpp>
#include <string>

using TJSON = nlohmann::ordered_json;

// Nesting deeper than this is refused when JSON text is read: the library's serialiser, copy
// and comparison recurse once per level, and outside input must not set their depth.
inline constexpr size_t kMaxJSONDepth = 200;

// Reads JSON text from outside (a page, a file) in time linear in its size, members in the
// order of the text (a repeated name keeps its first place and takes its last value). Raises
// nlohmann's parse_error for text that is not JSON, and EVelmoraError for nesting deeper than
// kMaxJSONDepth. Any thread.
TJSON ParseJSON(const std::string& text);

// Serialises with invalid UTF-8 replaced (U+FFFD), never thrown.
inline std::string ToWireText(const TJSON& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
