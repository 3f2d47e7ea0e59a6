/*
 * Tests TScannerDevice and its SANE helpers against SANE's test backend, whose test.conf the
 * fixture resets before each test and some tests override. ScanImage constructs the device, which
 * opens it with the job's settings, then runs Scan, which calls OnImageReady and closes the
 * device, and decodes ImageBytes with Qt. Image sizes are compared with the backend's area at the
 * chosen resolution, and known pixels of its patterns are checked. Construction and read errors
 * surface as EVelmoraError with a fixed prefix followed by SANE's status text.
 */
#include "devices/scanner_device.h"

#include <QImage>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/devices/sane_test_backend.h"
#include "devices/scanners_watcher.h"

namespace {

TClientScanJobParser Settings(int resolution, int pixelMode, int format, const std::string& name = "test:0") {
  return TClientScanJobParser(TJSON{{"scanner_name", name},
                                    {"resolution", resolution},
                                    {"pixel_mode", pixelMode},
                                    {"output_image_format", format}});
}

// Empty when the call returns normally, otherwise the error text.
std::string ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const EVelmoraError& e) {
    return e.what();
  }
  return "";
}

QImage ScanImage(const TClientScanJobParser& settings, std::vector<uint8_t>* bytes = nullptr) {
  TScannerDevice device(settings);
  bool ready = false;
  device.OnImageReady = [&] { ready = true; };
  device.Scan();
  EXPECT_TRUE(ready);
  EXPECT_FALSE(device.IsOpen());
  QImage image;
  image.loadFromData(device.ImageBytes.data(), static_cast<int>(device.ImageBytes.size()));
  if (bytes) *bytes = device.ImageBytes;
  return image;
}

// The backend's 80 x 100 mm area at a resolution, in whole pixels.
QSize AreaAt(int dpi) { return QSize(static_cast<int>(80 / 25.4 * dpi), static_cast<int>(100 / 25.4 * dpi)); }

// Samples every seventh pixel in both directions; one sampled pixel with unequal channels makes
// the image count as colour.
bool IsGrey(const QImage& image) {
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) {
      QRgb p = image.pixel(x, y);
      if (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p)) return false;
    }
  return true;
}

// Compares each channel within a tolerance, for lossy JPEG output.
void ExpectNear(QRgb actual, QRgb expected, int tolerance) {
  EXPECT_NEAR(qRed(actual), qRed(expected), tolerance);
  EXPECT_NEAR(qGreen(actual), qGreen(expected), tolerance);
  EXPECT_NEAR(qBlue(actual), qBlue(expected), tolerance);
}

class ScannerDevice : public ::testing::Test {
 protected:
  void SetUp() override { TSaneTestBackend::Configure(); }
};

}  // namespace

TEST_F(ScannerDevice, ListsLocalDevices) {
  TScannersWatcher watcher;
  // The watcher was made before the change, yet it lists two devices and then none once dll.conf
  // is emptied, so each call reads the devices afresh.
  TSaneTestBackend::Configure({{"number_of_devices", "2"}});
  EXPECT_EQ(watcher.GetScannerNames(), (std::vector<std::string>{"test:0", "test:1"}));
  TSaneTestBackend::NoBackends();
  EXPECT_TRUE(watcher.GetScannerNames().empty());
}

TEST_F(ScannerDevice, SetsOptionsByTheirDeclaredType) {
  TSaneSession session;
  ASSERT_EQ(session.Init(), SANE_STATUS_GOOD);
  SANE_Handle raw = nullptr;
  ASSERT_EQ(sane_open("test:0", &raw), SANE_STATUS_GOOD);
  TSaneHandlePtr handle(raw);
  auto fixedValue = [&](const char* name) {
    SANE_Word word = 0;
    sane_control_option(raw, FindSaneOption(raw, name), SANE_ACTION_GET_VALUE, &word, nullptr);
    return SANE_UNFIX(word);
  };
  // Index 0 is SANE's option count, so a found option is above 0; names must match exactly, and a
  // miss gives -1.
  EXPECT_GT(FindSaneOption(raw, "resolution"), 0);
  EXPECT_EQ(FindSaneOption(raw, "Resolution"), -1);
  EXPECT_EQ(FindSaneOption(raw, "no-such-option"), -1);

  EXPECT_EQ(SetSaneOption(raw, "resolution", "300"), SANE_STATUS_GOOD);  // fixed point
  EXPECT_DOUBLE_EQ(fixedValue("resolution"), 300.0);
  EXPECT_EQ(SetSaneOption(raw, "depth", "16"), SANE_STATUS_GOOD);  // integer
  SANE_Word depth = 0;
  sane_control_option(raw, FindSaneOption(raw, "depth"), SANE_ACTION_GET_VALUE, &depth, nullptr);
  EXPECT_EQ(depth, 16);
  // A boolean option accepts only 0 and 1.
  EXPECT_EQ(SetSaneOption(raw, "hand-scanner", "1"), SANE_STATUS_GOOD);  // boolean
  EXPECT_EQ(SetSaneOption(raw, "hand-scanner", "2"), SANE_STATUS_INVAL);
  EXPECT_EQ(SetSaneOption(raw, "hand-scanner", "0"), SANE_STATUS_GOOD);
  EXPECT_EQ(SetSaneOption(raw, "mode", "Color"), SANE_STATUS_GOOD);  // string
  EXPECT_EQ(SetSaneOption(raw, "mode", "Purple"), SANE_STATUS_INVAL);
  EXPECT_EQ(SetSaneOption(raw, "mode", std::string(200, 'x')), SANE_STATUS_INVAL);  // longer than the option

  // An unknown name is unsupported, while an existing option that is inactive, a value that is not
  // a number, or a button is invalid.
  EXPECT_EQ(SetSaneOption(raw, "no-such-option", "1"), SANE_STATUS_UNSUPPORTED);
  EXPECT_EQ(SetSaneOption(raw, "read-limit-size", "10"), SANE_STATUS_INVAL);  // inactive
  EXPECT_EQ(SetSaneOption(raw, "resolution", "high"), SANE_STATUS_INVAL);
  EXPECT_EQ(SetSaneOption(raw, "resolution", "40000"), SANE_STATUS_INVAL);  // beyond 16.16
  EXPECT_EQ(SetSaneOption(raw, "print-options", "1"), SANE_STATUS_INVAL);   // a button
}

TEST_F(ScannerDevice, OpenAndOptionErrorsCarryTheSaneText) {
  // The message is the constant prefix followed by sane_strstatus of the failing status.
  EXPECT_EQ(ErrorOf([] { TScannerDevice device(Settings(100, 1, 1, "nosuch:0")); }),
            std::string(kErrorScannerName) + sane_strstatus(SANE_STATUS_INVAL));
  // Beyond what a fixed-point option holds (the test backend clamps anything it can hold).
  EXPECT_EQ(ErrorOf([] { TScannerDevice device(Settings(40000, 1, 1)); }),
            std::string(kErrorResolution) + sane_strstatus(SANE_STATUS_INVAL));
  // After each failure SANE was left and the device closed: the next one opens normally.
  EXPECT_EQ(ErrorOf([] { TScannerDevice device(Settings(100, 1, 1)); }), "");
}

TEST_F(ScannerDevice, ScansAtTheRequestedResolutionAndMode) {
  struct TCase {
    int Resolution, PixelMode, Format;
    bool Grey;
  } cases[] = {{50, 0, 1, true}, {75, 1, 1, false}, {60, 2, 2, false}, {40, -1, 0, false}, {30, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Resolution << " dpi, mode " << c.PixelMode << ", format " << c.Format);
    std::vector<uint8_t> bytes;
    QImage image = ScanImage(Settings(c.Resolution, c.PixelMode, c.Format), &bytes);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), c.Format == 0 ? "\xFF\xD8\xFF" : "\x89PN");
    EXPECT_EQ(image.size(), AreaAt(c.Resolution));
    // Greyness is checked only on PNG, since JPEG's lossy coding is not held to exact channel
    // equality.
    if (c.Format != 0) {
      EXPECT_EQ(IsGrey(image), c.Grey);
    }
  }
}

TEST_F(ScannerDevice, PixelsOfTheColourPattern) {
  // At 25 dpi the pattern is a grid of grey lines every 5 pixels over cells whose colour
  // changes down the page: green cells half way down, red ones at the bottom.
  QImage png = ScanImage(Settings(25, 1, 1));
  // At 25 dpi: 80 / 25.4 * 25 = 78.7 and 100 / 25.4 * 25 = 98.4, cut to 78 x 98.
  ASSERT_EQ(png.size(), QSize(78, 98));
  EXPECT_EQ(png.pixel(0, 0), qRgb(85, 85, 85));
  EXPECT_EQ(png.pixel(9, 49), qRgb(0, 254, 0));
  EXPECT_EQ(png.pixel(9, 97), qRgb(254, 0, 0));
  QImage jpeg = ScanImage(Settings(25, 1, 0));
  ASSERT_EQ(jpeg.size(), QSize(78, 98));
  EXPECT_FALSE(jpeg.isGrayscale());
  // JPEG pixels are compared within a tolerance, or by which channel dominates, instead of
  // exactly.
  ExpectNear(jpeg.pixel(40, 0), qRgb(85, 85, 85), 16);
  QRgb green = jpeg.pixel(12, 47);
  EXPECT_GT(qGreen(green), qRed(green) + 80);
  EXPECT_GT(qGreen(green), qBlue(green) + 80);
  QImage grey = ScanImage(Settings(25, 0, 1));
  EXPECT_EQ(grey.pixel(9, 49), qRgb(254, 254, 254));
  QImage greyJpeg = ScanImage(Settings(25, 0, 0));
  EXPECT_TRUE(greyJpeg.isGrayscale());
  EXPECT_GT(qGray(greyJpeg.pixel(12, 47)), 200);
}

TEST_F(ScannerDevice, DepthsOneAndSixteen) {
  TSaneTestBackend::Configure({{"depth", "1"}});
  for (int format : {0, 1}) {
    QImage image = ScanImage(Settings(25, 0, format));
    ASSERT_EQ(image.size(), QSize(78, 98)) << format;
    // Black and white columns of the pattern's first row.
    EXPECT_GT(qGray(image.pixel(0, 0)), 200) << format;
    // In integer arithmetic x = 2 * 78 / 8 + 1 = 20; pixel 0 is white and pixel 20 black in the
    // first row, in both formats.
    EXPECT_LT(qGray(image.pixel(2 * 78 / 8 + 1, 0)), 60) << format;
  }
  TSaneTestBackend::Configure({{"depth", "16"}, {"test-picture", "\"Solid white\""}});
  QImage white = ScanImage(Settings(25, 1, 1));
  ASSERT_EQ(white.size(), QSize(78, 98));
  // At 16 bits, full white must scale to exactly 255.
  EXPECT_EQ(white.pixel(40, 50), qRgb(255, 255, 255));
  TSaneTestBackend::Configure({{"depth", "16"}});
  QImage grey = ScanImage(Settings(25, 0, 1));
  EXPECT_EQ(qGray(grey.pixel(0, 0)), 85);
  // Samples 0x0514 and 0x4414: read in the wrong byte order they would come out near 20.
  EXPECT_NEAR(qGray(grey.pixel(9, 24)), 5, 1);
  EXPECT_NEAR(qGray(grey.pixel(72, 24)), 68, 1);
}

TEST_F(ScannerDevice, PaddedRowsThreePassAndHandScanner) {
  // The device pads every row by 7 pixels it does not count.
  TSaneTestBackend::Configure({{"ppl-loss", "7"}});
  QImage padded = ScanImage(Settings(25, 1, 1));
  // Seven uncounted pixels leave 78 - 7 = 71 columns, and the pattern's cells stay in place, so
  // the padding is cut from each row.
  ASSERT_EQ(padded.size(), QSize(71, 98));
  EXPECT_EQ(padded.pixel(9, 49), qRgb(0, 254, 0));
  EXPECT_EQ(padded.pixel(9, 97), qRgb(254, 0, 0));

  TSaneTestBackend::Configure({{"three-pass", "true"}, {"three-pass-order", "GBR"}});
  // Three passes sent in green, blue, red order are interleaved into the same pixels as a
  // single-pass scan.
  QImage threePass = ScanImage(Settings(25, 1, 1));
  ASSERT_EQ(threePass.size(), QSize(78, 98));
  EXPECT_EQ(threePass.pixel(9, 49), qRgb(0, 254, 0));
  EXPECT_EQ(threePass.pixel(9, 97), qRgb(254, 0, 0));

  TSaneTestBackend::Configure({{"hand-scanner", "true"}});
  // In hand-scanner mode the height is not compared; only an image with rows is required.
  QImage hand = ScanImage(Settings(25, 0, 1));
  ASSERT_FALSE(hand.isNull());
  EXPECT_GT(hand.height(), 0);
}

TEST_F(ScannerDevice, ReadErrorsAreErrors) {
  TSaneTestBackend::Configure({{"read-status-code", "\"SANE_STATUS_IO_ERROR\""}});
  TClientScanJobParser settings = Settings(25, 1, 1);
  TScannerDevice device(settings);
  // A read failure throws the read prefix with the status text, closes the device, keeps the
  // status, and leaves no image bytes.
  EXPECT_EQ(ErrorOf([&] { device.Scan(); }), std::string(kErrorRead) + sane_strstatus(SANE_STATUS_IO_ERROR));
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.Status(), SANE_STATUS_IO_ERROR);
  EXPECT_TRUE(device.ImageBytes.empty());
  // Used once only.
  EXPECT_EQ(ErrorOf([&] { device.Scan(); }), std::string(kErrorStart) + sane_strstatus(SANE_STATUS_INVAL));
}
