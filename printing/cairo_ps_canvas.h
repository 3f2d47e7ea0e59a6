#pragma once
// TCairoPsCanvas: the rendering canvas of the CUPS printer. It writes all pages of a document
// as one PostScript (level 3) file into OutputFileName, through cairo's PostScript surface, with
// pango for text. Coordinates are device pixels of the printer (XDPI and YDPI may differ),
// origin at the printable area's top-left; pages are laid landscape for the two landscape
// orientations. The output is opened at the first drawing (or the first page emitted).
//
// Bitmaps do not go through cairo's own image path: they are written as PostScript image
// operators of this canvas (lossless, compressed on several threads), kept in an anonymous file
// beside the output until cairo finishes the document, and put in place of a marker there.
// EndDoc fails when an image that shows on a page was not put in place (cairo would print its
// one-pixel stand-in), so such a document is never submitted.
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "printing/printer_canvas.h"

class TCairoPsCanvas : public TFilePrinterCanvas {
 public:
  explicit TCairoPsCanvas(TPrinter* printer);
  ~TCairoPsCanvas() override;

  void BeginDoc() override;
  void NewPage() override;
  void BeginPage() override;
  void EndPage() override;
  void EndDoc() override;
  void ResetDoc() override;

  // Deflate level of the bitmaps: 0 adaptive (the default), 1 fastest .. 9 smallest.
  void SetImageCompressionLevel(int level);

  // Tests only: rewrites each line of cairo's output before the markers are looked for, to
  // stand in for a cairo that embeds the stand-ins differently.
  void SetOutputLineFilterForTesting(std::function<void(std::string&)> filter);

 protected:
  void DoTextOut(int x, int y, const std::string& text) override;
  TTextSize DoTextExtent(const std::string& text) override;
  void DoStretchDraw(const TRect32& rect, const TCanvasBitmap& bitmap) override;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};
