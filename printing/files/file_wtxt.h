#pragma once
// TFileWTXT: a plain-text job file, laid out by the agent: read once, measured in the chosen
// font on a 96 dots-per-inch canvas, wrapped to the usable width (or kept line for line),
// justified when asked and cut into pages; PrintPages draws the lines of the listed pages with
// the alignment, font, colour, margins and orientation of the description. A custom paper lent
// after the file was made is laid out anew before counting or printing. Files above
// kMaxTextFileBytes are refused; only page offsets are kept, each page is laid out again when it
// is drawn. Uses no state of the program beyond its printer.
#include <optional>

#include "printing/files/file_base.h"
#include "printing/files/page_geometry.h"
#include "printing/files/text_layout.h"

class TPrinterCanvas;

class TFileWTXT : public TFileBase {
 public:
  // The sample whose height on the measuring canvas is the line height.
  static constexpr const char* kLineHeightSample = "MOQqpj\xc3\x91\xc3\x93";  // MOQqpjÑÓ

  // Reads and lays out the file; raises the file's error when it cannot be read.
  TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info);

  int32_t PrintPages(const TPageList& pages) override;
  int32_t GetPageCount() override;

  void LayoutText();
  // Every laid-out line, laid out again (small files, tests).
  std::vector<std::string> Lines();
  int LineHeight() const { return FPages.LineHeight; }
  int LinesPerPage() const { return FPages.LinesPerPage; }

  TJobFileTXTInfo& TxtInfo;

 private:
  struct TArea {
    int MarginLeft, MarginTop, MarginRight, MarginBottom, UsableWidth, UsableHeight;
  };
  struct TMeasure;
  TArea UsableArea(const std::optional<TPaperInches>& paper);
  TTextLayoutInput LayoutInput(const std::optional<TPaperInches>& paper);
  void SetUpFont(TPrinterCanvas& canvas);
  void LayOutAgainForCustomPaper();

  std::string FText;  // valid UTF-8
  TTextPages FPages;
  TTextLayoutInput FLaidOutInput;
  std::optional<TPaperInches> FLaidOutPaper;
};
