#pragma once
// TPrinter: the printer abstraction every printing path goes through. It owns the printer list
// and the selection, the document life cycle (BeginDoc, pages, EndDoc, Abort), raw mode,
// copies, orientation, papers (TPaperSize), bins and duplex, and calls the Do* operations that
// an implementation (TCUPSPrinter) supplies.
//
// GlobalPrinter is the program's one instance; the program installs it with SetGlobalPrinter
// (tests make their own printers). A derived class calls Destroy() from its destructor, so that
// its DoDestroy runs while the object is still whole.
//
// Threads: the global printer belongs to the print thread (TPrintTurn), which alone calls it;
// other threads read only KnownPrinters. A test's printer belongs to the thread that uses it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

VLMR_DECLARE_ERROR(EPrinter);

enum TDuplexOption : int32_t { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };
// The IPP "orientation-requested" values 3 to 6, minus 3.
enum TPageOrientation : int32_t { orPortrait = 0, orLandscape = 1, orReverseLandscape = 2, orReversePortrait = 3 };
enum TPrinterStatus : int32_t { stUnknown = 0, stIdle = 1, stProcessing = 2, stStopped = 3 };
enum TPrinterConnection : int32_t { pcLocal = 0, pcNetwork = 1 };

// ASCII letters compared without case, as printer and paper names are.
inline bool SameText(const std::string& a, const std::string& b) { return EqualsIgnoreCase(a, b); }

// The position of the name in the list (letter case ignored), -1 when absent.
inline int IndexOfText(const std::vector<std::string>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (SameText(list[i], name)) return static_cast<int>(i);
  return -1;
}

inline bool IsLandscape(TPageOrientation o) { return o == orLandscape || o == orReverseLandscape; }

struct TRect32 {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect32&) const = default;
};

// Device pixels of the selected printer, origin at the sheet's top-left corner.
struct TPaperBounds {
  TRect32 Physical;   // the whole sheet
  TRect32 Printable;  // what the device can mark
  bool operator==(const TPaperBounds&) const = default;
};

class TPaperSize;
class TPrinterCanvas;

class TPrinter {
 public:
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;
  virtual ~TPrinter();

  const std::vector<std::string>& Printers();
  // The names as the list was last read, for any thread; false while it has never been read.
  bool KnownPrinters(std::vector<std::string>& names) const;
  int PrinterIndex();
  void SetPrinterIndex(int value);
  std::string PrinterName();
  // A name the kept list lacks has the list read again once, so that a queue installed since
  // it was read is found.
  void SetPrinter(const std::string& name);
  void Refresh();

  bool Printing() const { return FPrinting; }
  bool Aborted() const { return FAborted; }
  bool RawMode() const { return FRawMode; }
  void SetRawMode(bool value);
  TPrinterCanvas& Canvas();
  std::string Title;

  int Copies();
  void SetCopies(int value);
  TPageOrientation Orientation() { return DoGetOrientation(); }
  void SetOrientation(TPageOrientation value) { DoSetOrientation(value); }
  int PageWidth();
  int PageHeight();
  TPaperSize& PaperSize();
  virtual const std::vector<std::string>& Bins();
  void SetBinName(const std::string& name);
  TDuplexOption Duplex() { return DoGetDuplex(); }
  void SetDuplex(TDuplexOption value) { DoSetDuplex(value); }

  std::string DeviceURI() { return DoGetDeviceURI(); }
  bool IsShared() { return DoGetShared(); }
  TPrinterConnection PrinterType() { return DoGetPrinterType(); }
  TPrinterStatus PrinterState() { return DoGetPrinterState(); }
  bool AcceptsJobs() { return DoGetAcceptsJobs(); }
  int XDPI() { return DoGetXDPI(); }
  int YDPI() { return DoGetYDPI(); }

  void BeginDoc();
  void NewPage();
  void BeginPage();
  void EndPage();
  // Runs between the steps of an open document: after every page that ends, and after every
  // piece of raw data (BetweenSteps). The holder of the print turn sets it for its document (and
  // clears it after); it may raise to give the document up (the agent is stopping).
  void SetBetweenSteps(std::function<void()> hook) { FBetweenSteps = std::move(hook); }
  void BetweenSteps() {
    if (FPrinting && FBetweenSteps) FBetweenSteps();
  }
  // The job id of the submitted document (0 after Abort, -1 when nothing could be submitted).
  int32_t EndDoc();
  void Abort();

  // Raw mode only: takes the bytes for the open raw document.
  virtual bool Write(const void* buffer, int64_t count, int64_t& written);

  void RequirePrinting(bool expected);
  void RequireRawMode(bool expected, const std::string& message = "");
  void EnsurePrinterSelected();

  // The paper object and the implementation call these directly.
  virtual int DoGetPaperBounds(const std::string& name, TPaperBounds& bounds) { return -1; }
  virtual void DoListPapers(std::vector<std::string>& list) {}
  virtual std::string DoGetDefaultPaperName() { return ""; }
  virtual std::string DoGetPaperName() { return ""; }
  virtual void DoSetPaperName(const std::string& name) {}

 protected:
  TPrinter();
  // Ends the object's life in the right order; the most derived destructor calls it first.
  void Destroy();

  virtual void DoBeginDoc() {}
  virtual void DoNewPage() {}
  // Whether DoNewPage is the implementation's own page break (changes NewPage).
  virtual bool HasOwnNewPage() const { return false; }
  virtual void DoBeginPage() {}
  virtual void DoEndPage() {}
  virtual int32_t DoEndDoc(bool aborted) { return 0; }
  virtual void DoAbort() {}
  // A failed BeginDoc or EndDoc: drop what the open document holds so a next one can start.
  virtual void DoResetDoc() {}
  virtual void DoClearPrinters();
  virtual void DoListPrinters(std::vector<std::string>& list) {}
  virtual void DoListBins(std::vector<std::string>& list) {}
  virtual int DoSelectPrinter(const std::string& name) { return -1; }
  virtual int DoGetCopies() { return 1; }
  virtual void DoSetCopies(int count) {}
  virtual TPageOrientation DoGetOrientation() { return orPortrait; }
  virtual void DoSetOrientation(TPageOrientation value) {}
  virtual void DoSetBinName(const std::string& name);
  virtual TPrinterStatus DoGetPrinterState() { return stUnknown; }
  virtual void DoDestroy();
  virtual std::string DoGetDeviceURI() { return ""; }
  virtual bool DoGetShared() { return false; }
  virtual TDuplexOption DoGetDuplex() { return doSimplex; }
  virtual void DoSetDuplex(TDuplexOption value) {}
  virtual TPrinterConnection DoGetPrinterType() { return pcLocal; }
  virtual bool DoGetAcceptsJobs() { return true; }
  virtual int DoGetXDPI() { return 1; }
  virtual int DoGetYDPI() { return 1; }
  // The canvas to draw with; none: "Canvas Class not defined.".
  virtual std::unique_ptr<TPrinterCanvas> DoCreateCanvas();

  // The stored index (-1: none), without the reading rules of PrinterIndex().
  int StoredPrinterIndex() const { return FPrinterIndex; }
  void SetStoredPrinterIndex(int index) { FPrinterIndex = index; }
  bool HasPrinterList() const { return FPrinters != nullptr; }
  // The canvas when it was created, without creating it.
  TPrinterCanvas* ExistingCanvas() const { return FCanvas.get(); }

 private:
  void ResetAfterFailedDoc();
  void SelectPrinter(const std::string& name, bool readAgain);
  // The paper list follows the selected printer: dropped whenever one is selected or the list
  // is read again.
  void DropPapers();

  std::unique_ptr<TPrinterCanvas> FCanvas;
  std::unique_ptr<std::vector<std::string>> FPrinters;
  int FPrinterIndex = -1;
  std::unique_ptr<TPaperSize> FPaperSize;
  std::unique_ptr<std::vector<std::string>> FBins;
  bool FPrinting = false;
  bool FAborted = false;
  bool FDestroying = false;
  bool FListed = false;
  bool FRawMode = false;
  std::function<void()> FBetweenSteps;
  bool FDestroyed = false;
  mutable std::mutex FKnownLock;
  std::vector<std::string> FKnown;
  bool FKnownRead = false;
};

// The program's printer; null until the program installs one.
TPrinter* GlobalPrinter();
// Frees the printer that was installed and installs this one (may be null).
void SetGlobalPrinter(std::unique_ptr<TPrinter> printer);

// Diagnostic lines of the printer layer ("Warning: bin ... is not allowed", failed look-ups).
// Standard output unless a sink is installed (tests capture them).
void PrinterDiagnostic(const std::string& line);
void SetPrinterDiagnosticSink(std::function<void(const std::string&)> sink);
