// The drawn file kinds end to end: each prints through the CUPS printer to the private cupsd;
// the captured PostScript is converted with ps2pdf and read back with pdfinfo, pdftotext and
// pdftoppm.
#include <gtest/gtest.h>

#include "printing/cups_printer.h"
#include "printing/files/file_base.h"
#include "tests/printing/cups_test_support.h"
#include "tests/printing/drawn_fixtures.h"
#include "tests/support/test_doubles.h"

namespace {

class DrawnKindsCupsdTest : public ::testing::Test {
 protected:
  void SetUp() override { VLMR_REQUIRE_CUPSD(); }

  template <typename TInfo>
  std::unique_ptr<TInfo> Info(const std::string& name) {
    auto info = std::make_unique<TInfo>();
    info->Folder = Dir.Path();
    info->FileName = name;
    info->Copies = 1;
    return info;
  }

  // Prints the file as its description asks and returns the output as PDF.
  std::string PrintToPdf(TCUPSPrinter& printer, TJobFileInfo& info, const std::string& queue) {
    int32_t id = info.CreateFile(printer)->PrintFile();
    EXPECT_GT(id, 0);
    std::string ps = WaitForCapture(queue, id);
    EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0", 0), 0u);
    return PsToPdf(Dir.Path(), ps);
  }

  TScratchDir Dir;
};

TEST_F(DrawnKindsCupsdTest, PdfFittedAndTurnedOnTheUnequalResolutionQueue) {
  // Letter portrait and letter landscape, each with a red square at its top-left corner.
  auto red = FillRect(0, 0, 72, 72, 1, 0, 0);
  MakePdf(Dir.File("doc.pdf"), {{612, 792, red}, {792, 612, red}});
  TCUPSPrinter printer;  // vlmr_ps: A4 at 300 x 600 dpi, printable from (18, 36) points
  auto info = Info<TJobFilePDFInfo>("doc.pdf");
  info->Sizing = 1;
  info->AutoRotate = true;
  std::string pdf = PrintToPdf(printer, *info, "vlmr_ps");
  EXPECT_EQ(PdfPageSizes(pdf, 2), (std::vector<std::string>{"595 x 842", "595 x 842"}));
  // Fitted to the width: the red square is some 68 points wide from the sheet's left edge.
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 40, 60), {255, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 90, 60), {255, 255, 255}));
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 300, 400), {255, 255, 255}));
  // The landscape page was turned counter-clockwise: its corner is now at the bottom left.
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 2, 40, 740), {255, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 2, 40, 60), {255, 255, 255}));
}

TEST_F(DrawnKindsCupsdTest, TextOnSeveralPages) {
  std::string text;
  for (int i = 1; i <= 120; ++i) text += "Line " + std::to_string(i) + " of the notes\n";
  WriteWholeFile(Dir.File("notes.txt"), text);
  TCUPSPrinter printer;
  auto info = Info<TJobFileTXTInfo>("notes.txt");
  info->FontSize = 10;
  info->Color = "#000000";
  info->MarginLeft = info->MarginTop = info->MarginRight = info->MarginBottom = 0.5;
  int pages = info->CreateFile(printer)->GetPageCount();
  ASSERT_GE(pages, 2);
  std::string pdf = PrintToPdf(printer, *info, "vlmr_ps");
  EXPECT_EQ(PdfPageSizes(pdf, pages + 1), std::vector<std::string>(pages, "595 x 842"));
  std::string first = RunTool({"/usr/bin/pdftotext", "-f", "1", "-l", "1", pdf, "-"});
  std::string last = RunTool({"/usr/bin/pdftotext", "-f", std::to_string(pages), "-l", std::to_string(pages), pdf, "-"});
  EXPECT_NE(first.find("Line 1 of the notes"), std::string::npos) << first;
  EXPECT_EQ(first.find("Line 120 "), std::string::npos);
  EXPECT_NE(last.find("Line 120 of the notes"), std::string::npos) << last;
  // Half an inch of left margin: nothing drawn left of it.
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 30, 50), {255, 255, 255}));
}

TEST_F(DrawnKindsCupsdTest, ImagePlacedByItsName) {
  MakeImage(Dir.File("label_PW=2_PH=1_PX=1_PY=1.png"), {200, 100, 100});  // red top-left quarter
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");  // Letter at 300 dpi, the whole sheet printable
  auto info = Info<TJobFileImageInfo>("label_PW=2_PH=1_PX=1_PY=1.png");
  std::string pdf = PrintToPdf(printer, *info, "vlmr_raw");
  EXPECT_EQ(PdfPageSizes(pdf, 1), (std::vector<std::string>{"612 x 792"}));
  // Drawn over 72..216 x 72..144 points; the red quarter is 72..108 x 72..90.
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 80, 80), {255, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 120, 80), {255, 255, 255}));
  EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, 1, 60, 60), {255, 255, 255}));
}

TEST_F(DrawnKindsCupsdTest, TiffPagesInGreyscaleAndRange) {
  MakeMultiPageTiff(Dir.File("scan.tif"), {{2550, 3300, 300}, {2550, 3300, 300}, {2550, 3300, 300}});
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");
  auto info = Info<TJobFileTIFInfo>("scan.tif");
  info->Grayscale = true;
  info->PageRange = "1,3";
  std::string pdf = PrintToPdf(printer, *info, "vlmr_raw");
  EXPECT_EQ(PdfPageSizes(pdf, 3), (std::vector<std::string>{"612 x 792", "612 x 792"}));
  for (int page : {1, 2}) {
    TRgb corner = PdfPixelAt(Dir.Path(), pdf, page, 50, 50);
    EXPECT_TRUE(corner.R == corner.G && corner.G == corner.B && corner.R < 160) << corner.R << "," << corner.G;
    EXPECT_TRUE(NearColor(PdfPixelAt(Dir.Path(), pdf, page, 400, 600), {255, 255, 255}));
  }
}

}  // namespace
