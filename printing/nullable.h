#pragma once
// TNullable<T>: one optional value (text, date-time or unsigned 32-bit in the job status),
// and the helpers that add a holder to a JSON object as its value or as JSON null.
// A plain value type: any thread, no sharing.
#include <cstdint>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/json.h"
#include "base/utilities.h"

inline constexpr const char* kErrorNoValue = "Variable has no value";

template <class T>
class TNullable {
 public:
  TNullable() = default;
  static TNullable CreateWithValue(T value) {
    TNullable holder;
    holder.SetValue(std::move(value));
    return holder;
  }

  bool HasValue() const { return FHasValue; }
  const T& GetValue() const {
    if (!FHasValue) throw EVelmoraError(kErrorNoValue);
    return FValue;
  }
  void SetValue(T value) {
    FValue = std::move(value);
    FHasValue = true;
  }
  void Clear() { FHasValue = false; }

 private:
  bool FHasValue = false;
  T FValue{};
};

// Each adds exactly one member: the holder's value, or JSON null when it has none.
void JSONAddNullableString(TJSON& object, const char* key, const TNullable<std::string>& holder);
// The date as FormatISO8601 writes it in UTC form (e.g. 2026-12-14T09:05:07.000Z).
void JSONAddNullableDateTime(TJSON& object, const char* key, const TNullable<TDateTime>& holder);
void JSONAddNullableLongWord(TJSON& object, const char* key, const TNullable<uint32_t>& holder);
