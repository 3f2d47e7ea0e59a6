#pragma once
// A printer whose canvas records what the file kinds draw: bitmaps with their target rectangles
// and a few sample pixels, texts with their positions and font, and the document calls. Paper
// bounds and resolutions are set by the test. Page behaviour as the CUPS printer's canvas: a
// page is open from BeginDoc, BeginPage keeps an open page, EndPage emits only an open page.
#include <ostream>
#include <string>
#include <vector>

#include "printing/paper_size.h"
#include "printing/printer.h"
#include "printing/printer_canvas.h"

// How a failed rectangle comparison shows its values.
inline void PrintTo(const TRect32& rect, std::ostream* out) {
  *out << rect.Left << "," << rect.Top << "," << rect.Right << "," << rect.Bottom;
}

class TRecordingCanvas : public TPrinterCanvas {
 public:
  struct TDrawn {
    TRect32 Rect;
    int Width, Height;
    // Whether the corner regions (top left, top right, bottom left, bottom right) are red.
    std::vector<bool> RedCorners;
    bool Grey;  // every sampled pixel has equal components
    int Page;   // emitted pages before it
  };
  struct TText {
    int X, Y;
    std::string Text;
    uint32_t Color;
    int Page;
  };
  std::vector<TDrawn> Drawn;
  std::vector<TText> Texts;
  std::vector<std::string> Calls;
  int Emitted = 0;

  using TPrinterCanvas::TPrinterCanvas;
  void BeginDoc() override {
    Calls.push_back("BeginDoc");
    FOpen = true;
  }
  void NewPage() override {
    Calls.push_back("NewPage");
    EmitOpenPage();
    FOpen = true;
  }
  void BeginPage() override { FOpen = true; }
  void EndPage() override { EmitOpenPage(); }
  void EndDoc() override {
    EmitOpenPage();
    Calls.push_back(Printer()->Aborted() ? "Abort" : "EndDoc");
  }

 protected:
  void DoTextOut(int x, int y, const std::string& text) override {
    Texts.push_back({x, y, text, Font().Color, Emitted});
  }
  // Ten pixels a character at 96 dpi.
  TTextSize DoTextExtent(const std::string& text) override {
    int chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return {chars * 10 * XDPI() / 96, 12 * YDPI() / 96};
  }
  void DoStretchDraw(const TRect32& rect, const TCanvasBitmap& b) override {
    TDrawn d{rect, b.Width, b.Height, {}, true, Emitted};
    for (auto [fx, fy] : {std::pair{0.05, 0.05}, {0.95, 0.05}, {0.05, 0.95}, {0.95, 0.95}}) {
      int x = static_cast<int>(fx * b.Width), y = static_cast<int>(fy * b.Height);
      int row = b.BottomUp ? b.Height - 1 - y : y;
      const uint8_t* p = b.Bits + ptrdiff_t(row) * b.Stride + x * (b.Format == TPixelFormat::pfBGR24 ? 3 : 4);
      d.RedCorners.push_back(p[2] > 200 && p[1] < 60 && p[0] < 60);
      d.Grey = d.Grey && p[0] == p[1] && p[1] == p[2];
    }
    Drawn.push_back(d);
  }

 private:
  void EmitOpenPage() {
    if (FOpen) ++Emitted;
    FOpen = false;
  }
  bool FOpen = false;
};

class TRecordingPrinter : public TPrinter {
 public:
  TRecordingPrinter(int xdpi, int ydpi, TRect32 printable, TRect32 physical) : X(xdpi), Y(ydpi) {
    Bounds.Printable = printable;
    Bounds.Physical = physical;
  }
  ~TRecordingPrinter() override { Destroy(); }

  int X, Y;
  TPaperBounds Bounds;
  TPageOrientation Orient = orPortrait;
  int Submitted = 0;

  TRecordingCanvas& Recorded() { return static_cast<TRecordingCanvas&>(Canvas()); }

  void DoListPapers(std::vector<std::string>& list) override { list = {"Sheet"}; }
  std::string DoGetPaperName() override { return "Sheet"; }
  std::string DoGetDefaultPaperName() override { return "Sheet"; }
  int DoGetPaperBounds(const std::string&, TPaperBounds& bounds) override {
    bounds = Bounds;
    return 1;
  }

 protected:
  void DoNewPage() override {}
  bool HasOwnNewPage() const override { return true; }
  int32_t DoEndDoc(bool aborted) override { return aborted ? 0 : 100 + ++Submitted; }
  void DoListPrinters(std::vector<std::string>& list) override { list = {"recording"}; }
  int DoSelectPrinter(const std::string& name) override { return name == "recording" ? 0 : -1; }
  int DoGetXDPI() override { return X; }
  int DoGetYDPI() override { return Y; }
  TPageOrientation DoGetOrientation() override { return Orient; }
  void DoSetOrientation(TPageOrientation value) override { Orient = value; }
  std::unique_ptr<TPrinterCanvas> DoCreateCanvas() override { return std::make_unique<TRecordingCanvas>(this); }
};
