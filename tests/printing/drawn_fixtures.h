#pragma once
// Fixture files of the drawn file kinds, made at test time: PDF pages drawn with cairo, their
// encrypted and rotated copies made with qpdf, images and multi-page TIFFs written by FreeImage.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <cairo.h>

struct TPdfPage {
  double Width = 612, Height = 792;  // points
  std::function<void(cairo_t*)> Draw;  // in points, origin top left; nothing drawn: blank page
};

// Writes a PDF with these pages.
void MakePdf(const std::string& path, const std::vector<TPdfPage>& pages);
// A copy encrypted with AES-256 and this user password.
void EncryptPdf(const std::string& in, const std::string& out, const std::string& password);
// A copy whose pages carry /Rotate 90.
void RotatePdf(const std::string& in, const std::string& out);

// A solid rectangle in points with an RGBA colour (components 0..1).
std::function<void(cairo_t*)> FillRect(double x, double y, double w, double h, double r, double g, double b,
                                       double a = 1);
// Both in turn.
std::function<void(cairo_t*)> Both(std::function<void(cairo_t*)> first, std::function<void(cairo_t*)> second);

struct TImagePage {
  int Width = 0, Height = 0;
  double Dpi = 300;
  uint32_t Color = 0xFFFFFF;   // 0xRRGGBB, the whole image
  uint32_t Corner = 0xFF0000;  // the top-left quarter (a quarter of each side)
};
// A 24-bit image file in the format its name's extension names (png, jpg, bmp, tif, ...).
void MakeImage(const std::string& path, const TImagePage& page);
// A multi-page TIFF, one page for each description.
void MakeMultiPageTiff(const std::string& path, const std::vector<TImagePage>& pages);
