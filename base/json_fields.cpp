/*
 * Reads one member of a JSON object as a string, bool, double or 32-bit integer, falling back when
 * the member is absent or of another type. Every reader goes through JSONMember. The integer
 * readers branch on how the value is stored: stored integers go through IntegerValue without
 * touching a double, and floating values are checked, rounded or clamped as doubles before
 * WholeDouble or the cast.
 */
#include "base/json_fields.h"

#include <cmath>
#include <limits>

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Integers as they are, without going through a double (which would round large ones).
bool IntegerValue(const TJSON& value, int32_t& out) {
  // An unsigned value is never negative, so only the upper end is checked: 3000000000 is above
  // 2147483647 and gives false.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) return false;
    out = static_cast<int32_t>(u);
    return true;
  }
  // A signed value held as int64_t; -2147483649 is below kMin and gives false.
  int64_t i = value.get<int64_t>();
  if (i < kMin || i > kMax) return false;
  out = static_cast<int32_t>(i);
  return true;
}

bool WholeDouble(double d, int32_t& out) {
  // The range test comes before the cast, because converting infinity or an out-of-range double to
  // int32_t is undefined; 2147483647.0 passes, 2147483648.0 does not.
  if (!std::isfinite(d) || d < kMin || d > kMax) return false;
  out = static_cast<int32_t>(d);
  return true;
}

}  // namespace

// Data that is no object gives null, so every reader falls back on it.
const TJSON* JSONMember(const TJSON& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string ReadJSONString(const TJSON& data, const char* key, const std::string& fallback) {
  const TJSON* value = JSONMember(data, key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool ReadJSONBool(const TJSON& data, const char* key, bool fallback) {
  const TJSON* value = JSONMember(data, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

int32_t ReadJSONInt32(const TJSON& data, const char* key, int32_t fallback) {
  const TJSON* value = JSONMember(data, key);
  if (!value || !value->is_number()) return fallback;
  int32_t out = fallback;
  if (value->is_number_integer()) return IntegerValue(*value, out) ? out : fallback;
  double d = value->get<double>();
  // A fraction such as 2.5 gives the fallback here; 300.0 equals its truncation and becomes 300.
  if (d != std::trunc(d)) return fallback;
  return WholeDouble(d, out) ? out : fallback;
}

int32_t ReadJSONRoundedInt32(const TJSON& data, const char* key, int32_t fallback) {
  const TJSON* value = JSONMember(data, key);
  if (!value || !value->is_number()) return fallback;
  int32_t out = fallback;
  if (value->is_number_integer()) return IntegerValue(*value, out) ? out : fallback;
  // nearbyint rounds halves to even in the default rounding mode.
  return WholeDouble(std::nearbyint(value->get<double>()), out) ? out : fallback;
}

int32_t ReadJSONClampedInt32(const TJSON& data, const char* key, int32_t fallback) {
  const TJSON* value = JSONMember(data, key);
  if (!value || !value->is_number()) return fallback;
  // Here a range miss is clamped, not refused: 5000000000 gives kMax, and -3000000000 gives kMin
  // below.
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int32_t>(u);
  }
  if (value->is_number_integer()) {
    int64_t i = value->get<int64_t>();
    return static_cast<int32_t>(i < kMin ? kMin : i > kMax ? kMax : i);
  }
  // After rounding, any value at or beyond an end, infinity included, gives that end; -2.6 rounds
  // to -3.
  double d = std::nearbyint(value->get<double>());
  if (d <= static_cast<double>(kMin)) return kMin;
  if (d >= static_cast<double>(kMax)) return kMax;
  return static_cast<int32_t>(d);
}

double ReadJSONDouble(const TJSON& data, const char* key, double fallback) {
  const TJSON* value = JSONMember(data, key);
  // Any number kind is converted, so a 64-bit integer may come back rounded as a double.
  return value && value->is_number() ? value->get<double>() : fallback;
}
