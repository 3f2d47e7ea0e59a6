#pragma once
// FreeImage for the image and TIFF kinds: format detection limited to the common formats
// (JPEG, PNG, BMP, GIF, TIFF), loading with a size check before any pixel is decoded, the
// resolution of an image, and the conversion into a bitmap the printer canvas draws (greyscale
// and rotation when asked). Main thread only.
#include <string>

#include "printing/files/freeimage_deleters.h"
#include "printing/files/page_geometry.h"
#include "printing/printer_canvas.h"

// The format of the file from its contents, else from its name; FIF_UNKNOWN when it is none of
// the common formats or FreeImage cannot read it.
FREE_IMAGE_FORMAT CommonImageFormat(const std::string& path);

// Loads a single image; raises an error with a clear text when the file is missing, not a common
// format, larger than the bitmap limit or cannot be decoded.
TFreeImagePtr LoadImageFile(const std::string& path);

struct TImageHeader {
  unsigned Width = 0, Height = 0;
  unsigned Bpp = 0;  // bits a pixel as decoded
};

// The bytes that decoding and converting an image for the canvas may hold, at most: those of a
// 24-bit image at the bitmap limit.
constexpr int64_t kMaxImageBytes = 9 * kMaxBitmapPixels;

// The size and depth of an image from its header, before any pixel is decoded: FreeImage's
// header load where its reader honours it, a reader of our own for GIF. Raises when the file
// has no readable header.
TImageHeader ReadImageHeader(FREE_IMAGE_FORMAT fif, const std::string& path);
TImageHeader HeaderOf(FIBITMAP* image);

// Raises "Image is too large to print" when decoding and converting an image of that size and
// depth would pass kMaxImageBytes (or the bitmap's pixel limit).
void CheckImageSize(const TImageHeader& header);

// Dots per inch of an image; a resolution of 0 counts as 72.
double DotsPerInchX(FIBITMAP* image);
double DotsPerInchY(FIBITMAP* image);

// An image converted for the canvas: 24-bit, transparent parts on white. Owns its pixels.
class TCanvasImage {
 public:
  // angle: 0, 90, 180 or 270 degrees counter-clockwise.
  TCanvasImage(FIBITMAP* image, bool grayscale, int angle);
  const TCanvasBitmap& View() const { return FView; }

 private:
  TFreeImagePtr FBitmap;
  TCanvasBitmap FView;
};
