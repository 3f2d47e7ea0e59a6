/*
 * Converts page and paper measures to device pixels and places pages on the printer sheet.
 * RoundHalfEven is the single path from double to device integer, so every measure is
 * range-checked; PlaceOnSheet works from a TSheet read once by SheetOf, and BoundedRenderSize
 * picks a render resolution that keeps the bitmap within its limits.
 */
#include "printing/files/page_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "printing/files/pdf_document.h"
#include "printing/custom_paper_size.h"
#include "printing/paper_size.h"

int32_t RoundHalfEven(double value) {
  // nearbyint rounds half to even in the default rounding mode.
  double r = std::nearbyint(value);
  // Checked after rounding: 2147483647.4 rounds to 2147483647 and passes, 2147483648.0 raises.
  if (!std::isfinite(r) || r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max())
    throw EPrinter("Page measure out of range");
  return static_cast<int32_t>(r);
}

std::optional<TPaperInches> PaperInches(const TCustomPaperSize* paper) {
  if (!paper || paper->Width == 0 || paper->Height == 0) return std::nullopt;
  // Units 0 divides by 25.4 (millimetres), 1 by 2.54 (centimetres), any other value is taken as
  // inches: 210 x 297 in units 0 gives about 8.27 x 11.69.
  long double factor = paper->Units == 0 ? 1 / 25.4L : paper->Units == 1 ? 1 / 2.54L : 1;
  return TPaperInches{double(paper->Width * factor), double(paper->Height * factor)};
}

TSheet SheetOf(TPrinter& printer, const std::optional<TPaperInches>& customPaper) {
  TSheet sheet;
  sheet.Printable = printer.PaperSize().PaperBounds().Printable;
  sheet.XDPI = printer.XDPI();
  sheet.YDPI = printer.YDPI();
  sheet.PageWidth = printer.PageWidth();
  sheet.CustomPaper = customPaper;
  return sheet;
}

namespace {

TRect32 Rect(int64_t x, int64_t y, int64_t w, int64_t h) {
  // Takes position and size and returns the corners; x + w is summed in 64 bits before rounding.
  return {RoundHalfEven(double(x)), RoundHalfEven(double(y)), RoundHalfEven(double(x + w)),
          RoundHalfEven(double(y + h))};
}

}  // namespace

TRect32 PlaceOnSheet(const TSheet& sheet, double a, double b, int32_t sizing, bool autoCenter) {
  const int64_t L = sheet.Printable.Left, T = sheet.Printable.Top;
  double W, H;
  if (sheet.CustomPaper) {
    W = sheet.XDPI * sheet.CustomPaper->Width;
    H = sheet.YDPI * sheet.CustomPaper->Height;
  } else {
    // Without custom paper, the sheet's full width is the printable right edge plus the left
    // offset L.
    W = double(L) + sheet.Printable.Right;
    H = double(T) + sheet.Printable.Bottom;
  }
  int64_t x, y, dw, dh;
  if (sizing == szFit) {
    double AW = W - L, AH = H - T;
    if (!(a > 0) || !(b > 0)) return Rect(-L, -T, 0, 0);  // nothing to scale
    double s = AW / a;
    // The smaller scale keeps the aspect: a 1000 x 500 page in a 2000 x 2000 area gets s = 2,
    // drawn 2000 x 1000 with y = 500 before T is taken off.
    if (AH / b < s) s = AH / b;
    dw = RoundHalfEven(a * s);
    dh = RoundHalfEven(b * s);
    y = RoundHalfEven((AH - dh) * 0.5);
    x = sheet.CustomPaper ? RoundHalfEven((sheet.PageWidth - dw) * 0.5) : RoundHalfEven((AW - dw) * 0.5);
    // Subtracting L and T moves from sheet coordinates to canvas ones, whose origin is the
    // printable corner.
    x -= L;
    y -= T;
  } else {
    dw = RoundHalfEven(a);
    dh = RoundHalfEven(b);
    x = sheet.CustomPaper ? RoundHalfEven((sheet.PageWidth - W) * 0.5) : 0;
    y = 0;
    x -= L;
    y -= T;
    // Without centring, an actual-size page starts at the sheet's top-left corner, or at the left
    // edge of the centred custom paper.
    if (autoCenter) {
      x += RoundHalfEven((W - dw) * 0.5);
      y += RoundHalfEven((H - dh) * 0.5);
    }
  }
  return Rect(x, y, dw, dh);
}

TBitmapSize BoundedRenderSize(double widthPt, double heightPt, double dpi) {
  if (!std::isfinite(widthPt) || !std::isfinite(heightPt) || !(widthPt > 0) || !(heightPt > 0))
    throw EPrinter(PdfErrorText(kPdfErrorPage));
  double longest = std::max(widthPt, heightPt);
  // Side limit, then area limit (both in pixels at the chosen resolution).
  dpi = std::min(dpi, kMaxBitmapSide * 72.0 / longest);
  double area = widthPt * heightPt / (72.0 * 72.0);  // square inches
  dpi = std::min(dpi, std::sqrt(double(kMaxBitmapPixels) / area));
  TBitmapSize size;
  size.Dpi = dpi;
  // A4 (595 x 842 points) at 600 dpi gives 4958 x 7017 pixels, about 34.8 million, within both
  // limits, so dpi stays 600.
  size.Width = std::clamp<int>(static_cast<int>(std::floor(widthPt / 72.0 * dpi + 0.5)), 1, kMaxBitmapSide);
  size.Height = std::clamp<int>(static_cast<int>(std::floor(heightPt / 72.0 * dpi + 0.5)), 1, kMaxBitmapSide);
  // Rounding up may pass the area by a row or a column: take them back.
  while (int64_t(size.Width) * size.Height > kMaxBitmapPixels) {
    if (size.Width >= size.Height) --size.Width; else --size.Height;
  }
  return size;
}
