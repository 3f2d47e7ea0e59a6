/*
 * Adds a holder to a JSON object under the key: its value when present (dates through
 * FormatISO8601 with true), otherwise JSON null.
 */
#include "printing/nullable.h"

void JSONAddNullableString(TJSON& object, const char* key, const TNullable<std::string>& holder) {
  if (holder.HasValue())
    object[key] = holder.GetValue();
  else
    object[key] = nullptr;
}

void JSONAddNullableDateTime(TJSON& object, const char* key, const TNullable<TDateTime>& holder) {
  if (holder.HasValue())
    object[key] = FormatISO8601(holder.GetValue(), true);
  else
    object[key] = nullptr;
}

void JSONAddNullableLongWord(TJSON& object, const char* key, const TNullable<uint32_t>& holder) {
  if (holder.HasValue())
    object[key] = holder.GetValue();
  else
    object[key] = nullptr;
}
