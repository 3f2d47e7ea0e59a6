// A file group end to end: a PDF, a text and an image unpacked from one archive print through
// the CUPS printer to the private cupsd as one job; the captured PostScript is converted with
// ps2pdf and read back page by page with pdfinfo, pdftotext and pdftoppm.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "printing/cups_printer.h"
#include "printing/files/file_group.h"
#include "tests/printing/cups_test_support.h"
#include "tests/printing/drawn_fixtures.h"
#include "tests/printing/payload_test_support.h"
#include "tests/support/test_doubles.h"

namespace {

std::string PageText(const std::string& pdf, int page) {
  const std::string n = std::to_string(page);
  return RunTool({"/usr/bin/pdftotext", "-f", n, "-l", n, pdf, "-"});
}

TEST(FileGroupCupsdTest, PdfTextAndImageAsOneJobPageByPage) {
  VLMR_REQUIRE_CUPSD();
  TScratchDir dir, staging;
  // Two letter pages with a red and a blue square of one inch at their top-left corners.
  MakePdf(staging.File("doc.pdf"), {{612, 792, FillRect(0, 0, 72, 72, 1, 0, 0)}, {612, 792, FillRect(0, 0, 72, 72, 0, 0, 1)}});
  // Green, with a red top-left quarter.
  MakeImage(staging.File("photo.png"), {200, 100, 100, 0x00FF00, 0xFF0000});
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "Line " + std::to_string(i) + " of the notes\n";
  WriteWholeFile(dir.File("album.zip"),
                 MakeZip({{"metadata.json", R"([{"file_name":"doc.pdf","file_type":5},)"
                                            R"({"file_name":"text/notes.txt","file_type":6},)"
                                            R"({"file_name":"photo.png","file_type":1}])"},
                          {"doc.pdf", ReadWholeFile(staging.File("doc.pdf"))},
                          {"text/notes.txt", text},
                          {"photo.png", ReadWholeFile(staging.File("photo.png"))}}));

  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");  // Letter at 300 dpi, the whole sheet printable
  TJobFileGroupInfo info;
  info.Folder = dir.Path();
  info.FileName = "album.zip";
  info.Copies = 1;
  auto group = info.CreateFile(printer);
  const int pages = group->GetPageCount();
  const int textPages = pages - 3;
  ASSERT_GE(textPages, 2);
  const int32_t id = group->PrintFile();
  ASSERT_GT(id, 0);
  EXPECT_EQ(info.PageRange, "1-" + std::to_string(pages));

  const std::string ps = WaitForCapture("vlmr_raw", id);
  ASSERT_EQ(ps.rfind("%!PS-Adobe-3.0", 0), 0u);
  const std::string pdf = PsToPdf(staging.Path(), ps);
  EXPECT_EQ(PdfPageSizes(pdf, pages + 1), std::vector<std::string>(pages, "612 x 792"));

  // The PDF's two pages at actual size.
  EXPECT_TRUE(NearColor(PdfPixelAt(staging.Path(), pdf, 1, 36, 36), {255, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(staging.Path(), pdf, 1, 100, 100), {255, 255, 255}));
  EXPECT_TRUE(NearColor(PdfPixelAt(staging.Path(), pdf, 2, 36, 36), {0, 0, 255}));
  // The text's pages follow, line 1 on the first of them and the last line on the last.
  const std::string first = PageText(pdf, 3), last = PageText(pdf, 2 + textPages);
  EXPECT_NE(first.find("Line 1 of the notes"), std::string::npos) << first;
  EXPECT_EQ(first.find("Line 150 "), std::string::npos);
  EXPECT_NE(last.find("Line 150 of the notes"), std::string::npos) << last;
  EXPECT_EQ(PageText(pdf, 1).find("Line"), std::string::npos);
  // The image fills the sheet's width: 612 x 306 points, its red quarter 153 x 76 points.
  EXPECT_TRUE(NearColor(PdfPixelAt(staging.Path(), pdf, pages, 50, 30), {255, 0, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(staging.Path(), pdf, pages, 400, 200), {0, 255, 0}));
  EXPECT_TRUE(NearColor(PdfPixelAt(staging.Path(), pdf, pages, 300, 500), {255, 255, 255}));

  // The members stay unpacked beside the group file.
  struct stat st {};
  EXPECT_EQ(::stat(dir.File("album_files/text/notes.txt").c_str(), &st), 0);
}

}  // namespace
