#pragma once
// TPdfRenderer: the document inside the renderer process, over QtPdf (a PDFium build). Opened
// from the file's bytes with an optional password; pages are measured in points and rendered
// one at a time into BGR24 on white. One thread (the renderer's only one).
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>

#include <cstdint>

class TPdfRenderer {
 public:
  // Takes the bytes; the result is 0 or the renderer's error code (kPdfError...).
  int Open(QByteArray data, const QByteArray& password);
  int PageCount() const { return FDocument.pageCount(); }
  // Points; 0 x 0 for a page that does not exist or has no size.
  void PageSize(int index, double& width, double& height) const;
  // Renders the page, turned by rotation (0..3), so that it fills width x height pixels, into
  // BGRA; 0 or the error code. A null image with a valid size means memory ran out.
  int Render(int index, int width, int height, int rotation, int flags, QImage& image) const;

 private:
  // Declared in this order so the document goes first, then the device, then the bytes.
  QByteArray FData;
  QBuffer FDevice;
  mutable QPdfDocument FDocument;
};
