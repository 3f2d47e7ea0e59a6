#pragma once
// Readers of one member of a request's data object. A member that is absent, or whose value
// has another JSON type than the one asked for, gives the fallback. Any thread.
#include <cstdint>
#include <string>

#include "base/json.h"

// The member's value, or null when data is no object or has no such member.
const TJSON* JSONMember(const TJSON& data, const char* key);
std::string ReadJSONString(const TJSON& data, const char* key, const std::string& fallback);
bool ReadJSONBool(const TJSON& data, const char* key, bool fallback);
// A whole number in the 32-bit range (300 and 300.0 alike); a fraction or a number out of
// range gives the fallback.
int32_t ReadJSONInt32(const TJSON& data, const char* key, int32_t fallback);
// A number rounded to the nearest whole one, halves to the even one; a result out of the
// 32-bit range gives the fallback.
int32_t ReadJSONRoundedInt32(const TJSON& data, const char* key, int32_t fallback);
// Rounded the same way, but a value beyond the 32-bit range stops at its ends, so that it fails
// every range check instead of wrapping into one.
int32_t ReadJSONClampedInt32(const TJSON& data, const char* key, int32_t fallback);
double ReadJSONDouble(const TJSON& data, const char* key, double fallback);
