#pragma once
// The JSON type of the wire: member order is part of every reply.
#include <nlohmann/json.hpp>
#include <string>

using TJSON = nlohmann::ordered_json;

// Serialises with invalid UTF-8 replaced (U+FFFD), never thrown.
inline std::string ToWireText(const TJSON& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
