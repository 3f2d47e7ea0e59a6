/*
 * Prints one image on one page, sized and placed by markers in its file name. ImageNameOptions
 * reads the markers, in inches, through NumberAfter. Print loads the image, turns the inches into
 * device dots with the printer's DPI and sets the orientation. It then draws inside a document,
 * either into the exact rectangle the name gives or scaled to fit the custom paper or the page.
 */
#include "printing/files/file_image.h"

#include <charconv>
#include <cmath>

#include "printing/files/drawn_document.h"
#include "printing/files/freeimage_image.h"
#include "printing/files/page_geometry.h"
#include "printing/printer_canvas.h"

std::unique_ptr<TFileBase> TJobFileImageInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileImage>(FilePath(), printer, *this);
}

namespace {

// The number right after the marker: digits with at most one "."; nullopt when no character
// qualifies.
std::optional<double> NumberAfter(const std::string& name, const char* marker) {
  // Only the first occurrence of the marker counts. Every marker is three characters long, so the
  // digits start at at + 3: "PW=2.5in" reads 2.5, and "PW=1.2.3" reads 1.2.
  size_t at = name.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + 3, end = start;
  bool point = false;
  while (end < name.size() && ((name[end] >= '0' && name[end] <= '9') || (name[end] == '.' && !point))) {
    point = point || name[end] == '.';
    ++end;
  }
  if (end == start) return std::nullopt;
  std::string digits = name.substr(start, end - start);
  // A lone "." would not parse, so it reads as 0; ".5" and "5." parse as 0.5 and 5.
  if (digits == ".") return 0.0;
  // from_chars reads "." as the decimal point whatever the user's locale says.
  double value = 0;
  // An overflowing digit string becomes HUGE_VAL, so the range check below refuses it rather than
  // letting 0 through; "PW=1500" is refused there as well.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc::result_out_of_range)
    value = HUGE_VAL;
  if (!(value <= kMaxImageInches))
    throw EPrinter(std::string("Image option ") + marker + digits + " is out of range");
  return value;
}

}  // namespace

TImageNameOptions ImageNameOptions(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TImageNameOptions options;
  if (auto width = NumberAfter(name, "PW=")) {
    options.Width = *width;
    // A height is read only when there is a width: "PH=3" on its own leaves both at 0, so the
    // image is fitted.
    options.Height = NumberAfter(name, "PH=").value_or(0);
  }
  options.Left = NumberAfter(name, "PX=").value_or(0);
  options.Top = NumberAfter(name, "PY=").value_or(0);
  size_t po = name.find("PO=");
  // Any character after "PO=" is kept; Print acts only on 'L' and 'P'.
  if (po != std::string::npos && po + 3 < name.size()) options.Orientation = name[po + 3];
  return options;
}

int32_t TFileImage::Print() {
  TFreeImagePtr image = LoadImageFile(Path);
  TImageNameOptions options = ImageNameOptions(Path);
  const int xdpi = Printer.XDPI(), ydpi = Printer.YDPI();
  const int32_t w = RoundHalfEven(xdpi * options.Width), h = RoundHalfEven(ydpi * options.Height);
  int64_t x = RoundHalfEven(xdpi * options.Left);
  const int64_t y = RoundHalfEven(ydpi * options.Top);
  TCanvasImage bitmap(image.get(), false, 0);
  Printer.SetRawMode(false);
  if (options.Orientation == 'L') Printer.SetOrientation(orLandscape);
  if (options.Orientation == 'P') Printer.SetOrientation(orPortrait);
  return DrawInDocument(Printer, false, TEmptyDocument::Submit, [&] {
    const std::optional<TPaperInches> paper = PaperInches(CustomPaper);
    // With custom paper the image is centred across the page width. For a page 2400 dots wide at
    // 300 dpi and 6-inch paper, x moves right by (2400 - 1800) * 0.5 = 300.
    if (paper) x += RoundHalfEven((Printer.PageWidth() - xdpi * paper->Width) * 0.5);
    TRect32 target;
    if (w > 0 && h > 0) {
      target = {RoundHalfEven(double(x)), RoundHalfEven(double(y)), RoundHalfEven(double(x + w)),
                RoundHalfEven(double(y + h))};
    } else {
      // The image's own size in printer dots: 600 pixels at 300 image dpi on a 600 dpi printer
      // gives 1200.
      const int64_t iw = RoundHalfEven(FreeImage_GetWidth(image.get()) * double(xdpi) / DotsPerInchX(image.get()));
      const int64_t ih = RoundHalfEven(FreeImage_GetHeight(image.get()) * double(ydpi) / DotsPerInchY(image.get()));
      if (iw <= 0 || ih <= 0) throw EPrinter("Image is too small to print at its resolution");
      double aw, ah;
      if (paper) {
        aw = RoundHalfEven(xdpi * paper->Width);
        ah = RoundHalfEven(ydpi * paper->Height);
      } else {
        // Without custom paper the fit spans the whole page and the PX= offset is dropped; PY= is
        // never used when fitting, because the top stays 0.
        x = 0;
        aw = Printer.PageWidth();
        ah = Printer.PageHeight();
      }
      // The smaller of the two scales keeps the aspect ratio and may enlarge as well as shrink: a
      // 1200 by 1200 image in 2400 by 3300 dots gets s = 2 and becomes 2400 by 2400.
      double s = aw / iw < ah / ih ? aw / iw : ah / ih;
      target = {RoundHalfEven(double(x)), 0, RoundHalfEven(x + double(RoundHalfEven(iw * s))),
                RoundHalfEven(ih * s)};
    }
    Printer.Canvas().StretchDraw(target, bitmap.View());
  });
}
