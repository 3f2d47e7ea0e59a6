#include "devices/client_scan_job_parser.h"

#include <cmath>
#include <limits>

#include "base/errors.h"

namespace {

const TJSON* Member(const TJSON& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string ReadString(const TJSON& data, const char* key, const std::string& fallback) {
  const TJSON* value = Member(data, key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

// A whole number in the 32-bit range (300 and 300.0 alike); anything else is missing.
int32_t ReadInt32(const TJSON& data, const char* key, int32_t fallback) {
  const TJSON* value = Member(data, key);
  if (!value || !value->is_number()) return fallback;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      uint64_t u = value->get<uint64_t>();
      return u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(u) : fallback;
    }
    int64_t i = value->get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return fallback;
    return static_cast<int32_t>(i);
  }
  double d = value->get<double>();
  if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<int32_t>::min() ||
      d > std::numeric_limits<int32_t>::max())
    return fallback;
  return static_cast<int32_t>(d);
}

bool ReadBool(const TJSON& data, const char* key, bool fallback) {
  const TJSON* value = Member(data, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace

TClientScanJobParser::TClientScanJobParser(const TJSON& data) {
  ScannerName = ReadString(data, kKeyScannerName, "");
  if (ScannerName.empty()) throw EVelmoraError(kErrorScannerNameRequired);
  PixelColorMode = ReadInt32(data, kKeyPixelMode, pmColor);
  if (PixelColorMode > 2) throw EVelmoraError(kErrorInvalidPixelMode);
  Resolution = ReadInt32(data, kKeyResolution, 0);
  if (Resolution == 0) throw EVelmoraError(kErrorResolutionRequired);
  ImageFormat = ReadInt32(data, kKeyOutputImageFormat, ifJPG);
  if (ImageFormat > 2) throw EVelmoraError(kErrorInvalidImageFormat);
  EnableDuplex = ReadBool(data, kKeyEnableDuplex, false);
  EnableFeeder = ReadBool(data, kKeyEnableFeeder, false);
  FeederCount = ReadInt32(data, kKeyFeederCount, 1);
}
