#pragma once
// TPaperSize: the paper list of a printer's selected printer, its current and default paper and
// a paper's bounds in device pixels. With no papers offered it falls back to three built-in
// papers. Created and owned by its TPrinter; main thread only.
#include <string>
#include <vector>

#include "printing/printer.h"

struct TBuiltInPaper {
  std::string Name;  // at most 40 characters
  TPaperBounds Bounds;
};

class TPaperSize {
 public:
  explicit TPaperSize(TPrinter* owner);

  const std::vector<std::string>& SupportedPapers();
  std::string DefaultPaperName();
  std::string PaperName();
  void SetPaperName(const std::string& name);
  TPaperBounds GetPaperBounds(const std::string& name);
  TPaperBounds PaperBounds() { return GetPaperBounds(PaperName()); }
  int Width() { return PaperBounds().Physical.Width(); }
  int Height() { return PaperBounds().Physical.Height(); }
  bool UsingBuiltIn() const { return FUsingBuiltIn; }
  // Forgets the list, so the next read asks the printer again: another printer, or the same
  // name after a refresh, may offer other papers (or none, when its PPD is gone).
  void DropPapers() { FLoaded = false; }

  // The built-in papers alone, never asking the owner: what a printer without papers of its
  // own answers. Setting raises for a name that is not a built-in paper.
  std::string BuiltInDefaultPaperName();
  std::string BuiltInPaperName();
  void SetBuiltInPaperName(const std::string& name);

 private:
  void RefreshPapers();
  void FillBuiltInPapers();
  bool IsSupported(const std::string& name);
  int FindBuiltIn(const std::string& name) const;

  TPrinter* FOwner;
  std::vector<std::string> FSupported;
  // The list belongs to this printer; another printer's name reloads it.
  std::string FLastPrinterName;
  bool FLoaded = false;
  std::vector<TBuiltInPaper> FBuiltInPapers;
  bool FUsingBuiltIn = false;
  int FBuiltInIndex = 0;
};
