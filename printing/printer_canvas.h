#pragma once
// TPrinterCanvas: the drawing surface of a printer document, bound to a printer (or, for
// measuring, to none). It takes resolution, orientation and page size from the printer and
// refuses drawing outside a document. Coordinates are device pixels with the origin at the
// printable area's top-left corner. TFilePrinterCanvas adds the output file a rendering canvas
// writes. Owned by its TPrinter; main thread only.
#include <cstdint>
#include <string>

#include "printing/printer.h"

// Font sizes are points; the pixel height follows PixelsPerInch.
class TCanvasFont {
 public:
  std::string Name = "Sans";
  bool Bold = false, Italic = false, Underline = false, StrikeThrough = false;
  uint32_t Color = 0;  // 0xRRGGBB

  int Size() const { return FSize; }
  void SetSize(int points) { FSize = points; }
  int PixelsPerInch() const { return FPixelsPerInch; }
  // Keeps the point size; the pixel height changes.
  void SetPixelsPerInch(int ppi) { FPixelsPerInch = ppi > 0 ? ppi : 72; }
  int Height() const;
  void SetHeight(int pixels);

 private:
  int FSize = 10;
  int FPixelsPerInch = 96;
};

struct TTextSize {
  int cx = 0, cy = 0;
};

enum class TPixelFormat {
  pfBGR24,               // 3 bytes a pixel: blue, green, red
  pfBGRA32,              // 4 bytes: blue, green, red, alpha (straight)
  pfBGRA32Premultiplied  // 4 bytes, colours multiplied by alpha
};

// A view of pixels the caller owns. Rows are Stride bytes apart, the top row first unless
// BottomUp. Transparent pixels are drawn as if over white.
struct TCanvasBitmap {
  int Width = 0, Height = 0;
  TPixelFormat Format = TPixelFormat::pfBGR24;
  int Stride = 0;
  const uint8_t* Bits = nullptr;
  bool BottomUp = false;
};

class TPrinterCanvas {
 public:
  explicit TPrinterCanvas(TPrinter* printer) : FPrinter(printer) {}
  virtual ~TPrinterCanvas() = default;
  TPrinterCanvas(const TPrinterCanvas&) = delete;
  TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

  TPrinter* Printer() const { return FPrinter; }
  int XDPI() const;
  int YDPI() const;
  void SetXDPI(int value) { FXDPI = value; }
  void SetYDPI(int value) { FYDPI = value; }
  TPageOrientation Orientation() const;
  // The whole sheet as laid, in device pixels.
  int PageWidth() const;
  int PageHeight() const;

  TCanvasFont& Font() { return FFont; }
  // Resets the drawing tools (the font) for a new document.
  virtual void Refresh() { FFont = TCanvasFont(); }

  // Document hooks, called by TPrinter.
  virtual void BeginDoc() {}
  virtual void NewPage() { BeginPage(); }
  virtual void BeginPage() {}
  virtual void EndPage() {}
  virtual void EndDoc() {}
  // Drops the open page and the output without writing (a failed document).
  virtual void ResetDoc() {}

  // Text with its top-left corner at (x, y).
  void TextOut(int x, int y, const std::string& text);
  TTextSize TextExtent(const std::string& text) { return DoTextExtent(text); }
  int TextWidth(const std::string& text) { return TextExtent(text).cx; }
  int TextHeight(const std::string& text) { return TextExtent(text).cy; }
  // The bitmap stretched into the rectangle (device pixels).
  void StretchDraw(const TRect32& rect, const TCanvasBitmap& bitmap);

 protected:
  // Runs before every change of the drawing: outside a document it raises.
  virtual void Changing();
  virtual void DoTextOut(int x, int y, const std::string& text) = 0;
  virtual TTextSize DoTextExtent(const std::string& text) = 0;
  virtual void DoStretchDraw(const TRect32& rect, const TCanvasBitmap& bitmap) = 0;

 private:
  TPrinter* FPrinter;
  int FXDPI = 0, FYDPI = 0;
  TCanvasFont FFont;
};

class TFilePrinterCanvas : public TPrinterCanvas {
 public:
  using TPrinterCanvas::TPrinterCanvas;
  const std::string& OutputFileName() const { return FOutputFileName; }
  // The file the document goes into; a descriptor >= 0 (borrowed, kept open by the caller) is
  // written instead of opening the name.
  void SetOutputFileName(const std::string& name, int fd = -1) {
    FOutputFileName = name;
    FOutputFd = name.empty() ? -1 : fd;
  }
  int OutputFd() const { return FOutputFd; }

 private:
  std::string FOutputFileName;
  int FOutputFd = -1;
};

// Text from a page may be any bytes: invalid UTF-8 comes back with replacement characters,
// valid text unchanged.
std::string ValidUtf8(const std::string& text);
