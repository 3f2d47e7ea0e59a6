#pragma once
// TPdfDocument: the PDF renderer's layer, over QtPdf (a PDFium build). A document is opened from
// bytes held in memory for its whole life, with an optional password; pages are measured in
// points and rendered one at a time into a BGR24 bitmap for the printer canvas.
//
// Errors carry the renderer's texts ("Password required or invalid password", ...). QtPdf serialises
// its calls into PDFium with a lock of its own; one document is used by one thread (main).
#include <cstdint>
#include <memory>
#include <string>

#include "printing/printer_canvas.h"

// Error codes of the renderer and their texts.
enum TPdfError : int {
  kPdfErrorNone = 0,
  kPdfErrorUnknown = 1,
  kPdfErrorFile = 2,
  kPdfErrorFormat = 3,
  kPdfErrorPassword = 4,
  kPdfErrorSecurity = 5,
  kPdfErrorPage = 6,
};
std::string PdfErrorText(int code);

// Render flags, with the values the renderer's own interface gives them.
constexpr int kPdfRenderAnnotations = 0x01;
constexpr int kPdfRenderGrayscale = 0x08;
// Print mode. QtPdf has no switch for it: its renderer always draws in display mode (the
// difference is in annotations flagged print-only or no-view).
constexpr int kPdfRenderPrinting = 0x800;

// Rotation codes: 0 none, 1 90 degrees clockwise, 2 180 degrees, 3 90 degrees counter-clockwise.
inline bool IsTurned(int rotation) { return rotation == 1 || rotation == 3; }

struct TPageSizePt {
  double Width = 0, Height = 0;
};

// A rendered page: 3 bytes a pixel (blue, green, red), top row first; owns its pixels.
class TPdfPageBitmap {
 public:
  TPdfPageBitmap();
  ~TPdfPageBitmap();
  TPdfPageBitmap(TPdfPageBitmap&&) noexcept;
  TPdfPageBitmap& operator=(TPdfPageBitmap&&) noexcept;
  const TCanvasBitmap& View() const { return FView; }

 private:
  friend class TPdfDocument;
  struct TImpl;
  std::unique_ptr<TImpl> F;
  TCanvasBitmap FView;
};

// The pixel step from the renderer's straight-alpha BGRA (transparent where nothing was drawn)
// to BGR24 on white, in place: rows of width x 4 bytes become rows of width x 3 bytes.
//  - all four bytes 0: white;
//  - alpha strictly between 0 and 255: c := Round((1 - A/255) x 255 + c x A/255), single
//    precision, half to even;
//  - otherwise the colour bytes as they are.
void BgraToBgr24OnWhite(uint8_t* pixels, int64_t count);

class TPdfDocument {
 public:
  // Takes the file's bytes; raises the renderer's error text when the document does not open.
  TPdfDocument(std::string data, const std::string& password);
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  int PageCount() const;
  // Page index from 0; a page that does not exist or has no size raises
  // "Page does not exist or data error".
  TPageSizePt PageSize(int index) const;
  // Renders the page, turned by rotation, so that it fills width x height pixels.
  TPdfPageBitmap Render(int index, int width, int height, int rotation, int flags) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};
