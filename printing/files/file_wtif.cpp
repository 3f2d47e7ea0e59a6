/*
 * Prints the listed pages of a multi-page TIFF. The constructor opens the file twice, once with
 * pixels and once with headers only, so each page's size can be checked before its pixels are
 * decoded. PrintPages, inside DrawInDocument, turns each entry into a page index and checks that
 * page's size. It then locks the page with pixels and works out its size on paper from the page's
 * own resolution. It chooses a fixed or automatic rotation, places the page on the sheet and
 * stretches a converted bitmap onto the canvas.
 */
#include "printing/files/file_wtif.h"

#include "printing/files/drawn_document.h"
#include "printing/files/freeimage_image.h"
#include "printing/files/page_geometry.h"
#include "printing/printer_canvas.h"

std::unique_ptr<TFileBase> TJobFileTIFInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWTIF>(FilePath(), printer, *this);
}

int TifRotationAngle(int rotation) {
  // rotation & 3 keeps any code within the table: a code of 5 reads entry 1, 270 degrees.
  static constexpr int kAngles[] = {0, 270, 180, 90};
  return kAngles[rotation & 3];
}

bool IsLandscapePage(double wideInches, double tallInches, int xdpi, int ydpi) {
  // The sides in device pixels, rounded; with two resolutions pixels are not the same length
  // across and down, so the inches decide.
  if (xdpi == ydpi) return RoundHalfEven(wideInches * xdpi) > RoundHalfEven(tallInches * ydpi);
  return wideInches > tallInches;
}

TFileWTIF::TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& info)
    : TFileBase(std::move(path), printer, info), TifInfo(info) {
  FREE_IMAGE_FORMAT fif = CommonImageFormat(Path);
  if (fif != FIF_TIFF) throw EPrinter(kErrorLoadTif);
  // Both handles open the existing file read-only, without creating one and without keeping the
  // cache in memory; FHeaders' pages carry no pixels and serve CheckPageSize.
  FMultiBitmap.reset(FreeImage_OpenMultiBitmap(fif, Path.c_str(), FALSE, TRUE, FALSE, 0));
  FHeaders.reset(FreeImage_OpenMultiBitmap(fif, Path.c_str(), FALSE, TRUE, FALSE, FIF_LOAD_NOPIXELS));
  if (!FMultiBitmap || !FHeaders || FreeImage_GetPageCount(FMultiBitmap.get()) < 1) throw EPrinter(kErrorLoadTif);
}

int32_t TFileWTIF::GetPageCount() { return FreeImage_GetPageCount(FMultiBitmap.get()); }

void TFileWTIF::CheckPageSize(int index) {
  TFreeImagePageLock header(FHeaders.get(), index);
  if (!header.get()) throw EPrinter("Could not read page " + std::to_string(index + 1) + " of the TIF file.");
  CheckImageSize(HeaderOf(header.get()));
}

int32_t TFileWTIF::PrintPages(const TPageList& pages) {
  const std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  return DrawInDocument(Printer, pages.empty(), TEmptyDocument::Abort, [&] {
    for (size_t i = 0; i < pages.size(); ++i) {
      int index = PageNumberFromText(pages[i]) - 1;
      // Entries count from 1, so an entry naming page 0 gives index -1 and is refused here, like
      // any page past the count.
      if (index < 0 || index >= GetPageCount()) throw EPrinter("The TIF file has no page " + pages[i] + ".");
      // The size is checked on the pixel-less copy, so a page that is too large is refused before
      // the page with pixels is locked.
      CheckPageSize(index);
      TFreeImagePageLock page(FMultiBitmap.get(), index);
      if (!page.get() || !FreeImage_HasPixels(page.get()))
        throw EPrinter("Could not read page " + pages[i] + " of the TIF file.");
      // Sizes on paper, in inches; a turned page exchanges them, and each side then takes the
      // resolution of the direction it lies in (XDPI across, YDPI down).
      const double wide = FreeImage_GetWidth(page.get()) / DotsPerInchX(page.get());
      const double tall = FreeImage_GetHeight(page.get()) / DotsPerInchY(page.get());
      int angle = TifRotationAngle(TifInfo.Rotation);
      // Codes 1 and 3 are the quarter turns (270 and 90 degrees), which exchange the page's sides.
      bool turned = TifInfo.Rotation == 1 || TifInfo.Rotation == 3;
      // Automatic rotation applies only when no rotation was asked for; a landscape page is then
      // turned by 90 degrees.
      if (TifInfo.AutoRotate && TifInfo.Rotation == 0) {
        angle = IsLandscapePage(wide, tall, Printer.XDPI(), Printer.YDPI()) ? 90 : 0;
        turned = angle == 90;
      }
      // Example: an 11 by 8.5 inch page, turned, on a 600 by 300 dpi printer gives a =
      // round(8.5*600) = 5100 and b = round(11*300) = 3300.
      const double a = RoundHalfEven((turned ? tall : wide) * Printer.XDPI());
      const double b = RoundHalfEven((turned ? wide : tall) * Printer.YDPI());
      TRect32 target = PlaceOnSheet(SheetOf(Printer, paper), a, b, TifInfo.Sizing, TifInfo.AutoCenter);
      {
        TCanvasImage bitmap(page.get(), TifInfo.Grayscale, angle);
        Printer.Canvas().StretchDraw(target, bitmap.View());
      }  // freed before the next page is decoded
      // NewPage comes only between entries, never after the last one.
      if (i + 1 < pages.size()) Printer.NewPage();
    }
  });
}
