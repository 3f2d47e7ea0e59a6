#pragma once
// TFileWPDF: a PDF job file. The file is read into memory once and opened with the
// description's password; each listed page is rendered at 600 dots per inch (less for pages so
// large that the bitmap would pass its limits), turned as asked, and stretched onto the
// printer canvas at actual size or fitted to the sheet. Main thread only.
#include <memory>

#include "printing/files/file_base.h"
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

  TJobFilePDFInfo& PdfInfo;

 private:
  std::unique_ptr<TPdfDocument> FDocument;
  int FDrawFlags = kPdfRenderPrinting;
  uint8_t FPageRotation = 0;
};
