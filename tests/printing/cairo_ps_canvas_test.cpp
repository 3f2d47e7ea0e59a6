// The cairo PostScript canvas: documents drawn on the CUPS printer, submitted to the private
// cupsd and checked with ghostscript and poppler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "printing/cairo_ps_canvas.h"
#include "printing/cups_printer.h"
#include "tests/printing/cups_test_support.h"
#include "tests/printing/error_text.h"
#include "printing/paper_size.h"
#include "tests/support/test_doubles.h"

namespace {

// 100x100 BGRA: left half red, right half blue, a transparent square at the bottom right.
std::vector<uint8_t> TestPattern() {
  std::vector<uint8_t> px(100 * 100 * 4);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      uint8_t* p = &px[(y * 100 + x) * 4];
      bool left = x < 50;
      p[0] = left ? 0 : 255;
      p[1] = 0;
      p[2] = left ? 255 : 0;
      p[3] = (x >= 75 && y >= 75) ? 0 : 255;
    }
  return px;
}

class CairoPsCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override { VLMR_REQUIRE_CUPSD(); }
};

TEST_F(CairoPsCanvasTest, ThreePageDocumentOnTheRawQueue) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");  // built-in Letter at 300 dpi
  p.Title = "canvas test";
  std::vector<uint8_t> pattern = TestPattern();
  TCanvasBitmap bitmap{100, 100, TPixelFormat::pfBGRA32, 400, pattern.data(), false};

  p.BeginDoc();
  TPrinterCanvas& canvas = p.Canvas();
  canvas.Font().SetSize(24);
  canvas.TextOut(300, 300, "Page one text");
  TTextSize extent = canvas.TextExtent("Page one text");
  EXPECT_GT(extent.cx, 300);
  EXPECT_NEAR(extent.cy, 24 * 300 / 72 * 1.17, 40);  // a line of a 24 pt font at 300 dpi
  p.NewPage();
  // 2 x 2 inches at one inch from the printable origin.
  canvas.StretchDraw({300, 300, 900, 900}, bitmap);
  p.NewPage();
  p.SetOrientation(orLandscape);
  canvas.TextOut(300, 300, "Third page landscape");
  int32_t id = p.EndDoc();
  ASSERT_GT(id, 0);
  std::string ps = WaitForCapture("vlmr_raw", id);
  ASSERT_EQ(ps.rfind("%!PS-Adobe-3.0", 0), 0u);
  EXPECT_NE(ps.find("%%LanguageLevel: 3"), std::string::npos);

  // Orientation is the canvas's business, never a job attribute.
  EXPECT_EQ(JobAttributes(id).count("orientation-requested"), 0u);
  EXPECT_NE(ps.find("%%PageOrientation: Landscape"), std::string::npos);

  TScratchDir dir;
  std::string pdf = PsToPdf(dir.Path(), ps);
  EXPECT_EQ(PdfPageSizes(pdf, 3), (std::vector<std::string>{"612 x 792", "612 x 792", "792 x 612"}));
  std::string text = RunTool({"/usr/bin/pdftotext", pdf, "-"});
  EXPECT_NE(text.find("Page one text"), std::string::npos) << text;
  EXPECT_NE(text.find("Third page landscape"), std::string::npos) << text;
  // The bitmap spans 72..216 points on page 2.
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 2, 100, 100), {255, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 2, 180, 100), {0, 0, 255}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 2, 200, 200), {255, 255, 255}));  // transparent: white
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 2, 160, 200), {0, 0, 255}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 2, 50, 50), {255, 255, 255}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 1, 50, 300), {255, 255, 255}));
}

TEST_F(CairoPsCanvasTest, UnequalResolutionAndPrintableOriginThroughThePostScriptQueue) {
  TCUPSPrinter p;  // vlmr_ps: A4, 300 x 600 dpi, printable area from (18, 36) points
  ASSERT_EQ(p.XDPI(), 300);
  ASSERT_EQ(p.YDPI(), 600);
  std::vector<uint8_t> black(10 * 10 * 3, 0);
  TCanvasBitmap bitmap{10, 10, TPixelFormat::pfBGR24, 30, black.data(), false};
  p.BeginDoc();
  // One inch square: 300 device pixels across, 600 down.
  p.Canvas().StretchDraw({0, 0, 300, 600}, bitmap);
  TTextSize wide = p.Canvas().TextExtent("MMMM");
  int32_t id = p.EndDoc();
  ASSERT_GT(id, 0);
  TCairoPsCanvas even(nullptr);  // 300 x 300 dpi
  even.Font().SetSize(p.Canvas().Font().Size());
  TTextSize square = even.TextExtent("MMMM");
  EXPECT_NEAR(wide.cx, square.cx, 1);
  EXPECT_NEAR(wide.cy, 2 * square.cy, 2);
  std::string ps = WaitForCapture("vlmr_ps", id);
  ASSERT_FALSE(ps.empty());
  TScratchDir dir;
  std::string pdf = PsToPdf(dir.Path(), ps);
  EXPECT_EQ(PdfPageSizes(pdf, 1), (std::vector<std::string>{"595 x 842"}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 1, 20, 38), {0, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 1, 88, 106), {0, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 1, 94, 60), {255, 255, 255}));   // beyond one inch across
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 1, 40, 112), {255, 255, 255}));  // beyond one inch down
  EXPECT_TRUE(NearColor(PdfPixelAt(dir.Path(), pdf, 1, 10, 60), {255, 255, 255}));   // left of the printable area
}

TEST_F(CairoPsCanvasTest, AbortedDrawnDocumentSubmitsNothing) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");
  p.BeginDoc();
  p.Canvas().TextOut(10, 10, "never printed");
  std::string spool = p.SpoolFileName();
  EXPECT_EQ(p.EndDoc() > 0, true);  // a first document prints
  p.BeginDoc();
  p.Canvas().TextOut(10, 10, "aborted");
  spool = p.SpoolFileName();
  p.Abort();
  EXPECT_FALSE(p.Printing());
  EXPECT_NE(::access(spool.c_str(), F_OK), 0);
  EXPECT_THROW(p.Canvas().TextOut(0, 0, "idle"), EPrinter);
}

// Renders the page with ghostscript at the printer's resolution: image pixels drawn one to one
// must come back exactly (the bitmap path is lossless and its row filters decode).
TEST_F(CairoPsCanvasTest, BitmapsAreLossless) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");  // 300 dpi, printable area = sheet
  const int w = 97, h = 600;  // several compression bands, more than one round of threads
  std::vector<uint8_t> noise(w * h * 3);
  uint32_t state = 1;
  for (auto& byte : noise) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  for (int x = 0; x < w * 3; ++x) noise[20 * w * 3 + x] = 255;  // a white row among the noise
  TCanvasBitmap bitmap{w, h, TPixelFormat::pfBGR24, w * 3, noise.data(), true};  // bottom-up rows
  p.BeginDoc();
  p.Canvas().StretchDraw({30, 40, 30 + w, 40 + h}, bitmap);
  int32_t id = p.EndDoc();
  ASSERT_GT(id, 0);
  std::string ps = WaitForCapture("vlmr_raw", id);
  TScratchDir dir;
  WriteWholeFile(dir.File("doc.ps"), ps);
  int rc = -1;
  RunTool({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r300",
           "-sOutputFile=" + dir.File("page.ppm"), dir.File("doc.ps")},
          &rc);
  ASSERT_EQ(rc, 0);
  std::string ppm = ReadWholeFile(dir.File("page.ppm"));
  // "P6", comment lines, "2550 3300", "255", then the pixels.
  size_t header = 0;
  int fields = 0;
  while (fields < 3 && header < ppm.size()) {
    size_t end = ppm.find('\n', header);
    if (ppm[header] != '#') ++fields;
    header = end + 1;
  }
  ASSERT_EQ(ppm.compare(0, 2, "P6"), 0);
  const auto* page = reinterpret_cast<const uint8_t*>(ppm.data() + header);
  int mismatches = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* want = &noise[((h - 1 - y) * w + x) * 3];
      const uint8_t* got = page + ((40 + y) * 2550 + 30 + x) * 3;
      if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0]) ++mismatches;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(CairoPsCanvasOutputTest, BitmapWithShortRowsIsRefused) {
  TCairoPsCanvas canvas(nullptr);
  canvas.SetOutputFileName("/dev/null");
  canvas.BeginDoc();
  uint8_t pixels[12] = {};
  TCanvasBitmap bitmap{4, 1, TPixelFormat::pfBGRA32, 12, pixels, false};
  EXPECT_EQ(ErrorOf([&] { canvas.StretchDraw({0, 0, 4, 1}, bitmap); }), "Bitmap rows of 12 bytes cannot hold 4 pixels");
  canvas.ResetDoc();
}

TEST(CairoPsCanvasOutputTest, FullDiskFailsWithTheFileName) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TCairoPsCanvas canvas(nullptr);
  canvas.SetOutputFileName("/dev/full", fd);
  canvas.BeginDoc();
  canvas.TextOut(10, 10, "lost");
  EXPECT_EQ(ErrorOf([&] { canvas.EndDoc(); }), "Unable to write to \"/dev/full\"");
  ::close(fd);
}

// A cairo that embedded the stand-ins differently would leave its one-pixel stand-ins in place
// of the images: the document fails instead of printing them.
TEST(CairoPsCanvasOutputTest, ImagesLeftOutOfTheOutputFailTheDocument) {
  TScratchDir dir;
  uint8_t pixels[12] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
  TCanvasBitmap bitmap{2, 2, TPixelFormat::pfBGR24, 6, pixels, false};
  auto draw = [&](TCairoPsCanvas& canvas, const std::string& name) {
    canvas.SetOutputFileName(dir.File(name));
    canvas.BeginDoc();
    canvas.StretchDraw({10, 10, 110, 110}, bitmap);
    canvas.StretchDraw({-500, -500, -400, -400}, bitmap);  // beside the sheet: cairo may drop it
    return ErrorOf([&] { canvas.EndDoc(); });
  };
  TCairoPsCanvas normal(nullptr);
  EXPECT_EQ(draw(normal, "normal.ps"), "");
  EXPECT_NE(ReadWholeFile(dir.File("normal.ps")).find("/ImageType 1"), std::string::npos);

  TCairoPsCanvas changed(nullptr);
  changed.SetOutputLineFilterForTesting([](std::string& line) {
    if (line.rfind("%VlmrImage-", 0) == 0) line.insert(0, " ");
  });
  EXPECT_EQ(draw(changed, "changed.ps"), "The PostScript output lacks 1 of its 2 images");
}

TEST(CairoMeasuringCanvasTest, WorksWithoutPrinterOrOutput) {
  TCairoPsCanvas canvas(nullptr);
  canvas.SetXDPI(96);
  canvas.SetYDPI(96);
  canvas.Font().SetSize(12);
  TTextSize small = canvas.TextExtent("MOQqpj");
  canvas.Font().SetSize(24);
  TTextSize big = canvas.TextExtent("MOQqpj");
  EXPECT_GT(small.cx, 0);
  EXPECT_NEAR(big.cx, 2 * small.cx, 2);
  EXPECT_NEAR(big.cy, 2 * small.cy, 2);
  EXPECT_GT(canvas.TextWidth("\xff\xfe broken \xc3"), 0);  // bytes that are not UTF-8
}

}  // namespace
