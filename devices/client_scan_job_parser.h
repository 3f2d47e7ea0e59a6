#pragma once
// TClientScanJobParser: the settings of one "scan_job" request, read from its data object and
// checked on construction (the first failed check raises its message). A value of the wrong
// JSON type counts as missing and gives the default. Plain data; any thread.
#include <cstdint>
#include <string>

#include "base/json.h"

// Stored as the number read: only values above 2 are refused, and every value other than 0
// means colour (pixel mode) or PNG (output format).
enum TPixelMode : int32_t { pmGrayscale = 0, pmColor = 1 };
enum TImageFormat : int32_t { ifJPG = 0, ifPNG = 1 };

inline constexpr const char* kKeyScannerName = "scanner_name";
inline constexpr const char* kKeyPixelMode = "pixel_mode";
inline constexpr const char* kKeyResolution = "resolution";
inline constexpr const char* kKeyOutputImageFormat = "output_image_format";
inline constexpr const char* kKeyEnableDuplex = "enable_duplex";
inline constexpr const char* kKeyEnableFeeder = "enable_feeder";
inline constexpr const char* kKeyFeederCount = "feeder_count";

inline constexpr const char* kErrorScannerNameRequired = "Scanner name is required";
inline constexpr const char* kErrorInvalidPixelMode = "Invalid pixel mode";
inline constexpr const char* kErrorResolutionRequired = "Resolution is required";
inline constexpr const char* kErrorInvalidImageFormat = "Invalid output image format";

class TClientScanJobParser {
 public:
  explicit TClientScanJobParser(const TJSON& data);

  std::string ScannerName;
  int32_t PixelColorMode = pmColor;
  int32_t Resolution = 0;  // dots per inch
  int32_t ImageFormat = ifJPG;
  // Read and kept; the scan itself does not use them.
  bool EnableDuplex = false;
  bool EnableFeeder = false;
  int32_t FeederCount = 1;
};
