#pragma once
// TFileWPDF: a PDF job file. The file is read into memory once and opened with the
// description's password; each listed page is rendered at 600 dots per inch (less for pages so
// large that the bitmap would pass its limits), turned as asked, and stretched onto the
// printer canvas at actual size or fitted to the sheet. The document renders in a process of
// its own (TPdfDocument), under its time and memory limits, the next page while the canvas
// takes the current one. One thread (the one that made the file: it must outlive the file);
// Cancel from any thread. While its pages print on the print thread, the print turn's Stop
// cancels it, and the printing ends with kErrorPrintingInterrupted.
#include <memory>

#include "printing/files/file_base.h"
#include "printing/files/page_geometry.h"
#include "printing/files/pdf_document.h"

class TFileWPDF : public TFileBase {
 public:
  static constexpr int kRenderDpi = 600;

  // Raises the renderer's error text when the document does not open.
  TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info);
  ~TFileWPDF() override;

  int32_t PrintPages(const TPageList& pages) override;
  int32_t GetPageCount() override;

  // Page sizes in device pixels of the printer, not rounded.
  double PageWidthToPrinter(const TPageSizePt& page);
  double PageHeightToPrinter(const TPageSizePt& page);
  // The page (from 0) rendered at dpi, turned by rotation (0..3).
  TPdfPageBitmap RenderPageToBitmap(int index, double dpi, int rotation, int flags);
  int DrawFlags() const { return FDrawFlags; }
  // Any thread: stops the renderer; the printing under way ends with kPdfCancelled
  // (kErrorPrintingInterrupted when Stop of the print turn called it).
  void Cancel() { FDocument->Cancel(); }
  TPdfDocument& Document() { return *FDocument; }

  TJobFilePDFInfo& PdfInfo;

 private:
  // The bitmap of the page at dpi, turned by rotation.
  TBitmapSize RenderSize(int index, double dpi, int rotation);

  std::unique_ptr<TPdfDocument> FDocument;
  int FDrawFlags = kPdfRenderPrinting;
  uint8_t FPageRotation = 0;
};
