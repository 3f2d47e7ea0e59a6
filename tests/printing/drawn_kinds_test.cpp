// The drawn file kinds on a recording printer: where PDF, TIFF, image and text pages land on the
// canvas (actual size and fitted, centred, turned, custom paper, unequal resolutions), the
// document frame (empty lists, a document already open, an error half-way) and the errors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <clocale>

#include "printing/custom_paper_size.h"
#include "printing/files/file_image.h"
#include "printing/files/file_wpdf.h"
#include "printing/files/file_wtif.h"
#include "printing/files/file_wtxt.h"
#include "printing/files/freeimage_image.h"
#include "tests/printing/drawn_fixtures.h"
#include "tests/printing/error_text.h"
#include "tests/printing/recording_printer.h"
#include "tests/support/test_doubles.h"

namespace {

using TCorners = std::vector<bool>;
// Flags for which corners the recorder found red, in the order top-left, top-right, bottom-left,
// bottom-right.
const TCorners kTopLeft = {true, false, false, false}, kTopRight = {false, true, false, false},
               kBottomLeft = {false, false, true, false}, kBottomRight = {false, false, false, true};

// Letter at 600 dpi with a sixth of an inch unprintable all round.
std::unique_ptr<TRecordingPrinter> Letter600() {
  // Letter at 600 dpi is 5100 x 6600 dots. A sixth of an inch is 100 dots, so the printable area
  // is 100..5000 by 100..6500.
  return std::make_unique<TRecordingPrinter>(600, 600, TRect32{100, 100, 5000, 6500}, TRect32{0, 0, 5100, 6600});
}

// A red square of one inch at each page's top-left corner.
auto RedCorner = FillRect(0, 0, 72, 72, 1, 0, 0);

class DrawnKindsTest : public ::testing::Test {
 protected:
  // Each test gets this three-page PDF in its own scratch folder; A6 is 297.64 x 419.53 points.
  void SetUp() override {
    // Letter portrait, letter landscape, A6 portrait.
    MakePdf(Dir.File("doc.pdf"), {{612, 792, RedCorner}, {792, 612, RedCorner}, {297.64, 419.53, RedCorner}});
  }
  template <typename TInfo>
  std::unique_ptr<TInfo> Info(const std::string& name) {
    auto made = std::make_unique<TInfo>();
    made->Folder = Dir.Path();
    made->FileName = name;
    return made;
  }
  TScratchDir Dir;
};

TEST_F(DrawnKindsTest, PdfPagesLandWhereTheirOptionsSay) {
  struct TCase {
    const char* Name;
    std::function<void(TJobFilePDFInfo&, TRecordingPrinter&)> Setup;
    TPageList Pages;
    std::vector<TRect32> Rects;
    std::vector<TCorners> Corners;
    std::vector<std::pair<int, int>> Bitmaps;
    const TCustomPaperSize* Paper = nullptr;
  };
  TCustomPaperSize custom;  // 4 x 6 inches
  custom.Width = 4;
  custom.Height = 6;
  // Expected rects are in printable-area dots, so the sheet's top-left corner is (-100, -100). For
  // example, page 1 at actual size is 8.5 in x 600 = 5100 dots wide, from -100 to 5000. The A6
  // page is 297.64 / 72 x 600 = 2480 by 3496 dots, and Bitmaps give the rendered bitmap's pixel
  // size after any turn.
  TCase cases[] = {
      {"actual size, landscape page turned by auto-rotate, then an unturned portrait page",
       [](auto& i, auto&) { i.AutoRotate = true; },
       {"1", "2", "3"},
       {{-100, -100, 5000, 6500}, {-100, -100, 5000, 6500}, {-100, -100, 2380, 3396}},
       {kTopLeft, kBottomLeft, kTopLeft},
       {{5100, 6600}, {5100, 6600}, {2480, 3496}}},
      {"auto-rotate does not apply with a rotation of its own",
       [](auto& i, auto&) {
         i.AutoRotate = true;
         // With Rotation 2 the landscape page goes upside down: its corner moves to the bottom
         // right and its bitmap stays 6600 x 5100.
         i.Rotation = 2;
       },
       {"2"},
       {{-100, -100, 6500, 5000}},
       {kBottomRight},
       {{6600, 5100}}},
      {"turned clockwise", [](auto& i, auto&) { i.Rotation = 1; }, {"1"}, {{-100, -100, 6500, 5000}}, {kTopRight},
       {{6600, 5100}}},
      {"fitted to the sheet", [](auto& i, auto&) { i.Sizing = 1; }, {"2"}, {{-100, 1218, 4900, 5082}}, {kTopLeft},
       {{6600, 5100}}},
      {"300 x 600 dpi: widths by XDPI, heights by YDPI",
       [](auto&, auto& p) {
         // At XDPI 300, 8.5 in becomes 2550 dots (-50..2500), while 11 in at 600 stays 6600. The
         // page is still rendered as a 5100 x 6600 bitmap.
         p.X = 300;
         p.Bounds.Printable = {50, 100, 2500, 6500};
       },
       {"1"},
       {{-50, -100, 2500, 6500}},
       {kTopLeft},
       {{5100, 6600}}},
      {"custom paper, centred", [](auto& i, auto&) { i.AutoCenter = true; }, {"3"}, {{1110, -48, 3590, 3448}},
       {kTopLeft}, {{2480, 3496}}, &custom},
      {"turned on a 300 x 600 dpi printer: each side takes the resolution it lies in",
       [](auto& i, auto& p) {
         // Once turned, the landscape page's 8.5-inch side lies across and takes 300 dpi, while
         // its 11-inch side takes 600, giving the same rect as the portrait case.
         i.AutoRotate = true;
         p.X = 300;
         p.Bounds.Printable = {50, 100, 2500, 6500};
       },
       {"2"},
       {{-50, -100, 2500, 6500}},
       {kBottomLeft},
       {{5100, 6600}}},
  };
  for (const TCase& c : cases) {
    // A fresh printer and file per case keep recordings from one case out of the next.
    auto printer = Letter600();
    auto info = Info<TJobFilePDFInfo>("doc.pdf");
    c.Setup(*info, *printer);
    auto file = info->CreateFile(*printer);
    // The custom paper is set after the file is made. On the 4 x 6 paper (3600 dots tall), the A6
    // page is centred to (3600 - 3496) / 2 - 100 = -48.
    file->CustomPaper = c.Paper;
    EXPECT_EQ(file->PrintPages(c.Pages), 101) << c.Name;
    const auto& drawn = printer->Recorded().Drawn;
    ASSERT_EQ(drawn.size(), c.Rects.size()) << c.Name;
    for (size_t k = 0; k < drawn.size(); ++k) {
      EXPECT_EQ(drawn[k].Rect, c.Rects[k]) << c.Name << " #" << k;
      EXPECT_EQ(drawn[k].RedCorners, c.Corners[k]) << c.Name << " #" << k;
      EXPECT_EQ((std::pair{drawn[k].Width, drawn[k].Height}), c.Bitmaps[k]) << c.Name << " #" << k;
      // Each listed page lands on its own sheet, numbered from 0.
      EXPECT_EQ(drawn[k].Page, int(k)) << c.Name;  // one sheet each
    }
    EXPECT_EQ(printer->Recorded().Emitted, int(c.Pages.size())) << c.Name;
  }
}

TEST_F(DrawnKindsTest, PdfDocumentFrame) {
  auto printer = Letter600();
  auto info = Info<TJobFilePDFInfo>("doc.pdf");
  info->Grayscale = true;
  auto file = info->CreateFile(*printer);
  EXPECT_EQ(file->GetPageCount(), 3);

  // An empty list on an idle printer: begun and aborted.
  EXPECT_EQ(file->PrintPages({}), 0);
  // An empty list on an idle printer still begins a document, then aborts it and returns 0.
  EXPECT_EQ(printer->Recorded().Calls, (std::vector<std::string>{"BeginDoc", "Abort"}));
  EXPECT_FALSE(printer->Printing());

  // Inside a document that is already open: drawn into it, neither begun nor ended.
  printer->Recorded().Calls.clear();
  printer->BeginDoc();
  // Inside a document the caller opened, PrintPages returns 0 and leaves the document open; the
  // caller's EndDoc gives the 101.
  EXPECT_EQ(file->PrintPages({"1"}), 0);
  EXPECT_EQ(file->PrintPages({}), 0);
  EXPECT_TRUE(printer->Printing());
  EXPECT_EQ(printer->EndDoc(), 101);
  ASSERT_EQ(printer->Recorded().Drawn.size(), 1u);
  EXPECT_TRUE(printer->Recorded().Drawn[0].Grey);

  // A page that does not exist half-way: what was drawn is still submitted, then the error.
  printer->Recorded().Calls.clear();
  // Page 4 of 3 fails after page 1 was drawn. That page is still ended and submitted rather than
  // aborted, page 2 is never reached, and the error is then raised.
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"1", "4", "2"}); }), "Page does not exist or data error");
  EXPECT_EQ(printer->Recorded().Calls, (std::vector<std::string>{"BeginDoc", "NewPage", "EndDoc"}));
  EXPECT_EQ(printer->Submitted, 2);
  EXPECT_FALSE(printer->Printing());
  // Page names must parse as integers.
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"x"}); }), "\"x\" is an invalid integer");

  // The whole file through the base: pages 1 to 3 in one document.
  EXPECT_EQ(file->Print(), 104);

  info->FileName = "missing.pdf";
  EXPECT_NE(ErrorOf([&] { info->CreateFile(*printer); }), "");
  WriteWholeFile(Dir.File("bad.pdf"), "%PDF-1.4 nothing else");
  info->FileName = "bad.pdf";
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer); }), "File is not a PDF document or is corrupted");
  EncryptPdf(Dir.File("doc.pdf"), Dir.File("locked.pdf"), "pw");
  info->FileName = "locked.pdf";
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer); }), "Password required or invalid password");
  info->EncryptedPassword = "sealed";
  // The decrypt callback turns the sealed text "sealed" into the password "pw", so the locked copy
  // opens with all three pages.
  info->OnDecryptPassword = [](std::string& plain, const std::string& sealed) { plain = sealed == "sealed" ? "pw" : ""; };
  EXPECT_EQ(info->CreateFile(*printer)->GetPageCount(), 3);
}

TEST_F(DrawnKindsTest, TiffPagesLandWhereTheirOptionsSay) {
  // Three pages: letter portrait at 300 dpi, letter landscape at 300 dpi, and 600 x 600 with no
  // resolution.
  MakeMultiPageTiff(Dir.File("scan.tif"), {{2550, 3300, 300}, {3300, 2550, 300}, {600, 600, 0}});
  struct TCase {
    const char* Name;
    std::function<void(TJobFileTIFInfo&)> Setup;
    TPageList Pages;
    std::vector<TRect32> Rects;
    std::vector<TCorners> Corners;
  } cases[] = {
      {"actual size; auto-rotate turns the landscape page counter-clockwise; dpi 0 counts as 72",
       [](auto& i) { i.AutoRotate = true; },
       {"1", "2", "3"},
       {{-100, -100, 5000, 6500}, {-100, -100, 5000, 6500}, {-100, -100, 4900, 4900}},
       {kTopLeft, kBottomLeft, kTopLeft}},
      {"turned clockwise", [](auto& i) { i.Rotation = 1; }, {"1"}, {{-100, -100, 6500, 5000}}, {kTopRight}},
      {"upside down", [](auto& i) { i.Rotation = 2; }, {"2"}, {{-100, -100, 6500, 5000}}, {kBottomRight}},
      {"fitted and centred", [](auto& i) { i.Sizing = 1; }, {"2"}, {{-100, 1218, 4900, 5082}}, {kTopLeft}},
      {"actual size centred", [](auto& i) { i.AutoCenter = true; }, {"3"}, {{-50, 700, 4950, 5700}}, {kTopLeft}},
  };
  // Page 3 at dpi 0 counts as 72, so 600 / 72 in x 600 = 5000 dots (-100..4900). Centred on the
  // sheet, that gives (5100 - 5000) / 2 - 100 = -50 across and (6600 - 5000) / 2 - 100 = 700 down.
  for (const auto& c : cases) {
    auto printer = Letter600();
    auto info = Info<TJobFileTIFInfo>("scan.tif");
    c.Setup(*info);
    auto file = info->CreateFile(*printer);
    EXPECT_EQ(file->GetPageCount(), 3);
    EXPECT_EQ(file->PrintPages(c.Pages), 101) << c.Name;
    const auto& drawn = printer->Recorded().Drawn;
    ASSERT_EQ(drawn.size(), c.Rects.size()) << c.Name;
    for (size_t k = 0; k < drawn.size(); ++k) {
      EXPECT_EQ(drawn[k].Rect, c.Rects[k]) << c.Name << " #" << k;
      EXPECT_EQ(drawn[k].RedCorners, c.Corners[k]) << c.Name << " #" << k;
      EXPECT_FALSE(drawn[k].Grey);
    }
  }
}

TEST_F(DrawnKindsTest, TiffTurnedOnAnUnequalResolutionPrinter) {
  MakeMultiPageTiff(Dir.File("scan.tif"), {{3300, 2550, 300}});  // 11 x 8.5 inches
  // A 300 x 600 dpi printer, whose letter sheet is 2550 x 6600 dots.
  TRecordingPrinter printer(300, 600, {50, 100, 2500, 6500}, {0, 0, 2550, 6600});
  auto info = Info<TJobFileTIFInfo>("scan.tif");
  info->AutoRotate = true;
  // The 11 x 8.5 in page is turned, so 8.5 in x 300 = 2550 across (-50..2500) and 11 in x 600 =
  // 6600 down (-100..6500).
  EXPECT_EQ(info->CreateFile(printer)->PrintPages({"1"}), 101);
  ASSERT_EQ(printer.Recorded().Drawn.size(), 1u);
  EXPECT_EQ(printer.Recorded().Drawn[0].Rect, (TRect32{-50, -100, 2500, 6500}));
  EXPECT_EQ(printer.Recorded().Drawn[0].RedCorners, kBottomLeft);
}

TEST_F(DrawnKindsTest, TiffErrorsAndGreyscale) {
  MakeMultiPageTiff(Dir.File("scan.tif"), {{300, 300, 300}, {300, 300, 300}});
  auto printer = Letter600();
  auto info = Info<TJobFileTIFInfo>("scan.tif");
  info->Grayscale = true;
  auto file = info->CreateFile(*printer);
  EXPECT_EQ(file->PrintPages({"1", "2"}), 101);
  ASSERT_EQ(printer->Recorded().Drawn.size(), 2u);
  EXPECT_TRUE(printer->Recorded().Drawn[1].Grey);
  EXPECT_EQ(file->PrintPages({}), 0);

  // Page 3 of 2 fails after page 2 was drawn, and the document is closed either way.
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"2", "3"}); }), "The TIF file has no page 3.");
  EXPECT_EQ(printer->Submitted, 2);  // page 2 was still submitted
  EXPECT_FALSE(printer->Printing());

  MakeImage(Dir.File("photo.png"), {10, 10, 72});
  for (const char* name : {"missing.tif", "photo.png"}) {
    info->FileName = name;
    // A missing file and a non-TIFF file get the same error at CreateFile.
    EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer); }), "Could not load TIF file.") << name;
  }
  // A TIFF that FreeImage opens with no page at all.
  WriteWholeFile(Dir.File("empty.tif"), std::string("II*\0\0\0\0\0", 8));
  info->FileName = "empty.tif";
  // A file FreeImage opens but that has no page is refused like one it cannot open.
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer); }), "Could not load TIF file.");
}

TEST_F(DrawnKindsTest, ImagesAreFittedOrPlacedByTheirNames) {
  struct TCase {
    std::string Name;
    TImagePage Page;
    TRect32 Rect;
    TPageOrientation Orientation = orPortrait;
  } cases[] = {
      {"photo.png", {300, 200, 100}, {0, 0, 4900, 3267}},                     // enlarged to the width
      {"photo_PW=2.5_PH=3.5_PX=1_PY=1.jpg", {50, 50, 72}, {600, 600, 2100, 2700}},
      {"photo_PW=2.5.bmp", {100, 200, 0}, {0, 0, 3198, 6400}},  // no height: fitted; dpi 0 as 72: 833 x 1667
      {"label_PW=4_PH=6_PO=L.png", {40, 60, 72}, {0, 0, 2400, 3600}, orLandscape},
      {"photo_PO=x_PX=2.gif", {10, 10, 72}, {0, 0, 4900, 4900}},              // PX counts only with a custom paper
  };
  // Placement is relative to the printable area's top-left corner (0, 0). photo.png is enlarged to
  // the 4900-dot width, and 4900 x 200 / 300 = 3266.7 rounds to 3267. PW=2.5 and PH=3.5 at 600 dpi
  // give 1500 x 2100 dots, offset by PX = PY = 1 in = 600.
  for (const auto& c : cases) {
    MakeImage(Dir.File(c.Name), c.Page);
    auto printer = Letter600();
    auto info = Info<TJobFileImageInfo>(c.Name);
    auto file = info->CreateFile(*printer);
    EXPECT_EQ(file->GetPageCount(), 1);
    EXPECT_EQ(file->Print(), 101) << c.Name;
    ASSERT_EQ(printer->Recorded().Drawn.size(), 1u) << c.Name;
    const TRect32& r = printer->Recorded().Drawn[0].Rect;
    EXPECT_EQ(r, c.Rect) << c.Name << ": " << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
    // PO=L switches the printer to landscape, while an unknown letter such as PO=x leaves
    // portrait.
    EXPECT_EQ(printer->Orientation(), c.Orientation) << c.Name;
    EXPECT_EQ(printer->Recorded().Drawn[0].RedCorners, kTopLeft) << c.Name;
  }

  // Inside an open document: drawn, the document left open, no job id.
  MakeImage(Dir.File("inside.png"), {10, 10, 72});
  auto printer = Letter600();
  auto info = Info<TJobFileImageInfo>("inside.png");
  auto file = info->CreateFile(*printer);
  printer->BeginDoc();
  // Inside the caller's document, Print returns 0 and ends nothing.
  EXPECT_EQ(file->Print(), 0);
  EXPECT_TRUE(printer->Printing());
  printer->Abort();
}

TEST_F(DrawnKindsTest, ImageNamesAndRefusals) {
  struct {
    std::string Name;
    double W, H, X, Y;
    char O;
  } names[] = {
      {"photo_PH=3_PW=2.jpg", 2, 3, 0, 0, 0},      {"photo_PW=2.5.5_PH=3.jpg", 2.5, 3, 0, 0, 0},
      {"label_PW=4_PH=6.png", 4, 6, 0, 0, 0},      {"a_PH=3.png", 0, 0, 0, 0, 0},
      {"pw=2_PX=._PY=1.25.png", 0, 0, 0, 1.25, 0}, {"/dir/PW=9_x/photo_PO=L.png", 0, 0, 0, 0, 'L'},
  };
  for (const auto& n : names) {
    // Read from the names: PW and PH in either order; "2.5.5" reads 2.5; PH alone gives no size;
    // lowercase "pw" is not read; "PX=." reads 0; options in a directory part are ignored; the PO
    // letter is kept as given.
    TImageNameOptions o = ImageNameOptions(n.Name);
    EXPECT_EQ((std::vector<double>{o.Width, o.Height, o.Left, o.Top}), (std::vector<double>{n.W, n.H, n.X, n.Y}))
        << n.Name;
    EXPECT_EQ(o.Orientation, n.O) << n.Name;
  }
  EXPECT_EQ(ErrorOf([] { ImageNameOptions("a_PW=99999_PH=1.png"); }), "Image option PW=99999 is out of range");
  // Four hundred nines overflow; since the message carries the whole number, only its first 18
  // characters are compared.
  EXPECT_EQ(ErrorOf([] { ImageNameOptions("a_PX=" + std::string(400, '9') + ".png"); }).substr(0, 18),
            "Image option PX=99");

  auto printer = Letter600();
  MakeImage(Dir.File("picture.tga"), {10, 10, 72});  // a format FreeImage reads but we do not take
  auto info = Info<TJobFileImageInfo>("picture.tga");
  // The refusal of the format comes from Print, not from CreateFile.
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer)->Print(); }), "Unsupported image format: " + Dir.File("picture.tga"));
  WriteWholeFile(Dir.File("broken.png"), "\x89PNG\r\n\x1a\n broken");
  info->FileName = "broken.png";
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer)->Print(); }), "Could not load image file: " + Dir.File("broken.png"));
  info->FileName = "huge_PW=99999_PH=1.png";
  MakeImage(Dir.File(info->FileName), {10, 10, 72});
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer)->Print(); }), "Image option PW=99999 is out of range");
  // None of the refused images began a document.
  EXPECT_EQ(printer->Recorded().Calls, std::vector<std::string>{});  // no document was begun
}

// Numbers in image names are read with "." whatever the user's locale (the agent's GUI takes
// the desk's locale).
TEST_F(DrawnKindsTest, ImageNamesUnderADecimalCommaLocale) {
  // The current locale's name is copied, since the pointer setlocale returns may change on the
  // next call.
  std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "no de_DE.UTF-8 locale: run scripts/install-deps";
  TImageNameOptions o = ImageNameOptions("photo_PW=2.5_PH=3.5_PX=0.25.jpg");
  // Restored before the checks, so a failing expectation leaves the locale as it was.
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ((std::vector<double>{o.Width, o.Height, o.Left}), (std::vector<double>{2.5, 3.5, 0.25}));
}

long PeakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux, ru_maxrss is the peak resident size in KiB and never falls, so a difference measures
  // growth.
  return usage.ru_maxrss;
}

// Sizes come from the header before any pixel is decoded, and the limit counts the bytes of the
// image's depth: a GIF of 65535 x 65535 in 29 bytes used to be decoded (hundreds of MiB) first.
TEST_F(DrawnKindsTest, ImageSizesAreReadBeforeDecoding) {
  const std::string gif = std::string("GIF89a\xff\xff\xff\xff\x00\x00\x00", 13) +
                          std::string("\x2c\x00\x00\x00\x00\xff\xff\xff\xff\x00", 10) +
                          std::string("\x02\x02\x4c\x01\x00\x3b", 6);
  WriteWholeFile(Dir.File("huge.gif"), gif);
  TImageHeader header = ReadImageHeader(FIF_GIF, Dir.File("huge.gif"));
  // The header reader reports 65535 x 65535 at 8 bits from the 29-byte file.
  EXPECT_EQ((std::vector<unsigned>{header.Width, header.Height, header.Bpp}), (std::vector<unsigned>{65535, 65535, 8}));
  long before = PeakResidentKiB();
  auto printer = Letter600();
  auto info = Info<TJobFileImageInfo>("huge.gif");
  EXPECT_EQ(ErrorOf([&] { info->CreateFile(*printer)->Print(); }), "Image is too large to print (65535x65535 pixels)");
  // 64 * 1024 KiB is 64 MiB, while one 65535 x 65535 frame at one byte a pixel is about 4.29e9
  // bytes.
  EXPECT_LT(PeakResidentKiB() - before, 64 * 1024) << "pixels were decoded";
  EXPECT_EQ(printer->Recorded().Calls, std::vector<std::string>{});
  // A small GIF still prints, its size read the same way.
  MakeImage(Dir.File("small.gif"), {40, 30, 72});
  header = ReadImageHeader(FIF_GIF, Dir.File("small.gif"));
  EXPECT_EQ((std::vector<unsigned>{header.Width, header.Height}), (std::vector<unsigned>{40, 30}));
  info->FileName = "small.gif";
  EXPECT_EQ(info->CreateFile(*printer)->Print(), 101);
  // A truncated GIF has no size to read.
  WriteWholeFile(Dir.File("cut.gif"), gif.substr(0, 16));
  // Only the first 16 bytes are kept.
  EXPECT_EQ(ErrorOf([&] { ReadImageHeader(FIF_GIF, Dir.File("cut.gif")); }), "Could not load image file: " + Dir.File("cut.gif"));

  struct {
    unsigned Width, Height, Bpp;
    bool Refused;
  } sizes[] = {
      {12000, 12000, 24, false},  // 144 megapixels of 24 bits
      {12000, 12000, 1, false},
      {12000, 12000, 128, true},  // the same pixels as floating-point RGBA
      {7000, 7000, 128, false},
      {12248, 12248, 8, true},    // past the pixel limit whatever the depth
      {65535, 65535, 8, true},
  };
  // The table bounds the limits. The pixel limit lies between 12000² = 144,000,000 and 12248² =
  // 150,013,504. The byte limit lies between 7000² x 16 = 784,000,000 and 12000² x 16 =
  // 2,304,000,000. 12000² at 24 bits is 432,000,000 bytes and passes.
  for (const auto& c : sizes)
    EXPECT_EQ(ErrorOf([&] { CheckImageSize({c.Width, c.Height, c.Bpp}); }).empty(), !c.Refused)
        << c.Width << "x" << c.Height << "x" << c.Bpp;
}

TEST_F(DrawnKindsTest, TextPagesMarginsAndAlignment) {
  std::string text;
  for (int i = 1; i <= 45; ++i) text += "Line " + std::to_string(i) + "\n";
  WriteWholeFile(Dir.File("notes.txt"), text);
  for (int32_t alignment : {taLeft, taCenter, taRight, taAsIs}) {
    auto printer = std::make_unique<TRecordingPrinter>(300, 600, TRect32{50, 100, 2500, 6500}, TRect32{0, 0, 2550, 6600});
    auto info = Info<TJobFileTXTInfo>("notes.txt");
    info->Alignment = alignment;
    info->FontSize = 10;
    info->Color = "#F00";
    info->MarginLeft = info->MarginRight = info->MarginTop = 0.5;
    info->MarginBottom = 7.5;  // leaves 3 inches of height
    auto created = info->CreateFile(*printer);
    auto& file = static_cast<TFileWTXT&>(*created);
    // Margins of 0.5 in are 150 dots across (300 dpi) and 300 dots down (600 dpi). The 7.5 in
    // bottom margin is 4500 dots, so the usable height is 6400 - 300 - 4500 = 1600.
    const int usableWidth = 2450 - 300, usableHeight = 6400 - 300 - 4500;
    ASSERT_GT(file.LineHeight(), 0);
    EXPECT_EQ(file.LinesPerPage(), usableHeight / file.LineHeight());
    // Ceiling division of 45 lines by lines per page.
    const int pages = (45 + file.LinesPerPage() - 1) / file.LinesPerPage();
    EXPECT_EQ(file.GetPageCount(), pages);
    // Page 99 lies past the end and comes out blank rather than being refused.
    EXPECT_EQ(file.PrintPages({"2", "99"}), 101);
    const auto& texts = printer->Recorded().Texts;
    // Page 2 starts at line LinesPerPage + 1 and holds the rest, up to one page's worth.
    ASSERT_EQ(int(texts.size()), std::min(45 - file.LinesPerPage(), file.LinesPerPage())) << alignment;
    EXPECT_EQ(texts[0].Text, "Line " + std::to_string(file.LinesPerPage() + 1));
    for (size_t k = 0; k < texts.size(); ++k) {
      int w = int(texts[k].Text.size()) * 10 * 300 / 96;
      int x = alignment == taCenter ? 150 + RoundHalfEven((usableWidth - w) * 0.5)
              : alignment == taRight ? 150 + usableWidth - w
                                     : 150;
      EXPECT_EQ(texts[k].X, x) << alignment << " " << texts[k].Text;
      // Lines start at the 300-dot top margin and step by one line height each.
      EXPECT_EQ(texts[k].Y, 300 + int(k) * file.LineHeight());
      // The short form "#F00" is read as 0xFF0000.
      EXPECT_EQ(texts[k].Color, 0xFF0000u);
      EXPECT_EQ(texts[k].Page, 0);
    }
    EXPECT_EQ(printer->Recorded().Emitted, 2);  // page 99 comes out blank
  }
}

TEST_F(DrawnKindsTest, TextOrientationEmptyFilesAndCustomPaper) {
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  WriteWholeFile(Dir.File("long.txt"), words);
  WriteWholeFile(Dir.File("empty.txt"), "");
  auto printer = Letter600();
  auto info = Info<TJobFileTXTInfo>("long.txt");
  info->FontSize = 10;
  info->Orientation = orLandscape;
  // CreateFile sets the printer's orientation from the description.
  auto landscape = info->CreateFile(*printer);
  EXPECT_EQ(printer->Orientation(), orLandscape);
  info->Orientation = orPortrait;
  info->Alignment = taAsIs;
  auto asIs = info->CreateFile(*printer);
  // Under taAsIs, the 500-character run of "word " stays one line, while taLeft wraps it.
  EXPECT_EQ(static_cast<TFileWTXT&>(*asIs).Lines().size(), 1u);
  info->Alignment = taLeft;
  auto wrapped = info->CreateFile(*printer);
  size_t portraitLines = static_cast<TFileWTXT&>(*wrapped).Lines().size();
  EXPECT_GT(portraitLines, 1u);

  // A custom paper lent after the file was made: laid out again for it.
  TCustomPaperSize narrow;
  narrow.Width = 2;
  narrow.Height = 3;
  // The custom paper is lent after creation; at 2 in wide, it forces a new layout with more lines.
  wrapped->CustomPaper = &narrow;
  EXPECT_GE(wrapped->GetPageCount(), 1);
  EXPECT_GT(static_cast<TFileWTXT&>(*wrapped).Lines().size(), portraitLines);

  info->FileName = "empty.txt";
  auto empty = info->CreateFile(*printer);
  // An empty file still counts one page, and printing it emits one blank page.
  EXPECT_EQ(empty->GetPageCount(), 1);
  EXPECT_EQ(empty->Print(), 101);
  EXPECT_EQ(printer->Recorded().Emitted, 1);  // one blank page
  // An empty page list prints nothing and returns 0.
  EXPECT_EQ(empty->PrintPages({}), 0);
  info->FileName = "missing.txt";
  EXPECT_NE(ErrorOf([&] { info->CreateFile(*printer); }), "");
}

}  // namespace
