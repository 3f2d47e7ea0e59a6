/*
 * Lays out and prints a plain-text job file. The constructor reads the file up to
 * kMaxTextFileBytes, makes it valid UTF-8 and lays it out once. LayoutText measures on a TMeasure
 * canvas set up in the job's font, then stores the pages together with the paper they were laid
 * out for. GetPageCount and PrintPages first lay out again if the custom paper has changed since
 * then. PrintPages then redraws the lines of each listed page through a TTextPager, aligned within
 * the margins.
 */
#include "printing/files/file_wtxt.h"

#include "printing/cairo_ps_canvas.h"
#include "printing/files/drawn_document.h"
#include "printing/printer_canvas.h"

std::unique_ptr<TFileBase> TJobFileTXTInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWTXT>(FilePath(), printer, *this);
}

TFileWTXT::TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info)
    : TFileBase(std::move(path), printer, info), TxtInfo(info) {
  // Replacement characters may make the text longer than the file: the limit holds for both.
  FText = ValidUtf8Text(ReadFileBytes(Path, kMaxTextFileBytes, kErrorTextTooLarge), kMaxTextFileBytes);
  LayoutText();
}

void TFileWTXT::SetUpFont(TPrinterCanvas& canvas) {
  TCanvasFont& font = canvas.Font();
  // File group members carry no font: the canvas's own stays.
  if (!TxtInfo.FontName.empty()) font.Name = TxtInfo.FontName;
  // A font size of zero or less falls back to kDefaultFontSize.
  font.SetSize(TxtInfo.FontSize > 0 ? TxtInfo.FontSize : TJobFileTXTInfo::kDefaultFontSize);
  font.Bold = TxtInfo.Bold;
  font.Italic = TxtInfo.Italic;
  font.Underline = TxtInfo.Underline;
  font.StrikeThrough = TxtInfo.Strikethrough;
  int length = 0;
  font.Color = CanvasColorFromColor(ColorFromHexText(TxtInfo.Color, length, 0));
}

TFileWTXT::TArea TFileWTXT::UsableArea(const std::optional<TPaperInches>& paper) {
  const int xdpi = Printer.XDPI(), ydpi = Printer.YDPI();
  TArea area;
  // Margins are in inches: a left margin of 0.5 at 600 dpi gives 300 pixels.
  area.MarginLeft = RoundHalfEven(xdpi * TxtInfo.MarginLeft);
  area.MarginRight = RoundHalfEven(xdpi * TxtInfo.MarginRight);
  area.MarginTop = RoundHalfEven(ydpi * TxtInfo.MarginTop);
  area.MarginBottom = RoundHalfEven(ydpi * TxtInfo.MarginBottom);
  // With a custom paper the page size comes from its inches; otherwise it is the printer's page,
  // already in pixels.
  double width = paper ? RoundHalfEven(xdpi * paper->Width) : Printer.PageWidth();
  double height = paper ? RoundHalfEven(ydpi * paper->Height) : Printer.PageHeight();
  // Example: 8.5 inches at 600 dpi is 5100 pixels; margins of 300 and 300 leave 4500 usable.
  area.UsableWidth = RoundHalfEven(width - area.MarginLeft - area.MarginRight);
  area.UsableHeight = RoundHalfEven(height - area.MarginTop - area.MarginBottom);
  return area;
}

namespace {

// Widths are measured at 64 times the 96 dpi of the measuring canvas, so that the sums of words
// and spaces keep their fractions of a pixel.
constexpr int kWidthScale = 64;

}  // namespace

struct TFileWTXT::TMeasure {
  TCairoPsCanvas Canvas{nullptr};
  TTextWidth96 Width96;  // measures on Canvas: a measure is neither copied nor moved
  // Deleting the copy constructor also rules out moves, so the this captured by Width96 keeps
  // pointing at this object's Canvas.
  TMeasure(const TMeasure&) = delete;
  explicit TMeasure(TFileWTXT& file) {
    // TextWidth then returns widths 64 times finer, and Width96 divides them back with fractions
    // kept: a measured 640 becomes 10.0 pixels at 96 dpi.
    Canvas.SetXDPI(96 * kWidthScale);
    Canvas.SetYDPI(96);
    file.SetUpFont(Canvas);
    Width96 = [this](const std::string& text) { return Canvas.TextWidth(text) / double(kWidthScale); };
  }
};

TTextLayoutInput TFileWTXT::LayoutInput(const std::optional<TPaperInches>& paper) {
  TArea area = UsableArea(paper);
  TTextLayoutInput input;
  input.Alignment = TxtInfo.Alignment;
  input.XDPI = Printer.XDPI();
  input.YDPI = Printer.YDPI();
  input.UsableWidth = area.UsableWidth;
  input.UsableHeight = area.UsableHeight;
  return input;
}

void TFileWTXT::LayoutText() {
  std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  // The orientation (kept to 0..3 by & 3) is set before UsableArea reads the printer's page size.
  Printer.SetOrientation(static_cast<TPageOrientation>(TxtInfo.Orientation & 3));
  TMeasure measure(*this);
  FLaidOutInput = LayoutInput(paper);
  FPages = PaginateText(FText, FLaidOutInput, measure.Canvas.TextHeight(kLineHeightSample), measure.Width96);
  // FLaidOutPaper records the paper this layout was made for; LayOutAgainForCustomPaper compares
  // against it.
  FLaidOutPaper = paper;
}

std::vector<std::string> TFileWTXT::Lines() {
  TMeasure measure(*this);
  // Pages are numbered from 1 to PageCount; the pager lays each one out again from the stored
  // pages.
  TTextPager pager(FText, FPages, FLaidOutInput, measure.Width96);
  std::vector<std::string> lines;
  for (int page = 1; page <= FPages.PageCount; ++page)
    for (std::string& line : pager.Page(page)) lines.push_back(std::move(line));
  return lines;
}

void TFileWTXT::LayOutAgainForCustomPaper() {
  std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  // Layout is repeated only when the paper appears or disappears, or its width or height differ;
  // having no paper both times counts as the same.
  bool same = paper.has_value() == FLaidOutPaper.has_value() &&
              (!paper || (paper->Width == FLaidOutPaper->Width && paper->Height == FLaidOutPaper->Height));
  if (!same) LayoutText();
}

int32_t TFileWTXT::GetPageCount() {
  LayOutAgainForCustomPaper();
  return FPages.PageCount;
}

int32_t TFileWTXT::PrintPages(const TPageList& pages) {
  LayOutAgainForCustomPaper();
  const std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  Printer.SetOrientation(static_cast<TPageOrientation>(TxtInfo.Orientation & 3));
  TArea area = UsableArea(paper);
  int64_t x0 = area.MarginLeft;
  // The custom paper's width is centred on the printer's page by adding half the difference: a
  // page 5100 pixels wide and 4 inch paper at 600 dpi (2400) add 1350 to x0.
  if (paper) x0 += RoundHalfEven((Printer.PageWidth() - double(RoundHalfEven(Printer.XDPI() * paper->Width))) * 0.5);
  return DrawInDocument(Printer, pages.empty(), TEmptyDocument::Abort, [&] {
    TPrinterCanvas& canvas = Printer.Canvas();
    // After BeginDoc, which gives every document fresh drawing tools.
    SetUpFont(canvas);
    // A fresh measure gives the pager the same widths the layout used, since the pager lays each
    // page out again.
    TMeasure measure(*this);
    TTextPager pager(FText, FPages, FLaidOutInput, measure.Width96);
    for (const std::string& entry : pages) {
      Printer.BeginPage();
      int64_t y = area.MarginTop;
      for (const std::string& line : pager.Page(PageNumberFromText(entry))) {
        int64_t x = x0;
        if (TxtInfo.Alignment == taCenter || TxtInfo.Alignment == taRight) {
          int64_t w = canvas.TextWidth(line);
          // Centre alignment puts half the spare width on the left and right alignment puts all of
          // it there: with 4500 usable and a 1000-pixel line, x grows by 1750 or 3500.
          x += TxtInfo.Alignment == taCenter ? RoundHalfEven((area.UsableWidth - w) * 0.5) : area.UsableWidth - w;
        }
        canvas.TextOut(RoundHalfEven(double(x)), RoundHalfEven(double(y)), line);
        y += FPages.LineHeight;
      }
      Printer.EndPage();
    }
  });
}
