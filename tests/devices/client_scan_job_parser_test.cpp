/*
 * Checks how TClientScanJobParser validates a scan job's JSON and fills its fields. On the first
 * failed check the constructor throws EVelmoraError with one of the kError texts, and ErrorOf
 * turns that into a string, empty when parsing succeeded. The table test fixes the order of the
 * checks; the second test covers the defaults and what happens to values of the wrong JSON type.
 */
#include "devices/client_scan_job_parser.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

// Only the first failed check's text comes back, so a case with several faults shows which check
// runs first.
std::string ErrorOf(const char* json) {
  try {
    TClientScanJobParser parser(TJSON::parse(json));
    return "";
  } catch (const EVelmoraError& e) {
    return e.what();
  }
}

}  // namespace

// The cases fix the order as name, pixel mode, resolution, image format. An empty or numeric name
// beats a pixel mode of 3, a pixel mode of 3 beats a missing resolution, and a resolution of 0
// beats a format of 3. A resolution given as a string, as zero, as a fraction or as a value past
// 32 bits counts as missing.
TEST(ClientScanJobParser, ChecksRunInTableOrder) {
  struct TCase {
    const char* Json;
    std::string Error;
  } cases[] = {
      {R"({})", kErrorScannerNameRequired},
      {R"({"scanner_name": "", "pixel_mode": 3, "output_image_format": 9})", kErrorScannerNameRequired},
      {R"({"scanner_name": 12, "resolution": 300})", kErrorScannerNameRequired},
      {R"({"scanner_name": "test:0"})", kErrorResolutionRequired},
      {R"({"scanner_name": "test:0", "pixel_mode": 3})", kErrorInvalidPixelMode},
      {R"({"scanner_name": "test:0", "resolution": "300"})", kErrorResolutionRequired},
      {R"({"scanner_name": "test:0", "resolution": 0, "output_image_format": 3})", kErrorResolutionRequired},
      {R"({"scanner_name": "test:0", "resolution": 300, "output_image_format": 3})", kErrorInvalidImageFormat},
      {R"({"scanner_name": "test:0", "resolution": 1.5})", kErrorResolutionRequired},
      {R"({"scanner_name": "test:0", "resolution": 4294967296})", kErrorResolutionRequired},
      {R"({"scanner_name": "test:0", "resolution": 300, "pixel_mode": 2, "output_image_format": 2})", ""},
      {R"({"scanner_name": "test:0", "resolution": -10, "pixel_mode": -1, "output_image_format": -5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.Json), c.Error) << c.Json;
}

TEST(ClientScanJobParser, DefaultsAndWrongTypes) {
  TClientScanJobParser defaults(TJSON::parse(R"({"scanner_name": "test:0", "resolution": 300})"));
  EXPECT_EQ(defaults.ScannerName, "test:0");
  EXPECT_EQ(defaults.Resolution, 300);
  EXPECT_EQ(defaults.PixelColorMode, pmColor);
  EXPECT_EQ(defaults.ImageFormat, ifJPG);
  EXPECT_FALSE(defaults.EnableDuplex);
  EXPECT_FALSE(defaults.EnableFeeder);
  EXPECT_EQ(defaults.FeederCount, 1);

  // A value of the wrong JSON type counts as missing.
  TClientScanJobParser wrong(TJSON::parse(R"({"scanner_name": "s", "resolution": 300.0, "pixel_mode": "0",
      "output_image_format": true, "enable_duplex": 1, "enable_feeder": "yes", "feeder_count": "4"})"));
  // A float with a whole value such as 300.0 is taken as the integer 300, while 1.5 in the table
  // above is refused.
  EXPECT_EQ(wrong.Resolution, 300);
  EXPECT_EQ(wrong.PixelColorMode, pmColor);
  EXPECT_EQ(wrong.ImageFormat, ifJPG);
  EXPECT_FALSE(wrong.EnableDuplex);
  EXPECT_FALSE(wrong.EnableFeeder);
  EXPECT_EQ(wrong.FeederCount, 1);

  TClientScanJobParser given(TJSON::parse(R"({"scanner_name": "s", "resolution": 75, "pixel_mode": 0,
      "output_image_format": 1, "enable_duplex": true, "enable_feeder": true, "feeder_count": 7})"));
  EXPECT_EQ(given.PixelColorMode, pmGrayscale);
  EXPECT_EQ(given.ImageFormat, ifPNG);
  EXPECT_TRUE(given.EnableDuplex);
  EXPECT_TRUE(given.EnableFeeder);
  EXPECT_EQ(given.FeederCount, 7);
}
