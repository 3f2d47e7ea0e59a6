#pragma once
// Geometry of the drawn file kinds (PDF, TIFF, image, text): device-pixel rounding, where a page
// lands on the sheet, and how large a rendered page bitmap may be. Pure functions.
//
// Rounding is half to even; every conversion of a double to a device measure is range-checked,
// so a page with absurd sizes gives an error instead of a wrapped integer.
#include <cstdint>
#include <optional>

#include "printing/printer.h"

// Round half to even into a 32-bit integer; NaN, infinities and values outside the range raise
// EPrinter.
int32_t RoundHalfEven(double value);

// A custom paper in inches.
struct TPaperInches {
  double Width = 0, Height = 0;
};

class TCustomPaperSize;
// The custom paper of a file, in inches; none when the file has none (or one of size 0).
std::optional<TPaperInches> PaperInches(const TCustomPaperSize* paper);

// What the layout needs of the printer, read once per page.
struct TSheet {
  TRect32 Printable;  // L, T, R, B in device pixels of the sheet
  int XDPI = 1, YDPI = 1;
  int PageWidth = 0;  // the printer's printable width
  std::optional<TPaperInches> CustomPaper;
};

// Reads the sheet of the printer's current paper (and orientation).
TSheet SheetOf(TPrinter& printer, const std::optional<TPaperInches>& customPaper);

// Sizing of the PDF and TIFF kinds.
enum TSizing : int32_t { szActualSize = 0, szFit = 1 };

// The canvas rectangle for a page whose drawn size is a x b device pixels (sides already
// exchanged for a turned page). Canvas coordinates: origin at the printable area's corner.
TRect32 PlaceOnSheet(const TSheet& sheet, double a, double b, int32_t sizing, bool autoCenter);

// Limits of a rendered page bitmap: cairo's largest image side and about 150 megapixels.
constexpr int kMaxBitmapSide = 32767;
constexpr int64_t kMaxBitmapPixels = 150'000'000;

struct TBitmapSize {
  int Width = 0, Height = 0;
  double Dpi = 0;  // the resolution actually used
};

// The bitmap for a page of widthPt x heightPt points at dpi, lowered in resolution when it would
// pass the limits. Pages without a positive finite size raise "Page does not exist or data error".
TBitmapSize BoundedRenderSize(double widthPt, double heightPt, double dpi);
