// The printer abstraction's state machine and the paper list, on a scripted printer.
#include <gtest/gtest.h>

#include "tests/printing/error_text.h"

#include <string>
#include <vector>

#include "printing/paper_size.h"
#include "printing/printer.h"
#include "printing/printer_canvas.h"

namespace {

// Set by the fixture's SetUp and cleared in TearDown; Note drops calls while it is null, so
// printers made outside a fixture record nothing.
std::vector<std::string>* gCalls = nullptr;

void Note(const std::string& call) {
  if (gCalls) gCalls->push_back(call);
}

// Each document and page hook records its name; EndDoc records before it may throw, so a failed
// end still appears in the call log.
class TRecordingCanvas : public TPrinterCanvas {
 public:
  using TPrinterCanvas::TPrinterCanvas;
  void BeginDoc() override { Note("canvas.BeginDoc"); }
  void NewPage() override { Note("canvas.NewPage"); }
  void BeginPage() override { Note("canvas.BeginPage"); }
  void EndPage() override { Note("canvas.EndPage"); }
  void EndDoc() override {
    Note("canvas.EndDoc");
    if (FailEndDoc) throw EPrinter("canvas failed");
  }
  void ResetDoc() override { Note("canvas.ResetDoc"); }
  bool FailEndDoc = false;

 protected:
  void DoTextOut(int, int, const std::string& text) override { Note("text " + text); }
  // Ten pixels per character and 12 high, so "hello" measures 50 by 12.
  TTextSize DoTextExtent(const std::string& text) override { return {int(text.size()) * 10, 12}; }
  void DoStretchDraw(const TRect32&, const TCanvasBitmap&) override { Note("bitmap"); }
};

class TScriptedPrinter : public TPrinter {
 public:
  // Names are the printer list in order, and the first entry is the default.
  explicit TScriptedPrinter(std::vector<std::string> names) : Names(std::move(names)) {}
  ~TScriptedPrinter() override { Destroy(); }

  std::vector<std::string> Names;
  std::vector<std::string> Papers;
  std::vector<std::string> BinNames;
  std::string Current;
  std::string Paper;
  bool OwnNewPage = false;
  bool FailBeginDoc = false, FailEndDoc = false;
  // Each successful selection of index 0 counts it down while it is positive; the selection that
  // brings it to zero is refused. With 2, the first selection of the default succeeds and the
  // second returns -1.
  int RefuseDefaultAt = -1;  // refuses the default at this many selections of it from now
  // The counters let tests check how often the base lists printers, selects one or passes a paper
  // change down.
  int ListCount = 0, SelectCount = 0, SetPaperCount = 0;
  int Dpi = 300;
  TPageOrientation Orient = orPortrait;

  // The cast holds because DoCreateCanvas makes only TRecordingCanvas objects.
  TRecordingCanvas* RecordingCanvas() { return static_cast<TRecordingCanvas*>(&Canvas()); }

  void DoListPapers(std::vector<std::string>& list) override { list = Papers; }
  std::string DoGetPaperName() override { return Paper; }
  void DoSetPaperName(const std::string& name) override {
    ++SetPaperCount;
    Paper = name;
  }
  // The last paper is the default, so {"Small", "Big", "NoSize"} makes "NoSize" the default. With
  // Papers empty, the built-in-papers test shows the built-in list in use, with "Letter" as the
  // default.
  std::string DoGetDefaultPaperName() override { return Papers.empty() ? "" : Papers.back(); }
  // "NoSize" returns -1, which the paper object turns into the "no defined rectangle" error. Every
  // other paper is 1000 by 2000 with the printable area inset to 980 by 1960.
  int DoGetPaperBounds(const std::string& name, TPaperBounds& bounds) override {
    if (name == "NoSize") return -1;
    bounds.Physical = {0, 0, 1000, 2000};
    bounds.Printable = {10, 20, 990, 1980};
    return 1;
  }

 protected:
  void DoBeginDoc() override {
    Note("DoBeginDoc");
    if (FailBeginDoc) throw EPrinter("begin failed");
  }
  void DoNewPage() override { Note("DoNewPage"); }
  bool HasOwnNewPage() const override { return OwnNewPage; }
  void DoBeginPage() override { Note("DoBeginPage"); }
  void DoEndPage() override { Note("DoEndPage"); }
  // Only a normal end can fail; an aborted end always succeeds and returns 0, and a normal end
  // returns 42, which EndDoc passes back.
  int32_t DoEndDoc(bool aborted) override {
    Note(aborted ? "DoEndDoc(aborted)" : "DoEndDoc");
    if (FailEndDoc && !aborted) throw EPrinter("refused");
    return aborted ? 0 : 42;
  }
  void DoAbort() override { Note("DoAbort"); }
  void DoResetDoc() override { Note("DoResetDoc"); }
  void DoListPrinters(std::vector<std::string>& list) override {
    ++ListCount;
    list = Names;
  }
  void DoListBins(std::vector<std::string>& list) override { list = BinNames; }
  // Matching ignores letter case, but Current stores the caller's text, so SetPrinter("oTHER")
  // leaves Current as "oTHER".
  int DoSelectPrinter(const std::string& name) override {
    ++SelectCount;
    for (size_t i = 0; i < Names.size(); ++i)
      if (SameText(Names[i], name)) {
        if (i == 0 && RefuseDefaultAt > 0 && --RefuseDefaultAt == 0) return -1;
        Current = name;
        return static_cast<int>(i);
      }
    return -1;
  }
  // 300 dpi here becomes the canvas font's 300 pixels per inch once a document begins.
  int DoGetXDPI() override { return Dpi; }
  int DoGetYDPI() override { return Dpi; }
  TPageOrientation DoGetOrientation() override { return Orient; }
  void DoSetOrientation(TPageOrientation value) override { Orient = value; }
  std::unique_ptr<TPrinterCanvas> DoCreateCanvas() override { return std::make_unique<TRecordingCanvas>(this); }
};

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { gCalls = &Calls; }
  void TearDown() override { gCalls = nullptr; }
  std::vector<std::string> Calls;
};

// With no printers, the index is -1, the name is empty and the page width is 0. Selecting by index
// and setting copies fail with different messages.
TEST_F(PrinterTest, IndexAndNameWithAndWithoutPrinters) {
  TScriptedPrinter none({});
  EXPECT_EQ(none.PrinterIndex(), -1);
  EXPECT_EQ(none.PrinterName(), "");
  EXPECT_EQ(ErrorOf([&] { none.SetPrinterIndex(0); }), "No printers defined!");
  EXPECT_EQ(ErrorOf([&] { none.SetCopies(2); }), "No printers found.");
  EXPECT_EQ(none.PageWidth(), 0);

  TScriptedPrinter p({"Default", "Other", "Third"});
  EXPECT_EQ(p.PrinterIndex(), 0);
  EXPECT_EQ(p.PrinterName(), "Default");
  // The list was fetched once, when the printer was first queried.
  EXPECT_EQ(p.ListCount, 1);
  EXPECT_EQ(ErrorOf([&] { p.SetPrinterIndex(3); }), "Printer index out of range!");
  EXPECT_EQ(ErrorOf([&] { p.SetPrinterIndex(-2); }), "Printer index out of range!");
  p.SetPrinter("oTHER");  // letter case does not matter; the implementation gets the caller's text
  EXPECT_EQ(p.PrinterIndex(), 1);
  EXPECT_EQ(p.Current, "oTHER");
  EXPECT_EQ(ErrorOf([&] { p.SetPrinter("Missing"); }), "Printer \"Missing\" doesn't exist.");
  // An empty name leaves the selection unchanged.
  p.SetPrinter("");
  EXPECT_EQ(p.PrinterIndex(), 1);
}

TEST_F(PrinterTest, DefaultSelectionRefreshesAndRestoresOnRefusal) {
  TScriptedPrinter p({"Default", "Other"});
  p.SetPrinterIndex(1);
  int lists = p.ListCount;
  // Reselecting the current index does not list the printers again.
  p.SetPrinterIndex(1);  // same index: nothing
  EXPECT_EQ(p.ListCount, lists);
  p.SetPrinterIndex(-1);  // refreshes and selects the default
  EXPECT_EQ(p.ListCount, lists + 1);
  EXPECT_EQ(p.PrinterIndex(), 0);

  p.SetPrinterIndex(1);
  p.RefuseDefaultAt = 2;  // the refresh selects it once, then SetPrinter asks again
  // "*" asks for the default; when it is refused, the earlier selection at index 1 is kept.
  EXPECT_EQ(ErrorOf([&] { p.SetPrinter("*"); }), "Unable to set default printer!");
  EXPECT_EQ(p.PrinterIndex(), 1);
}

TEST_F(PrinterTest, RefreshKeepsSelectionByNameOrFallsBackToDefault) {
  TScriptedPrinter p({"A", "B", "C"});
  p.SetPrinter("C");
  p.Names = {"C", "A"};
  // After a refresh, the selection follows the name "C" to its new index 0.
  p.Refresh();
  EXPECT_EQ(p.PrinterIndex(), 0);
  EXPECT_EQ(p.PrinterName(), "C");
  p.SetPrinter("A");
  p.Names = {"C"};
  p.Refresh();  // A vanished: no error, the default reads as selected
  EXPECT_EQ(p.PrinterName(), "C");
}

// Document and page calls, and any canvas drawing, fail until BeginDoc. After it, a second
// BeginDoc and the setters fail until EndDoc.
TEST_F(PrinterTest, DocumentLifeCycleOrderAndStateChecks) {
  TScriptedPrinter p({"A"});
  EXPECT_EQ(ErrorOf([&] { p.BeginPage(); }), "Printer is not printing");
  EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }), "Printer is not printing");
  EXPECT_EQ(ErrorOf([&] { p.Abort(); }), "Printer is not printing");
  EXPECT_EQ(ErrorOf([&] { p.Canvas().TextOut(0, 0, "x"); }), "Printer is not printing");
  Calls.clear();
  p.BeginDoc();
  EXPECT_EQ(p.Canvas().Font().PixelsPerInch(), 300);
  EXPECT_EQ(ErrorOf([&] { p.BeginDoc(); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { p.SetRawMode(true); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { p.SetCopies(2); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { p.SetBinName("x"); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { p.Refresh(); }), "Printer is printing");
  p.Canvas().TextOut(1, 2, "hello");
  p.NewPage();  // no own page break: EndPage then BeginPage
  EXPECT_EQ(p.EndDoc(), 42);
  EXPECT_FALSE(p.Printing());
  // Each step calls the canvas hook before the printer hook. BeginDoc opens the first page and
  // EndDoc closes the last one before ending the document.
  std::vector<std::string> expected = {"canvas.BeginDoc", "DoBeginDoc",  "canvas.BeginPage", "DoBeginPage",
                                       "text hello",      "canvas.EndPage", "DoEndPage",      "canvas.BeginPage",
                                       "DoBeginPage",     "canvas.EndPage", "DoEndPage",      "canvas.EndDoc",
                                       "DoEndDoc"};
  EXPECT_EQ(Calls, expected);
}

TEST_F(PrinterTest, OwnNewPageCallsOnlyTheCanvasHook) {
  TScriptedPrinter p({"A"});
  p.OwnNewPage = true;
  p.BeginDoc();
  Calls.clear();
  p.NewPage();
  // With its own page break, NewPage calls just these two hooks, with no EndPage or BeginPage.
  EXPECT_EQ(Calls, (std::vector<std::string>{"canvas.NewPage", "DoNewPage"}));
  p.EndDoc();
}

TEST_F(PrinterTest, AbortEndsWithAbortedFlagAndAllowsANextDocument) {
  TScriptedPrinter p({"A"});
  p.BeginDoc();
  Calls.clear();
  p.Abort();
  // DoAbort comes first; then the open page and the document are closed with the aborted flag.
  // Aborted() reads false afterwards, and a new document can start.
  EXPECT_EQ(Calls, (std::vector<std::string>{"DoAbort", "canvas.EndPage", "DoEndPage", "canvas.EndDoc",
                                             "DoEndDoc(aborted)"}));
  EXPECT_FALSE(p.Printing());
  EXPECT_FALSE(p.Aborted());
  p.BeginDoc();
  EXPECT_EQ(p.EndDoc(), 42);
}

TEST_F(PrinterTest, FailuresInBeginDocOrEndDocLeaveThePrinterIdle) {
  TScriptedPrinter p({"A"});
  p.FailBeginDoc = true;
  // A throwing DoBeginDoc leaves the printer idle, so the next BeginDoc is allowed.
  EXPECT_EQ(ErrorOf([&] { p.BeginDoc(); }), "begin failed");
  EXPECT_FALSE(p.Printing());
  p.FailBeginDoc = false;
  p.FailEndDoc = true;
  p.BeginDoc();
  Calls.clear();
  // A refused end runs both reset hooks and leaves the printer idle, and so does a canvas that
  // throws in EndDoc.
  EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }), "refused");
  EXPECT_FALSE(p.Printing());
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), "DoResetDoc"), Calls.end());
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), "canvas.ResetDoc"), Calls.end());
  p.FailEndDoc = false;
  p.BeginDoc();
  p.RecordingCanvas()->FailEndDoc = true;
  EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }), "canvas failed");
  EXPECT_FALSE(p.Printing());
  p.RecordingCanvas()->FailEndDoc = false;
  p.BeginDoc();
  EXPECT_EQ(p.EndDoc(), 42);
}

TEST_F(PrinterTest, RawModeHasNoCanvas) {
  TScriptedPrinter p({"A"});
  // The canvas is created before raw mode, to show that raw mode refuses even an existing canvas.
  p.Canvas();  // exists from before
  p.SetRawMode(true);
  EXPECT_EQ(ErrorOf([&] { p.Canvas(); }), "Canvas not allowed in Raw Mode");
  EXPECT_EQ(ErrorOf([&] { p.RequireRawMode(false); }), "Printer is in Raw Mode");
  p.SetRawMode(false);
  EXPECT_EQ(ErrorOf([&] { p.RequireRawMode(true); }), "Printer is not in Raw Mode");
  // A caller-supplied message replaces the default text.
  EXPECT_EQ(ErrorOf([&] { p.RequireRawMode(true, "custom"); }), "custom");
  p.SetRawMode(true);
  Calls.clear();
  p.BeginDoc();
  int64_t written = -1;
  // The base Write accepts no bytes, reports 0 written and returns false.
  EXPECT_FALSE(p.Write("ab", 2, written));  // the base takes no bytes
  EXPECT_EQ(written, 0);
  p.EndDoc();
  // In raw mode no canvas hook runs at any step of the document.
  for (const auto& call : Calls) EXPECT_EQ(call.rfind("canvas.", 0), std::string::npos) << call;
}

TEST_F(PrinterTest, CopiesAndBinWarning) {
  TScriptedPrinter p({"A"});
  EXPECT_EQ(p.Copies(), 1);
  std::vector<std::string> lines;
  SetPrinterDiagnosticSink([&](const std::string& line) { lines.push_back(line); });
  // With no bins listed, any name is taken without a warning; once a bin list exists, an unlisted
  // name sends one warning line to the sink.
  p.SetBinName("Tray 9");  // no bins: silent
  p.BinNames = {"Upper"};
  p.SetBinName("Tray 9");
  // Clearing the sink keeps later tests' warnings out of this lambda, which captures a local that
  // goes out of scope.
  SetPrinterDiagnosticSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"Warning: bin Tray 9 is not allowed"}));
}

TEST_F(PrinterTest, BuiltInPapersAt300Dpi) {
  TScriptedPrinter p({"A"});
  TPaperSize& paper = p.PaperSize();
  // With no papers of its own, the printer uses the built-in list. At 300 dpi, Letter is 8.5 by 11
  // inches, or 2550 by 3300 pixels, and Legal is 8.5 by 14, or 2550 by 4200.
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_EQ(paper.DefaultPaperName(), "Letter");
  EXPECT_EQ(paper.PaperName(), "Letter");
  struct {
    const char* Name;
    int W, H;
  } cases[] = {{"A4", 2479, 3508}, {"Letter", 2550, 3300}, {"Legal", 2550, 4200}};
  for (const auto& c : cases) {
    TPaperBounds b = paper.GetPaperBounds(c.Name);
    EXPECT_EQ(b.Physical, (TRect32{0, 0, c.W, c.H})) << c.Name;
    EXPECT_EQ(b.Printable, b.Physical) << c.Name;
  }
  // The name matches regardless of letter case and is stored in its listed spelling; an
  // unsupported name throws and keeps "A4".
  paper.SetPaperName("a4");
  EXPECT_EQ(paper.PaperName(), "A4");
  EXPECT_EQ(ErrorOf([&] { paper.SetPaperName("Tabloid"); }), "Paper \"Tabloid\" not supported!");
  EXPECT_EQ(paper.PaperName(), "A4");
  // Landscape swaps the width and height of both rectangles and of the page width.
  p.SetOrientation(orLandscape);
  EXPECT_EQ(paper.PaperBounds().Physical, (TRect32{0, 0, 3508, 2479}));
  EXPECT_EQ(paper.PaperBounds().Printable, (TRect32{0, 0, 3508, 2479}));
  EXPECT_EQ(p.PageWidth(), 3508);
}

TEST_F(PrinterTest, ImplementationPapersAndPerPrinterCache) {
  TScriptedPrinter p({"A", "B"});
  p.Papers = {"Small", "Big", "NoSize"};
  TPaperSize& paper = p.PaperSize();
  // The current paper is empty, so it reads as the default, "NoSize".
  EXPECT_EQ(paper.DefaultPaperName(), "NoSize");
  EXPECT_EQ(paper.PaperName(), "NoSize");  // empty current paper reads as the default
  paper.SetPaperName("Big");
  paper.SetPaperName("Big");  // the current paper again: not passed on
  EXPECT_EQ(p.SetPaperCount, 1);
  EXPECT_EQ(ErrorOf([&] { paper.GetPaperBounds("NoSize"); }), "The paper \"NoSize\" has no defined rectangle!");
  // Page size is the printable rectangle of "Big": 990 - 10 = 980 wide and 1980 - 20 = 1960 high.
  EXPECT_EQ(p.PageWidth(), 980);
  EXPECT_EQ(p.PageHeight(), 1960);

  p.Papers = {"Other"};
  // The paper list is cached per printer, so changing Papers has no effect until another printer
  // is selected.
  EXPECT_EQ(paper.SupportedPapers().size(), 3u);  // same printer: kept
  p.SetPrinter("B");
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"Other"}));
  // Another printer at the same position after a refresh has its own list.
  p.Names = {"A", "C"};
  p.Papers = {"FromC"};
  p.Refresh();
  p.SetPrinter("C");
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"FromC"}));
}

TEST_F(PrinterTest, CanvasWithoutPrinterDefaults) {
  // Without a printer, the canvas falls back to 300 dpi, a 2479 by 3508 portrait page, and drawing
  // that needs no open document.
  TRecordingCanvas canvas(nullptr);
  EXPECT_EQ(canvas.XDPI(), 300);
  EXPECT_EQ(canvas.YDPI(), 300);
  EXPECT_EQ(canvas.PageWidth(), 2479);
  EXPECT_EQ(canvas.PageHeight(), 3508);
  EXPECT_EQ(canvas.Orientation(), orPortrait);
  canvas.TextOut(0, 0, "free");  // no printer: no document needed
  TCanvasFont font;
  font.SetSize(12);
  font.SetPixelsPerInch(600);
  // 12 points at 600 pixels per inch is 12 × 600 / 72 = 100 pixels high.
  EXPECT_EQ(font.Height(), 100);
  EXPECT_EQ(font.Size(), 12);
}

TEST_F(PrinterTest, GlobalPrinterIsInstalledExplicitly) {
  // No global printer exists until one is installed, and installing nullptr clears it.
  EXPECT_EQ(GlobalPrinter(), nullptr);
  SetGlobalPrinter(std::make_unique<TScriptedPrinter>(std::vector<std::string>{"A"}));
  ASSERT_NE(GlobalPrinter(), nullptr);
  EXPECT_EQ(GlobalPrinter()->PrinterName(), "A");
  SetGlobalPrinter(nullptr);
  EXPECT_EQ(GlobalPrinter(), nullptr);
}

TEST_F(PrinterTest, DestructionAbortsAnOpenDocument) {
  auto p = std::make_unique<TScriptedPrinter>(std::vector<std::string>{"A"});
  p->BeginDoc();
  Calls.clear();
  // Destroying a printer mid-document ends the document with the aborted flag.
  p.reset();
  EXPECT_NE(std::find(Calls.begin(), Calls.end(), "DoEndDoc(aborted)"), Calls.end());
}

}  // namespace
