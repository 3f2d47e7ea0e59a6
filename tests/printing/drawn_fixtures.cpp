/*
 * Builds test fixtures at run time. PDFs are drawn page by page with cairo, copies are derived by
 * running qpdf through RunTool, and solid raster images and multi-page TIFFs are filled by
 * FreeImage. Every writer throws std::runtime_error when its library or tool fails, so a test
 * stops before it uses a half-made fixture. The file also gives LeakSanitizer a suppression for
 * fontconfig.
 */
#include "tests/printing/drawn_fixtures.h"

#include <FreeImage.h>
#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "printing/files/freeimage_deleters.h"
#include "tests/printing/cups_test_support.h"

void MakePdf(const std::string& path, const std::vector<TPdfPage>& pages) {
  // The first page's size creates the surface, and each page then sets its own size before
  // drawing; an empty list throws std::out_of_range here.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages.at(0).Width, pages.at(0).Height);
  cairo_t* cr = cairo_create(surface);
  for (const TPdfPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.Width, page.Height);
    if (page.Draw) page.Draw(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  // The status is read after finish, which is when cairo writes the file; the surface is destroyed
  // before any throw.
  cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not write " + path);
}

namespace {

void Qpdf(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/qpdf"};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = -1;
  RunTool(argv, &rc);
  if (rc != 0) throw std::runtime_error("qpdf failed");
}

}  // namespace

void EncryptPdf(const std::string& in, const std::string& out, const std::string& password) {
  // The owner password is the user password plus "-owner", with a 256-bit key.
  Qpdf({"--encrypt", password, password + "-owner", "256", "--", in, out});
}

void RotatePdf(const std::string& in, const std::string& out) { Qpdf({"--rotate=+90", in, out}); }

std::function<void(cairo_t*)> FillRect(double x, double y, double w, double h, double r, double g, double b,
                                       double a) {
  return [=](cairo_t* cr) {
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
  };
}

std::function<void(cairo_t*)> Both(std::function<void(cairo_t*)> first, std::function<void(cairo_t*)> second) {
  return [=](cairo_t* cr) {
    first(cr);
    second(cr);
  };
}

namespace {

TFreeImagePtr Solid(const TImagePage& page) {
  TFreeImagePtr image(FreeImage_Allocate(page.Width, page.Height, 24));
  if (!image) throw std::runtime_error("FreeImage_Allocate failed");
  // 0xRRGGBB is split into RGBQUAD's blue, green, red order; for example, 0xFF0000 gives rgbBlue
  // 0, rgbGreen 0, rgbRed 255.
  RGBQUAD c = {static_cast<BYTE>(page.Color & 0xFF), static_cast<BYTE>((page.Color >> 8) & 0xFF),
               static_cast<BYTE>((page.Color >> 16) & 0xFF), 0};
  RGBQUAD corner = {static_cast<BYTE>(page.Corner & 0xFF), static_cast<BYTE>((page.Corner >> 8) & 0xFF),
                    static_cast<BYTE>((page.Corner >> 16) & 0xFF), 0};
  // FreeImage's row 0 is the bottom one.
  for (int y = 0; y < page.Height; ++y)
    for (int x = 0; x < page.Width; ++x) {
      // For a 200 x 100 image, corner pixels are x < 50 and y >= 75, which is the top rows, since
      // row 0 is the bottom one.
      bool inCorner = x < page.Width / 4 && y >= page.Height - page.Height / 4;
      FreeImage_SetPixelColor(image.get(), x, y, inCorner ? &corner : &c);
    }
  // Inches to metres: 300 dpi gives 300 / 2.54 * 100 + 0.5 = 11811.5, stored as 11811 dots per
  // metre.
  unsigned dpm = static_cast<unsigned>(page.Dpi / 2.54 * 100 + 0.5);  // Dpi 0: no resolution
  FreeImage_SetDotsPerMeterX(image.get(), dpm);
  FreeImage_SetDotsPerMeterY(image.get(), dpm);
  return image;
}

}  // namespace

void MakeImage(const std::string& path, const TImagePage& page) {
  TFreeImagePtr image = Solid(page);
  FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(path.c_str());
  // Quantizing returns a new 8-bit palette bitmap, and reset frees the 24-bit one; a null result
  // falls through to the throw below.
  if (fif == FIF_GIF) image.reset(FreeImage_ColorQuantize(image.get(), FIQ_WUQUANT));  // GIF holds a palette
  if (!image || !FreeImage_Save(fif, image.get(), path.c_str(), 0)) throw std::runtime_error("cannot write " + path);
}

void MakeMultiPageTiff(const std::string& path, const std::vector<TImagePage>& pages) {
  // Opened to create a new file (create_new TRUE, read_only FALSE); each page is built by Solid
  // and appended in list order.
  TFreeImageMultiPtr multi(FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, FALSE, 0));
  if (!multi) throw std::runtime_error("cannot create " + path);
  for (const TImagePage& page : pages) FreeImage_AppendPage(multi.get(), Solid(page).get());
}

// Leak checking (sanitizer builds): fontconfig keeps its caches for the life of the process.
// (QtPdf runs in the renderer process, which is not built with the sanitizers.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
