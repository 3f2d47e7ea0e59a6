#include "printing/files/file_wtxt.h"

#include "printing/cairo_ps_canvas.h"
#include "printing/files/drawn_document.h"
#include "printing/printer_canvas.h"

std::unique_ptr<TFileBase> TJobFileTXTInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileWTXT>(FilePath(), printer, *this);
}

TFileWTXT::TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info)
    : TFileBase(std::move(path), printer, info), TxtInfo(info) {
  FText = ReadFileBytes(Path);
  LayoutText();
}

void TFileWTXT::SetUpFont(TPrinterCanvas& canvas) {
  TCanvasFont& font = canvas.Font();
  // File group members carry no font: the canvas's own stays.
  if (!TxtInfo.FontName.empty()) font.Name = TxtInfo.FontName;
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
  area.MarginLeft = RoundHalfEven(xdpi * TxtInfo.MarginLeft);
  area.MarginRight = RoundHalfEven(xdpi * TxtInfo.MarginRight);
  area.MarginTop = RoundHalfEven(ydpi * TxtInfo.MarginTop);
  area.MarginBottom = RoundHalfEven(ydpi * TxtInfo.MarginBottom);
  double width = paper ? RoundHalfEven(xdpi * paper->Width) : Printer.PageWidth();
  double height = paper ? RoundHalfEven(ydpi * paper->Height) : Printer.PageHeight();
  area.UsableWidth = RoundHalfEven(width - area.MarginLeft - area.MarginRight);
  area.UsableHeight = RoundHalfEven(height - area.MarginTop - area.MarginBottom);
  return area;
}

void TFileWTXT::LayoutText() {
  std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  Printer.SetOrientation(static_cast<TPageOrientation>(TxtInfo.Orientation & 3));
  TCairoPsCanvas measuring(nullptr);
  measuring.SetXDPI(96);
  measuring.SetYDPI(96);
  SetUpFont(measuring);
  TArea area = UsableArea(paper);
  TTextLayoutInput input;
  input.Alignment = TxtInfo.Alignment;
  input.XDPI = Printer.XDPI();
  input.YDPI = Printer.YDPI();
  input.UsableWidth = area.UsableWidth;
  input.UsableHeight = area.UsableHeight;
  FLayout = ::LayoutText(FText, input, measuring.TextHeight(kLineHeightSample),
                         [&](const std::string& text) { return measuring.TextWidth(text); });
  FLaidOutPaper = paper;
}

void TFileWTXT::LayOutAgainForCustomPaper() {
  std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  bool same = paper.has_value() == FLaidOutPaper.has_value() &&
              (!paper || (paper->Width == FLaidOutPaper->Width && paper->Height == FLaidOutPaper->Height));
  if (!same) LayoutText();
}

int32_t TFileWTXT::GetPageCount() {
  LayOutAgainForCustomPaper();
  return FLayout.PageCount;
}

int32_t TFileWTXT::PrintPages(const TPageList& pages) {
  LayOutAgainForCustomPaper();
  const std::optional<TPaperInches> paper = PaperInches(CustomPaper);
  Printer.SetOrientation(static_cast<TPageOrientation>(TxtInfo.Orientation & 3));
  TArea area = UsableArea(paper);
  int64_t x0 = area.MarginLeft;
  if (paper) x0 += RoundHalfEven((Printer.PageWidth() - double(RoundHalfEven(Printer.XDPI() * paper->Width))) * 0.5);
  return DrawInDocument(Printer, pages.empty(), TEmptyDocument::Abort, [&] {
    TPrinterCanvas& canvas = Printer.Canvas();
    // After BeginDoc, which gives every document fresh drawing tools.
    SetUpFont(canvas);
    for (const std::string& entry : pages) {
      Printer.BeginPage();
      auto [first, last] = FLayout.LinesOfPage(PageNumberFromText(entry));
      int64_t y = area.MarginTop;
      for (size_t i = first; i < last; ++i) {
        const std::string& line = FLayout.Lines[i];
        int64_t x = x0;
        if (TxtInfo.Alignment == taCenter || TxtInfo.Alignment == taRight) {
          int64_t w = canvas.TextWidth(line);
          x += TxtInfo.Alignment == taCenter ? RoundHalfEven((area.UsableWidth - w) * 0.5) : area.UsableWidth - w;
        }
        canvas.TextOut(RoundHalfEven(double(x)), RoundHalfEven(double(y)), line);
        y += FLayout.LineHeight;
      }
      Printer.EndPage();
    }
  });
}
