// The PDF renderer's layer over QtPdf, on PDFs drawn with cairo at test time: opening from
// memory with and without passwords, page sizes, and rendered pixels (transparency on white,
// greyscale, rotation).
#include <gtest/gtest.h>

#include "printing/files/pdf_document.h"
#include "tests/printing/drawn_fixtures.h"
#include "tests/printing/error_text.h"
#include "tests/support/test_doubles.h"

namespace {

struct TBgr {
  int B, G, R;
  bool operator==(const TBgr&) const = default;
};

TBgr PixelOf(const TPdfPageBitmap& bitmap, int x, int y) {
  const TCanvasBitmap& v = bitmap.View();
  const uint8_t* p = v.Bits + ptrdiff_t(y) * v.Stride + x * 3;
  return {p[0], p[1], p[2]};
}

class PdfDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Page 1: letter, a red square at the top left, a half-transparent blue band, the rest
    // transparent. Page 2: landscape with a green top half.
    MakePdf(Dir.File("a.pdf"),
            {{612, 792, Both(FillRect(0, 0, 72, 72, 1, 0, 0), FillRect(0, 144, 612, 72, 0, 0, 1, 0.5))},
             {792, 612, FillRect(0, 0, 792, 306, 0, 1, 0)}});
  }
  TScratchDir Dir;
};

TEST_F(PdfDocumentTest, OpensFromMemoryAndRendersOnWhite) {
  TPdfDocument doc(ReadWholeFile(Dir.File("a.pdf")), "");
  ASSERT_EQ(doc.PageCount(), 2);
  EXPECT_DOUBLE_EQ(doc.PageSize(0).Width, 612);
  EXPECT_DOUBLE_EQ(doc.PageSize(0).Height, 792);
  EXPECT_DOUBLE_EQ(doc.PageSize(1).Width, 792);

  TPdfPageBitmap page = doc.Render(0, 612, 792, 0, kPdfRenderPrinting);
  EXPECT_EQ(page.View().Format, TPixelFormat::pfBGR24);
  EXPECT_EQ(page.View().Stride, 612 * 3);
  EXPECT_EQ(PixelOf(page, 36, 36), (TBgr{0, 0, 255}));
  EXPECT_EQ(PixelOf(page, 300, 400), (TBgr{255, 255, 255}));  // nothing drawn: white
  TBgr band = PixelOf(page, 300, 180);                        // blue at alpha 0.5 over white
  EXPECT_EQ(band.B, 255);
  EXPECT_NEAR(band.G, 127, 2);
  EXPECT_NEAR(band.R, 127, 2);

  TPdfPageBitmap grey = doc.Render(0, 612, 792, 0, kPdfRenderPrinting | kPdfRenderGrayscale);
  TBgr g = PixelOf(grey, 36, 36);
  EXPECT_TRUE(g.B == g.G && g.G == g.R) << g.B << " " << g.G << " " << g.R;
  EXPECT_LT(g.R, 200);

  // Turned clockwise into a bitmap with exchanged sides: the red corner goes to the top right.
  TPdfPageBitmap turned = doc.Render(0, 792, 612, 1, kPdfRenderPrinting);
  EXPECT_EQ(PixelOf(turned, 792 - 36, 36), (TBgr{0, 0, 255}));
  EXPECT_EQ(PixelOf(turned, 36, 36), (TBgr{255, 255, 255}));
  TPdfPageBitmap back = doc.Render(0, 792, 612, 3, kPdfRenderPrinting);
  EXPECT_EQ(PixelOf(back, 36, 612 - 36), (TBgr{0, 0, 255}));
}

TEST_F(PdfDocumentTest, PasswordsAndErrorTexts) {
  EncryptPdf(Dir.File("a.pdf"), Dir.File("locked.pdf"), "s3cret");
  std::string locked = ReadWholeFile(Dir.File("locked.pdf"));
  EXPECT_EQ(ErrorOf([&] { TPdfDocument(locked, ""); }), "Password required or invalid password");
  EXPECT_EQ(ErrorOf([&] { TPdfDocument(locked, "wrong"); }), "Password required or invalid password");
  TPdfDocument open(locked, "s3cret");
  EXPECT_EQ(open.PageCount(), 2);

  EXPECT_EQ(ErrorOf([] { TPdfDocument("not a pdf at all", ""); }), "File is not a PDF document or is corrupted");
  EXPECT_EQ(ErrorOf([] { TPdfDocument("", ""); }), "File is not a PDF document or is corrupted");
  EXPECT_EQ(ErrorOf([&] { open.PageSize(2); }), "Page does not exist or data error");
  EXPECT_EQ(ErrorOf([&] { open.Render(-1, 10, 10, 0, 0); }), "Page does not exist or data error");

  for (int code : {0, 2, 5, 1, 7}) EXPECT_FALSE(PdfErrorText(code).empty());
  EXPECT_EQ(PdfErrorText(0), "No error");
  EXPECT_EQ(PdfErrorText(2), "File not found or can't be opened");
  EXPECT_EQ(PdfErrorText(5), "Security schema is not support");
  EXPECT_EQ(PdfErrorText(9), "Unknown error");
}

TEST_F(PdfDocumentTest, RotatedCopyReportsTurnedSize) {
  RotatePdf(Dir.File("a.pdf"), Dir.File("rot.pdf"));
  TPdfDocument doc(ReadWholeFile(Dir.File("rot.pdf")), "");
  EXPECT_DOUBLE_EQ(doc.PageSize(0).Width, 792);
  EXPECT_DOUBLE_EQ(doc.PageSize(0).Height, 612);
}

TEST(PdfPixelStep, AlphaCases) {
  struct TCase {
    uint8_t In[4];
    uint8_t Out[3];
  } cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},        // nothing drawn
      {{10, 20, 30, 255}, {10, 20, 30}},      // opaque
      {{10, 20, 30, 0}, {10, 20, 30}},        // alpha 0 with colour: kept
      {{0, 0, 255, 128}, {127, 127, 255}},    // (1 - 128/255) x 255 = 126.99..
      {{0, 0, 0, 1}, {254, 254, 254}},        // 254.0
      {{100, 0, 200, 51}, {224, 204, 244}},   // 204 + c x 0.2
  };
  for (const TCase& c : cases) {
    uint8_t px[4] = {c.In[0], c.In[1], c.In[2], c.In[3]};
    BgraToBgr24OnWhite(px, 1);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{c.Out[0], c.Out[1], c.Out[2]}))
        << int(c.In[0]) << "," << int(c.In[1]) << "," << int(c.In[2]) << "," << int(c.In[3]);
  }
}

}  // namespace
