/*
 * Holds the program's printer in a global slot and runs one printer's life through the Do* hooks
 * that an implementation overrides. The printer list is read once and kept. Selecting a printer
 * goes through SelectPrinter, which drops the papers and asks DoSelectPrinter for an index. A
 * document goes from BeginDoc through its pages to EndDoc or Abort. FPrinting guards the order of
 * these calls, and any failure resets the document through ResetAfterFailedDoc. Destroy tears the
 * printer down once, so that the canvas and lists are freed only after an open document is
 * aborted.
 */
#include "printing/printer.h"

#include <iostream>

#include "printing/paper_size.h"
#include "printing/printer_canvas.h"
#include "base/utilities.h"

namespace {

// Function-local statics are created on first use, so the slot and the sink exist whatever order
// the program's static objects start in.
std::unique_ptr<TPrinter>& GlobalPrinterSlot() {
  static std::unique_ptr<TPrinter> printer;
  return printer;
}

std::function<void(const std::string&)>& DiagnosticSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

TPrinter* GlobalPrinter() { return GlobalPrinterSlot().get(); }

void SetGlobalPrinter(std::unique_ptr<TPrinter> printer) {
  // The old printer is destroyed before the new one takes the slot, so GlobalPrinter() returns
  // null during that teardown.
  GlobalPrinterSlot().reset();
  GlobalPrinterSlot() = std::move(printer);
}

void PrinterDiagnostic(const std::string& line) {
  // An empty std::function falls back to standard output.
  if (DiagnosticSink())
    DiagnosticSink()(line);
  else
    std::cout << line << std::endl;
}

void SetPrinterDiagnosticSink(std::function<void(const std::string&)> sink) { DiagnosticSink() = std::move(sink); }

TPrinter::TPrinter() = default;

std::unique_ptr<TPrinterCanvas> TPrinter::DoCreateCanvas() { return nullptr; }

TPrinter::~TPrinter() { Destroy(); }

// Runs once: the derived destructor calls it while the object is whole, and ~TPrinter calls it
// again, which then returns at once. FDestroying stops Printers() from reading the list during
// teardown.
void TPrinter::Destroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  FDestroying = true;
  DoDestroy();
}

void TPrinter::DoDestroy() {
  // The document is ended before the canvas is freed, because ending it goes through Canvas().
  if (FPrinting) {
    try {
      Abort();
    } catch (...) {
      // The object goes away; nothing is left to report to.
      ResetAfterFailedDoc();
    }
  }
  FBins.reset();
  FCanvas.reset();
  FPaperSize.reset();
  if (FPrinters) {
    DoClearPrinters();
    FPrinters.reset();
  }
}

void TPrinter::DoClearPrinters() { FListed = false; }

// The list is read once and kept until Refresh or teardown clears FPrinters and FListed.
const std::vector<std::string>& TPrinter::Printers() {
  if (!FPrinters) FPrinters = std::make_unique<std::vector<std::string>>();
  if (FDestroying || FListed) return *FPrinters;
  // FListed is set before listing, so the nested Printers() calls made through
  // EnsurePrinterSelected, SetPrinterIndex and SelectPrinter return the kept list instead of
  // reading it again.
  FListed = true;
  DoListPrinters(*FPrinters);
  {
    // Keeps a copy under the lock for KnownPrinters, which other threads call.
    std::lock_guard<std::mutex> lock(FKnownLock);
    FKnown = *FPrinters;
    FKnownRead = true;
  }
  if (!FPrinters->empty()) EnsurePrinterSelected();
  return *FPrinters;
}

bool TPrinter::KnownPrinters(std::vector<std::string>& names) const {
  std::lock_guard<std::mutex> lock(FKnownLock);
  if (!FKnownRead) return false;
  names = FKnown;
  return true;
}

int TPrinter::PrinterIndex() {
  // With nothing stored, the result is 0 when the list has any name (reading it may select that
  // printer) and -1 when it is empty.
  if (FPrinterIndex >= 0) return FPrinterIndex;
  return Printers().empty() ? -1 : 0;
}

void TPrinter::SetPrinterIndex(int value) {
  if (value == FPrinterIndex) return;
  RequirePrinting(false);
  const auto& list = Printers();
  if (list.empty()) throw EPrinter("No printers defined!");
  std::string name;
  // -1 asks for the default printer through SelectPrinter's "*" name. Any other value must index
  // the list; for example, 3 with a two-name list raises.
  if (value == -1)
    name = "*";
  else if (value < -1 || value >= static_cast<int>(list.size()))
    throw EPrinter("Printer index out of range!");
  else
    name = list[value];
  SetPrinter(name);
}

std::string TPrinter::PrinterName() {
  int index = PrinterIndex();
  if (index < 0) return "";
  const auto& list = Printers();
  return index < static_cast<int>(list.size()) ? list[index] : "";
}

void TPrinter::SetPrinter(const std::string& name) { SelectPrinter(name, true); }

void TPrinter::SelectPrinter(const std::string& name, bool readAgain) {
  // FPrinterIndex is cleared before Refresh, so Refresh remembers no name and reselects nothing;
  // then the first listed printer is selected.
  if (name == "*") {
    int old = FPrinterIndex;
    FPrinterIndex = -1;
    Refresh();
    const auto& list = Printers();
    if (list.empty()) return;
    DropPapers();
    int result = DoSelectPrinter(list[0]);
    if (result == 0) {
      FPrinterIndex = 0;
      return;
    }
    // On failure the old selection is selected again, with whatever index DoSelectPrinter returns
    // for it, and the request raises.
    if (old >= 0 && old < static_cast<int>(list.size())) FPrinterIndex = DoSelectPrinter(list[old]);
    throw EPrinter("Unable to set default printer!");
  }
  if (readAgain && !name.empty() && IndexOfText(Printers(), name) < 0) {
    // Installed since the list was read, or not there at all: one more reading tells.
    Refresh();
  }
  const auto& list = Printers();
  if (list.empty() || name.empty()) return;
  // A name that is already selected (letter case ignored) needs nothing. A name absent from the
  // list while nothing is selected compares -1 with -1 and also returns here.
  if (IndexOfText(list, name) == FPrinterIndex) return;
  DropPapers();
  // DoSelectPrinter returns the selected printer's index, negative when it has no such printer.
  int result = DoSelectPrinter(name);
  if (result < 0) throw EPrinter("Printer \"" + name + "\" doesn't exist.");
  FPrinterIndex = result;
}

void TPrinter::DropPapers() {
  if (FPaperSize) FPaperSize->DropPapers();
}

void TPrinter::Refresh() {
  RequirePrinting(false);
  // The selected name survives the new reading rather than its index, because the printer may sit
  // at another position afterwards.
  std::string remembered;
  if (FPrinters && FPrinterIndex >= 0 && FPrinterIndex < static_cast<int>(FPrinters->size()))
    remembered = (*FPrinters)[FPrinterIndex];
  if (FPrinters) {
    DoClearPrinters();
    FPrinters.reset();
  }
  DropPapers();
  Printers();
  // Clears any selection the reading made through EnsurePrinterSelected, so only the remembered
  // name is selected again, without a further reading.
  FPrinterIndex = -1;
  if (!remembered.empty()) SelectPrinter(remembered, false);
}

void TPrinter::SetRawMode(bool value) {
  if (value == FRawMode) return;
  RequirePrinting(false);
  FRawMode = value;
}

TPrinterCanvas& TPrinter::Canvas() {
  RequireRawMode(false, "Canvas not allowed in Raw Mode");
  if (FCanvas) return *FCanvas;
  auto canvas = DoCreateCanvas();
  if (!canvas) throw EVelmoraError("Canvas Class not defined.");
  FCanvas = std::move(canvas);
  return *FCanvas;
}

int TPrinter::Copies() {
  int copies = DoGetCopies();
  return copies < 1 ? 1 : copies;
}

void TPrinter::SetCopies(int value) {
  RequirePrinting(false);
  if (value < 1) value = 1;
  if (Printers().empty()) throw EPrinter("No printers found.");
  DoSetCopies(value);
}

int TPrinter::PageWidth() {
  if (Printers().empty()) return 0;
  // Gives the printable area, not the sheet: Left 50 and Right 2430 give 2380.
  return PaperSize().PaperBounds().Printable.Width();
}

int TPrinter::PageHeight() {
  if (Printers().empty()) return 0;
  return PaperSize().PaperBounds().Printable.Height();
}

TPaperSize& TPrinter::PaperSize() {
  if (!FPaperSize) FPaperSize = std::make_unique<TPaperSize>(this);
  return *FPaperSize;
}

const std::vector<std::string>& TPrinter::Bins() {
  if (!FBins) FBins = std::make_unique<std::vector<std::string>>();
  // The list is filled again from the implementation on every call.
  DoListBins(*FBins);
  return *FBins;
}

void TPrinter::SetBinName(const std::string& name) {
  RequirePrinting(false);
  DoSetBinName(name);
}

void TPrinter::DoSetBinName(const std::string& name) {
  if (!Bins().empty()) PrinterDiagnostic("Warning: bin " + name + " is not allowed");
}

void TPrinter::ResetAfterFailedDoc() {
  try {
    DoResetDoc();
  } catch (...) {
    // Cleaning up after an error; the first error is what the caller gets.
  }
  // The canvas then drops its page and output, and both flags clear, so a next BeginDoc passes
  // RequirePrinting(false).
  if (FCanvas) FCanvas->ResetDoc();
  FPrinting = false;
  FAborted = false;
}

void TPrinter::BeginDoc() {
  RequirePrinting(false);
  EnsurePrinterSelected();
  // FPrinting is set first because BeginPage requires it; any failure below resets it and
  // rethrows.
  FPrinting = true;
  FAborted = false;
  try {
    if (!FRawMode) {
      // Refresh resets the canvas font, so a font chosen before BeginDoc is lost. Its pixels per
      // inch follow YDPI once the first page has begun.
      Canvas().Refresh();
      Canvas().BeginDoc();
    }
    DoBeginDoc();
    BeginPage();
    if (!FRawMode) Canvas().Font().SetPixelsPerInch(YDPI());
  } catch (...) {
    ResetAfterFailedDoc();
    throw;
  }
}

void TPrinter::BeginPage() {
  RequirePrinting(true);
  if (!FRawMode) Canvas().BeginPage();
  DoBeginPage();
}

void TPrinter::EndPage() {
  // FCanvas is checked rather than Canvas(), so ending a page never creates a canvas.
  if (!FRawMode && FCanvas) FCanvas->EndPage();
  DoEndPage();
  BetweenSteps();
}

void TPrinter::NewPage() {
  // Without its own page break, a new page is EndPage plus BeginPage, which also runs the
  // between-steps hook. With one, the hook does not run.
  if (!HasOwnNewPage()) {
    EndPage();
    BeginPage();
    return;
  }
  RequirePrinting(true);
  if (!FRawMode) Canvas().NewPage();
  DoNewPage();
}

int32_t TPrinter::EndDoc() {
  try {
    // The last page ends first. Outside a document this still runs, and then RequirePrinting(true)
    // raises.
    EndPage();
  } catch (...) {
    if (FPrinting) ResetAfterFailedDoc();
    throw;
  }
  RequirePrinting(true);
  int32_t result = 0;
  try {
    if (!FRawMode) Canvas().EndDoc();
    result = DoEndDoc(FAborted);
  } catch (...) {
    ResetAfterFailedDoc();
    throw;
  }
  FPrinting = false;
  FAborted = false;
  return result;
}

void TPrinter::Abort() {
  RequirePrinting(true);
  DoAbort();
  // FAborted is set after DoAbort, so EndDoc passes it on to DoEndDoc.
  FAborted = true;
  EndDoc();
}

bool TPrinter::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  return false;
}

void TPrinter::RequirePrinting(bool expected) {
  if (FPrinting != expected) throw EPrinter(expected ? "Printer is not printing" : "Printer is printing");
}

void TPrinter::RequireRawMode(bool expected, const std::string& message) {
  if (FRawMode == expected) return;
  if (!message.empty()) throw EPrinter(message);
  throw EPrinter(expected ? "Printer is not in Raw Mode" : "Printer is in Raw Mode");
}

void TPrinter::EnsurePrinterSelected() {
  if (FPrinterIndex < 0 && !Printers().empty()) SetPrinterIndex(0);
}
