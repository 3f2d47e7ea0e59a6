#include "printing/files/file_wpdf.h"

#include <exception>

#include "printing/files/drawn_document.h"
#include "printing/files/page_geometry.h"
#include "printing/jobs/print_turn.h"
#include "printing/printer_canvas.h"

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWPDF>(FilePath(), printer, *this);
}

TFileWPDF::TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info)
    : TFileBase(std::move(path), printer, info), PdfInfo(info) {
  FDocument = std::make_unique<TPdfDocument>(TPdfFile{Path}, info.GetPassword(), info.FileName);
  FDrawFlags = kPdfRenderPrinting | (info.Grayscale ? kPdfRenderGrayscale : 0) |
               (info.Annotations ? kPdfRenderAnnotations : 0);
  FPageRotation = info.Rotation & 3;
}

TFileWPDF::~TFileWPDF() = default;

int32_t TFileWPDF::GetPageCount() { return FDocument ? FDocument->PageCount() : 0; }

double TFileWPDF::PageWidthToPrinter(const TPageSizePt& page) { return page.Width * Printer.XDPI() / 72; }

double TFileWPDF::PageHeightToPrinter(const TPageSizePt& page) { return page.Height * Printer.YDPI() / 72; }

TBitmapSize TFileWPDF::RenderSize(int index, double dpi, int rotation) {
  TPageSizePt size = FDocument->PageSize(index);
  // The page fills the bitmap; a turned page gets a bitmap with exchanged sides, so it is not
  // squeezed and stretched back.
  return IsTurned(rotation) ? BoundedRenderSize(size.Height, size.Width, dpi)
                            : BoundedRenderSize(size.Width, size.Height, dpi);
}

TPdfPageBitmap TFileWPDF::RenderPageToBitmap(int index, double dpi, int rotation, int flags) {
  TBitmapSize pixels = RenderSize(index, dpi, rotation);
  return FDocument->Render(index, pixels.Width, pixels.Height, rotation, flags);
}

namespace {

// What one listed page needs: its page, rotation and place on the canvas.
struct TPagePlan {
  int Index = 0;
  int Rotation = 0;
  TRect32 Target;
};

}  // namespace

int32_t TFileWPDF::PrintPages(const TPageList& pages) {
  const std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  auto plan = [&](const std::string& entry) {
    TPagePlan p;
    p.Index = PageNumberFromText(entry) - 1;
    TPageSizePt size = FDocument->PageSize(p.Index);
    p.Rotation = FPageRotation;
    if (PdfInfo.AutoRotate && PdfInfo.Rotation == 0) p.Rotation = size.Width > size.Height ? 3 : 0;
    // A turned page exchanges its sides on paper; each side then takes the resolution of the
    // direction it lies in (XDPI across, YDPI down), which matters when the two differ.
    const TPageSizePt drawn = IsTurned(p.Rotation) ? TPageSizePt{size.Height, size.Width} : size;
    p.Target = PlaceOnSheet(SheetOf(Printer, paper), PageWidthToPrinter(drawn), PageHeightToPrinter(drawn),
                            PdfInfo.Sizing, PdfInfo.AutoCenter);
    return p;
  };
  auto startRender = [this](const TPagePlan& p) {
    TBitmapSize pixels = RenderSize(p.Index, kRenderDpi, p.Rotation);
    FDocument->StartRender(p.Index, pixels.Width, pixels.Height, p.Rotation, FDrawFlags);
  };
  // A page may render for as long as its time limit: an agent that stops does not wait for it,
  // it stops the renderer, and the job is told why it ended.
  TPrintTurn::TStopHook stop([this] { Cancel(); });
  try {
    return DrawInDocument(Printer, pages.empty(), TEmptyDocument::Abort, [&] {
      if (pages.empty()) return;
      // The renderer keeps its page memory while pages follow each other; it is given back when
      // these pages are done, on every way out.
      struct TTrim {
        TPdfDocument& Document;
        ~TTrim() { Document.Trim(); }
      } trim{*FDocument};
      // The next page renders in the renderer's process while the canvas takes the current one,
      // so at most two page bitmaps live at a time.
      TPagePlan current = plan(pages[0]);
      startRender(current);
      for (size_t i = 0; i < pages.size(); ++i) {
        TPdfPageBitmap bitmap = FDocument->FinishRender();
        TPagePlan drawing = current;
        // A bad next entry still lets this page be drawn first.
        std::exception_ptr nextError;
        if (i + 1 < pages.size()) {
          try {
            current = plan(pages[i + 1]);
            startRender(current);
          } catch (...) {
            nextError = std::current_exception();
          }
        }
        Printer.Canvas().StretchDraw(drawing.Target, bitmap.View());
        bitmap = TPdfPageBitmap();  // freed before the page after next is rendered
        if (i + 1 < pages.size()) Printer.NewPage();
        if (nextError) std::rethrow_exception(nextError);
      }
    });
  } catch (...) {
    // The renderer's own "cancelled" is not the reason the job is given.
    if (stop.Called()) throw EPrinter(kErrorPrintingInterrupted);
    throw;
  }
}
