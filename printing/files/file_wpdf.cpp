#include "printing/files/file_wpdf.h"

#include "printing/files/drawn_document.h"
#include "printing/files/page_geometry.h"
#include "printing/printer_canvas.h"

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWPDF>(FilePath(), printer, *this);
}

TFileWPDF::TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info)
    : TFileBase(std::move(path), printer, info), PdfInfo(info) {
  FDocument = std::make_unique<TPdfDocument>(ReadFileBytes(Path), info.GetPassword());
  FDrawFlags = kPdfRenderPrinting | (info.Grayscale ? kPdfRenderGrayscale : 0) |
               (info.Annotations ? kPdfRenderAnnotations : 0);
  FPageRotation = info.Rotation & 3;
}

TFileWPDF::~TFileWPDF() = default;

int32_t TFileWPDF::GetPageCount() { return FDocument ? FDocument->PageCount() : 0; }

double TFileWPDF::PageWidthToPrinter(const TPageSizePt& page) { return page.Width * Printer.XDPI() / 72; }

double TFileWPDF::PageHeightToPrinter(const TPageSizePt& page) { return page.Height * Printer.YDPI() / 72; }

TPdfPageBitmap TFileWPDF::RenderPageToBitmap(int index, double dpi, int rotation, int flags) {
  TPageSizePt size = FDocument->PageSize(index);
  // The page fills the bitmap; a turned page gets a bitmap with exchanged sides, so it is not
  // squeezed and stretched back.
  TBitmapSize pixels = IsTurned(rotation) ? BoundedRenderSize(size.Height, size.Width, dpi)
                                          : BoundedRenderSize(size.Width, size.Height, dpi);
  return FDocument->Render(index, pixels.Width, pixels.Height, rotation, flags);
}

int32_t TFileWPDF::PrintPages(const TPageList& pages) {
  const std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  return DrawInDocument(Printer, pages.empty(), TEmptyDocument::Abort, [&] {
    for (size_t i = 0; i < pages.size(); ++i) {
      int index = PageNumberFromText(pages[i]) - 1;
      TPageSizePt size = FDocument->PageSize(index);
      int rotation = FPageRotation;
      if (PdfInfo.AutoRotate && PdfInfo.Rotation == 0) rotation = size.Width > size.Height ? 3 : 0;
      // A turned page exchanges its sides on paper; each side then takes the resolution of the
      // direction it lies in (XDPI across, YDPI down), which matters when the two differ.
      const TPageSizePt drawn = IsTurned(rotation) ? TPageSizePt{size.Height, size.Width} : size;
      double a = PageWidthToPrinter(drawn), b = PageHeightToPrinter(drawn);
      TRect32 target = PlaceOnSheet(SheetOf(Printer, paper), a, b, PdfInfo.Sizing, PdfInfo.AutoCenter);
      {
        TPdfPageBitmap bitmap = RenderPageToBitmap(index, kRenderDpi, rotation, FDrawFlags);
        Printer.Canvas().StretchDraw(target, bitmap.View());
      }  // the bitmap goes before the next page is rendered
      if (i + 1 < pages.size()) Printer.NewPage();
    }
  });
}
