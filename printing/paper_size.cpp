/*
 * Keeps the paper list of the owner's selected printer, loaded through DoListPapers and reloaded
 * when the printer name changes or DropPapers was called. When the printer lists no papers,
 * built-in Letter, A4 and Legal sizes stand in, scaled from points to the owner's DPI, and the
 * current paper is then held in FBuiltInIndex instead of in the owner. Names are compared with
 * SameText.
 */
#include "printing/paper_size.h"

#include <cmath>

namespace {

struct TBuiltInSize {
  const char* Name;
  int Width, Height;  // points
};
// Sizes in points (1/72 inch); the first entry, Letter, is the built-in default.
constexpr TBuiltInSize kBuiltInSizes[] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};
constexpr size_t kMaxBuiltInNameLength = 40;

// Halves go to the even neighbour.
int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

}  // namespace

TPaperSize::TPaperSize(TPrinter* owner) : FOwner(owner) {
  if (!owner) throw EVelmoraError("TMediaSize.Create, aOwner must be defined!");
}

void TPaperSize::FillBuiltInPapers() {
  // Filled once only, so later DPI changes of the owner do not rescale these sizes.
  if (!FBuiltInPapers.empty()) return;
  int xdpi = FOwner->XDPI(), ydpi = FOwner->YDPI();
  for (const auto& size : kBuiltInSizes) {
    TBuiltInPaper paper;
    paper.Name = std::string(size.Name).substr(0, kMaxBuiltInNameLength);
    // Points to pixels, for example an A4 width of 595 at 300 dpi gives 595*300/72 = 2479.17,
    // which rounds to 2479.
    paper.Bounds.Physical.Right = RoundEven(size.Width * static_cast<double>(xdpi) / 72);
    paper.Bounds.Physical.Bottom = RoundEven(size.Height * static_cast<double>(ydpi) / 72);
    // No margins: the printable area is the whole sheet.
    paper.Bounds.Printable = paper.Bounds.Physical;
    FBuiltInPapers.push_back(paper);
  }
}

std::string TPaperSize::BuiltInDefaultPaperName() {
  FillBuiltInPapers();
  return FBuiltInPapers.front().Name;
}

std::string TPaperSize::BuiltInPaperName() {
  FillBuiltInPapers();
  // An index out of range falls back to the first built-in paper.
  if (FBuiltInIndex < 0 || FBuiltInIndex >= static_cast<int>(FBuiltInPapers.size())) return BuiltInDefaultPaperName();
  return FBuiltInPapers[FBuiltInIndex].Name;
}

void TPaperSize::SetBuiltInPaperName(const std::string& name) {
  FillBuiltInPapers();
  int index = FindBuiltIn(name);
  if (index < 0) throw EPrinter("Paper \"" + name + "\" not supported!");
  FBuiltInIndex = index;
}

void TPaperSize::RefreshPapers() {
  // The list is reused only when it was loaded, is not empty and belongs to the printer name that
  // is selected now.
  if (FLoaded && !FSupported.empty() && FOwner->PrinterName() == FLastPrinterName) return;
  FOwner->EnsurePrinterSelected();
  FSupported.clear();
  FUsingBuiltIn = false;
  FOwner->DoListPapers(FSupported);
  // The printer offers no papers, so the built-in names stand in and the first of them becomes
  // current.
  if (FSupported.empty()) {
    FillBuiltInPapers();
    for (const auto& paper : FBuiltInPapers) FSupported.push_back(paper.Name);
    FBuiltInIndex = 0;
    FUsingBuiltIn = true;
  }
  FLastPrinterName = FOwner->PrinterName();
  FLoaded = true;
}

const std::vector<std::string>& TPaperSize::SupportedPapers() {
  RefreshPapers();
  return FSupported;
}

bool TPaperSize::IsSupported(const std::string& name) {
  for (const auto& paper : SupportedPapers())
    if (SameText(paper, name)) return true;
  return false;
}

int TPaperSize::FindBuiltIn(const std::string& name) const {
  for (size_t i = 0; i < FBuiltInPapers.size(); ++i)
    if (SameText(FBuiltInPapers[i].Name, name)) return static_cast<int>(i);
  return -1;
}

std::string TPaperSize::DefaultPaperName() {
  RefreshPapers();
  if (FUsingBuiltIn) return FSupported.front();
  return FOwner->DoGetDefaultPaperName();
}

std::string TPaperSize::PaperName() {
  RefreshPapers();
  std::string name;
  if (FUsingBuiltIn) {
    if (FBuiltInIndex >= 0 && FBuiltInIndex < static_cast<int>(FSupported.size())) name = FSupported[FBuiltInIndex];
  } else {
    name = FOwner->DoGetPaperName();
  }
  // An empty name from either source falls back to the default paper.
  return name.empty() ? DefaultPaperName() : name;
}

void TPaperSize::SetPaperName(const std::string& name) {
  if (!IsSupported(name)) throw EPrinter("Paper \"" + name + "\" not supported!");
  // Choosing the current paper again does nothing.
  if (name == PaperName()) return;
  if (FUsingBuiltIn)
    FBuiltInIndex = FindBuiltIn(name);
  else
    FOwner->DoSetPaperName(name);
}

TPaperBounds TPaperSize::GetPaperBounds(const std::string& name) {
  TPaperBounds bounds;
  if (!IsSupported(name)) throw EPrinter("Paper \"" + name + "\" not supported!");
  // Stays -1 when the built-in lookup finds no match, which leads to the error below.
  int result = -1;
  if (FUsingBuiltIn) {
    int index = FindBuiltIn(name);
    if (index >= 0) {
      result = index;
      const TPaperBounds& stored = FBuiltInPapers[index].Bounds;
      bounds = stored;
      if (IsLandscape(FOwner->Orientation())) {
        // Landscape swaps width and height, so Letter at 72 dpi goes from 612x792 to 792x612. The
        // printable rectangle turns with it, and its new top and bottom come from the physical
        // width.
        bounds.Physical = {0, 0, stored.Physical.Bottom, stored.Physical.Right};
        bounds.Printable = {stored.Printable.Top, stored.Physical.Right - stored.Printable.Right,
                            stored.Printable.Bottom, stored.Physical.Right - stored.Printable.Left};
      }
    }
  } else {
    // A result below zero from the owner means it has no rectangle for that paper.
    result = FOwner->DoGetPaperBounds(name, bounds);
  }
  if (result < 0) throw EPrinter("The paper \"" + name + "\" has no defined rectangle!");
  return bounds;
}
