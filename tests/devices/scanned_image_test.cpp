/*
 * Tests the path from raw SANE frames to an encoded image. TScannedImageBuilder takes frames
 * through BeginFrame, Append and EndFrame, and TakePNM returns one PNM file whose header
 * MakePNMHeader chooses. ConvertScannedImage then encodes that PNM as JPEG or PNG. Build feeds
 * each frame's data five bytes at a time, so rows are split across calls, and Decode reads results
 * back with Qt's readers.
 */
#include "devices/scanned_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

// A literal with its NUL bytes, without the terminating one.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> Build(const std::vector<std::pair<TFrameParameters, std::string>>& frames) {
  TScannedImageBuilder builder;
  for (const auto& [parameters, data] : frames) {
    builder.BeginFrame(parameters);
    // Odd pieces, so rows are cut across reads.
    for (size_t at = 0; at < data.size(); at += 5)
      builder.Append(reinterpret_cast<const uint8_t*>(data.data()) + at, std::min<size_t>(5, data.size() - at));
    builder.EndFrame();
  }
  return builder.TakePNM();
}

QImage Decode(const std::vector<uint8_t>& bytes) {
  QImage image;
  image.loadFromData(bytes.data(), static_cast<int>(bytes.size()));
  return image;
}

}  // namespace

// Grey at depth 1 gives packed P4 with no maxval line, other grey depths give P5, and RGB or a
// single colour frame gives P6. Maxval is 255 for 8 bits and 65535 for 16. The height is written
// as given, even -1, and an unknown format gives an empty header of type 0.
TEST(MakePNMHeader, FrameFormatsAndDepths) {
  struct TCase {
    int Depth, Width, Height, Format;
    std::string Text;
    int Type;
  } cases[] = {
      {1, 10, 20, ffGray, "P4\n# SANE data follows\n10 20\n", 4},
      {8, 10, 20, ffGray, "P5\n# SANE data follows\n10 20\n255\n", 5},
      {16, 10, 20, ffGray, "P5\n# SANE data follows\n10 20\n65535\n", 5},
      {8, 3, -1, ffRGB, "P6\n# SANE data follows\n3 -1\n255\n", 6},
      {16, 3, 4, ffRGB, "P6\n# SANE data follows\n3 4\n65535\n", 6},
      {8, 3, 4, ffGreen, "P6\n# SANE data follows\n3 4\n255\n", 6},
      {8, 3, 4, 7, "", 0},
  };
  for (const auto& c : cases) {
    TPNMHeader header = MakePNMHeader(c.Depth, c.Width, c.Height, c.Format);
    EXPECT_EQ(header.Text, c.Text) << c.Format << "/" << c.Depth;
    EXPECT_EQ(header.Type, c.Type);
  }
}

TEST(ScannedImageBuilder, CutsRowsAtBytesPerLine) {
  // Two grey pixels per row, each row padded to four bytes by the device.
  auto pnm = Build({{{ffGray, true, 4, 2, 2, 8}, Bytes("\x01\x02PP\x03\x04PP")}});
  // Only the first two bytes of each four-byte row reach the PNM, so the device's padding is
  // dropped.
  EXPECT_EQ(Text(pnm), Bytes("P5\n# SANE data follows\n2 2\n255\n\x01\x02\x03\x04"));
}

TEST(ScannedImageBuilder, SixteenBitSamplesBigEndian) {
  uint16_t samples[2] = {0x1234, 0xFFFE};  // host order, as SANE delivers them
  std::string data(reinterpret_cast<const char*>(samples), 4);
  auto pnm = Build({{{ffGray, true, 4, 2, 1, 16}, data}});
  // Each host-order sample is written high byte first, as 16-bit PNM requires: 0x1234 becomes 12
  // 34.
  EXPECT_EQ(Text(pnm), Bytes("P5\n# SANE data follows\n2 1\n65535\n\x12\x34\xFF\xFE"));
  QImage image = Decode(pnm);
  ASSERT_FALSE(image.isNull());
  // Qt's reader takes maxval 65535 and scales the samples to 8 bits.
  EXPECT_EQ(qGray(image.pixel(0, 0)), 0x12);
  // 0x1234 scaled to 8 bits is about 18, which is 0x12; 0xFFFE comes out as 254 rather than 255.
  EXPECT_EQ(qGray(image.pixel(1, 0)), 254);
}

TEST(ScannedImageBuilder, OneBitGreyStaysPackedAndColourIsWidened) {
  auto grey = Build({{{ffGray, true, 2, 9, 1, 1}, Bytes("\x80\x80")}});
  EXPECT_EQ(Text(grey), Bytes("P4\n# SANE data follows\n9 1\n\x80\x80"));
  // Two RGB pixels in 1 bit per sample: red then white.
  auto colour = Build({{{ffRGB, true, 1, 2, 1, 1}, Bytes("\x9C")}});
  // Bits are read three per pixel from the high end: 0x9C is 100 111 00, which is red then white,
  // and each set sample widens to 255.
  EXPECT_EQ(Text(colour), Bytes("P6\n# SANE data follows\n2 1\n255\n\xFF\x00\x00\xFF\xFF\xFF"));
}

TEST(ScannedImageBuilder, InterleavesThreePasses) {
  TFrameParameters red{ffRed, false, 2, 2, 1, 8}, green{ffGreen, false, 2, 2, 1, 8}, blue{ffBlue, true, 2, 2, 1, 8};
  TScannedImageBuilder builder;
  builder.BeginFrame(blue);  // any order
  builder.Append(reinterpret_cast<const uint8_t*>("\x05\x06"), 2);
  builder.EndFrame();
  // A frame marked last ends the image whatever its colour, while the partial builder below, whose
  // only frame is not last, still wants more.
  EXPECT_FALSE(builder.WantsAnotherFrame());  // marked last
  auto pnm = Build({{red, "\x01\x02"}, {green, "\x03\x04"}, {blue, "\x05\x06"}});
  // The passes are interleaved per pixel, so red 01, green 03 and blue 05 make the first pixel.
  EXPECT_EQ(Text(pnm), Bytes("P6\n# SANE data follows\n2 1\n255\n\x01\x03\x05\x02\x04\x06"));

  TScannedImageBuilder partial;
  partial.BeginFrame(red);
  partial.EndFrame();
  EXPECT_TRUE(partial.WantsAnotherFrame());
}

TEST(ScannedImageBuilder, UnknownHeightIsTheRowsReceived) {
  // Three whole rows and a partial one.
  auto pnm = Build({{{ffGray, true, 2, 2, -1, 8}, "abcdefg"}});
  // Height -1 with two bytes per line: seven bytes make three whole rows, the header says 3, and
  // the trailing byte is dropped.
  EXPECT_EQ(Text(pnm), "P5\n# SANE data follows\n2 3\n255\nabcdef");
  // Extra rows past the announced height are dropped.
  EXPECT_EQ(Text(Build({{{ffGray, true, 2, 2, 1, 8}, "abcd"}})), "P5\n# SANE data follows\n2 1\n255\nab");
}

TEST(ConvertScannedImage, JpegForZeroPngOtherwise) {
  auto pnm = Build({{{ffRGB, true, 6, 2, 1, 8}, Bytes("\xFF\x00\x00\x00\x00\xFF")}});
  // Format 0 gives JPEG and every other value tried here, -1 included, gives PNG; exact pixels are
  // checked only on PNG because JPEG is lossy.
  for (int format : {0, 1, 2, -1}) {
    std::vector<uint8_t> out = ConvertScannedImage(pnm, format);
    ASSERT_GT(out.size(), 4u);
    if (format == 0)
      EXPECT_EQ(Text(out).substr(0, 3), "\xFF\xD8\xFF");
    else
      EXPECT_EQ(Text(out).substr(0, 4), "\x89PNG");
    QImage image = Decode(out);
    ASSERT_EQ(image.size(), QSize(2, 1));
    if (format != 0) {
      EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
      EXPECT_EQ(image.pixel(1, 0), qRgb(0, 0, 255));
    }
  }
}

TEST(ConvertScannedImage, OneBitImagesConvert) {
  auto pnm = Build({{{ffGray, true, 1, 2, 2, 1}, Bytes("\x80\x40")}});
  for (int format : {0, 1}) {
    // Both encoders read the packed one-bit PNM: 0x80 sets the first pixel of row 0 and 0x40 the
    // second pixel of row 1.
    QImage image = Decode(ConvertScannedImage(pnm, format));
    ASSERT_EQ(image.size(), QSize(2, 2));
    EXPECT_LT(qGray(image.pixel(0, 0)), 40);  // a set bit is black
    EXPECT_GT(qGray(image.pixel(1, 0)), 215);
    EXPECT_GT(qGray(image.pixel(0, 1)), 215);
    EXPECT_LT(qGray(image.pixel(1, 1)), 40);
  }
}

TEST(ConvertScannedImage, UnreadableImageGivesTheReadersMessage) {
  std::vector<uint8_t> negative = {};
  std::string text = "P6\n# SANE data follows\n2 -1\n255\n\x01\x02\x03";
  negative.assign(text.begin(), text.end());
  try {
    ConvertScannedImage(negative, 1);
    FAIL() << "no error";
  } catch (const EVelmoraError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not convert scanned image to the specified output format: ", 0), 0u)
        << e.what();
    // The fixed prefix is 64 characters long, so more than 66 means the reader's own text follows
    // it.
    EXPECT_GT(std::string(e.what()).size(), 66u);
  }
  EXPECT_THROW(ConvertScannedImage({}, 0), EVelmoraError);
}
