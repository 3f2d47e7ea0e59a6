/*
 * Reads one scan_job data object into fields and checks them in order. A missing scanner name, a
 * zero resolution, or a pixel mode or image format above 2 raises its error.
 */
#include "devices/client_scan_job_parser.h"

#include "base/errors.h"
#include "base/json_fields.h"

TClientScanJobParser::TClientScanJobParser(const TJSON& data) {
  ScannerName = ReadJSONString(data, kKeyScannerName, "");
  if (ScannerName.empty()) throw EVelmoraError(kErrorScannerNameRequired);
  PixelColorMode = ReadJSONInt32(data, kKeyPixelMode, pmColor);
  if (PixelColorMode > 2) throw EVelmoraError(kErrorInvalidPixelMode);
  Resolution = ReadJSONInt32(data, kKeyResolution, 0);
  if (Resolution == 0) throw EVelmoraError(kErrorResolutionRequired);
  ImageFormat = ReadJSONInt32(data, kKeyOutputImageFormat, ifJPG);
  if (ImageFormat > 2) throw EVelmoraError(kErrorInvalidImageFormat);
  EnableDuplex = ReadJSONBool(data, kKeyEnableDuplex, false);
  EnableFeeder = ReadJSONBool(data, kKeyEnableFeeder, false);
  // Not checked: any number read is kept.
  FeederCount = ReadJSONInt32(data, kKeyFeederCount, 1);
}
