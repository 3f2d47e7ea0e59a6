/*
 * Carries the canvas's numeric rules: font point sizes become pixel heights, and resolution and
 * page size come from the bound printer or from fallbacks when none is bound. Each drawing call is
 * checked against printing, and UTF-8 is repaired through GLib.
 */
#include "printing/printer_canvas.h"

#include <glib.h>

#include <cmath>

#include "printing/paper_size.h"

// Points are 1/72 inch: 10 points at 96 pixels per inch gives 13.33, rounded to 13. SetHeight(13)
// gives back 9.75, rounded to 10.
int TCanvasFont::Height() const { return static_cast<int>(std::lround(FSize * static_cast<double>(FPixelsPerInch) / 72)); }

void TCanvasFont::SetHeight(int pixels) {
  FSize = static_cast<int>(std::lround(pixels * 72.0 / FPixelsPerInch));
}

int TPrinterCanvas::XDPI() const {
  if (FPrinter) return FPrinter->XDPI();
  return FXDPI > 0 ? FXDPI : 300;
}

int TPrinterCanvas::YDPI() const {
  if (FPrinter) return FPrinter->YDPI();
  return FYDPI > 0 ? FYDPI : 300;
}

TPageOrientation TPrinterCanvas::Orientation() const { return FPrinter ? FPrinter->Orientation() : orPortrait; }

int TPrinterCanvas::PageWidth() const {
  if (FPrinter) return FPrinter->PaperSize().Width();
  // Unbound, the sheet is 595/72 inches wide and 842/72 tall; at the 300 DPI fallback that is 2479
  // by 3508 pixels.
  return static_cast<int>(std::nearbyint(XDPI() * 595.0 / 72));
}

int TPrinterCanvas::PageHeight() const {
  if (FPrinter) return FPrinter->PaperSize().Height();
  return static_cast<int>(std::nearbyint(YDPI() * 842.0 / 72));
}

void TPrinterCanvas::Changing() {
  if (FPrinter) FPrinter->RequirePrinting(true);
}

void TPrinterCanvas::TextOut(int x, int y, const std::string& text) {
  Changing();
  DoTextOut(x, y, text);
}

void TPrinterCanvas::StretchDraw(const TRect32& rect, const TCanvasBitmap& bitmap) {
  Changing();
  DoStretchDraw(rect, bitmap);
}

std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result = valid;
  g_free(valid);
  return result;
}
