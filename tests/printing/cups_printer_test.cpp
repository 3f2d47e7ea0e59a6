// TCUPSPrinter against the private cupsd: printers, papers, trays, options in the submitted
// jobs, raw output through the capture backend, refusals.
#include <gtest/gtest.h>

#include "tests/printing/error_text.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "printing/cups_printer.h"
#include "tests/printing/cups_test_support.h"
#include "printing/paper_size.h"
#include "tests/support/test_doubles.h"

namespace {

// Reports whether anything exists at the path, using access with F_OK, so the spool-file checks
// below also count a directory or a dangling entry as present.
bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Prints one raw document in a single Write call and returns the job id from EndDoc. Raw mode is
// left switched on afterwards, which later steps in the same test rely on.
int32_t PrintRaw(TCUPSPrinter& p, const std::string& bytes) {
  p.SetRawMode(true);
  p.BeginDoc();
  int64_t written = 0;
  EXPECT_TRUE(p.Write(bytes.data(), static_cast<int64_t>(bytes.size()), written));
  EXPECT_EQ(written, static_cast<int64_t>(bytes.size()));
  return p.EndDoc();
}

// Each test in this fixture starts with VLMR_REQUIRE_CUPSD.
class CupsPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { VLMR_REQUIRE_CUPSD(); }
};

// The private cupsd's default queue, vlmr_ps, must come first. Every other fixture queue must
// appear exactly once. The total length is not checked.
TEST_F(CupsPrinterTest, ListsEveryQueueOnceWithTheDefaultFirst) {
  TCUPSPrinter p;
  const auto& list = p.Printers();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], "vlmr_ps");
  for (const char* name : {"vlmr_raw", "vlmr_slow", "vlmr_fail", "vlmr_stopped"})
    EXPECT_EQ(std::count(list.begin(), list.end(), name), 1) << name;
  EXPECT_EQ(p.PrinterName(), "vlmr_ps");
}

TEST_F(CupsPrinterTest, SelectionRefreshAndPrinterFacts) {
  TCUPSPrinter p;
  // The name is given in capitals but comes back as the queue's own spelling, so selection ignores
  // case.
  p.SetPrinter("VLMR_STOPPED");
  EXPECT_EQ(p.PrinterName(), "vlmr_stopped");
  EXPECT_EQ(p.PrinterState(), stStopped);
  EXPECT_TRUE(p.AcceptsJobs());
  EXPECT_EQ(p.PrinterType(), pcLocal);
  EXPECT_FALSE(p.IsShared());
  EXPECT_EQ(p.DeviceURI(), "capture:" + CaptureDir());
  p.Refresh();
  EXPECT_EQ(p.PrinterName(), "vlmr_stopped");
  EXPECT_EQ(ErrorOf([&] { p.SetPrinter("no_such_queue"); }), "Printer \"no_such_queue\" doesn't exist.");
  // Index -1 selects the default queue again, which is why the state changes from stopped to idle.
  p.SetPrinterIndex(-1);
  EXPECT_EQ(p.PrinterName(), "vlmr_ps");
  EXPECT_EQ(p.PrinterState(), stIdle);
  EXPECT_EQ(p.Orientation(), orPortrait);
  EXPECT_EQ(p.Copies(), 1);

  // The values are appended to what the list already holds ("before" stays at the front). A null
  // list raises instead.
  std::vector<std::string> values = {"before"};
  p.GetEnumAttributeString("number-up-supported", &values);
  EXPECT_EQ(values, (std::vector<std::string>{"before", "1", "2", "4", "6", "9", "16"}));
  EXPECT_EQ(ErrorOf([&] { p.GetEnumAttributeString("number-up-supported", nullptr); }), "Lst must be assigned");
  // Enums and booleans as their text.
  values.clear();
  p.GetEnumAttributeString("orientation-requested-supported", &values);
  EXPECT_EQ(values, (std::vector<std::string>{"portrait", "landscape", "reverse-landscape", "reverse-portrait"}));
  EXPECT_EQ(p.GetAttributeString("printer-state", ""), "idle");
  EXPECT_EQ(p.GetAttributeString("printer-is-accepting-jobs", ""), "true");
  EXPECT_EQ(p.GetAttributeString("copies-default", ""), "1");
  std::vector<std::string> lines;
  // The sink lambda holds a reference to the local lines vector, so it is cleared before the test
  // returns.
  SetPrinterDiagnosticSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(p.GetAttributeString("no-such-attribute", "dflt"), "dflt");
  SetPrinterDiagnosticSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"TCUPSPrinter.GetAttributeString failed: aName=\"no-such-attribute\""}));
}

// These numbers come from vlmr_ps at 300 x 600 dpi. A4's 595 points across give 595*300/72 = 2479,
// and its 842 down give 842*600/72 = 7017. The printable origin (18, 36) points becomes (75, 300).
TEST_F(CupsPrinterTest, PPDPapersBoundsAndResolution) {
  TCUPSPrinter p;
  TPaperSize& paper = p.PaperSize();
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"A4", "Letter", "Legal", "Postcard"}));
  EXPECT_EQ(paper.DefaultPaperName(), "A4");
  EXPECT_EQ(paper.PaperName(), "A4");
  EXPECT_EQ(p.XDPI(), 300);
  EXPECT_EQ(p.YDPI(), 600);
  TPaperBounds a4 = paper.PaperBounds();
  EXPECT_EQ(a4.Physical, (TRect32{0, 0, 2479, 7017}));
  EXPECT_EQ(a4.Printable, (TRect32{75, 300, 2404, 6717}));
  // In landscape the sheet's axes swap under the unequal resolution: 842*300/72 = 3508 across and
  // 595*600/72 = 4958 down. The origin becomes 36*300/72 = 150 and 18*600/72 = 150. PageWidth is
  // the printable width, 3358 - 150 = 3208.
  p.SetOrientation(orLandscape);
  a4 = paper.PaperBounds();
  EXPECT_EQ(a4.Physical, (TRect32{0, 0, 3508, 4958}));
  EXPECT_EQ(a4.Printable, (TRect32{150, 150, 3358, 4808}));
  EXPECT_EQ(p.PageWidth(), 3208);
  p.SetOrientation(orPortrait);
  EXPECT_EQ(ErrorOf([&] { paper.GetPaperBounds("Postcard"); }), "The paper \"Postcard\" has no defined rectangle!");
  EXPECT_EQ(ErrorOf([&] { paper.GetPaperBounds("Tabloid"); }), "Paper \"Tabloid\" not supported!");
  paper.SetPaperName("letter");
  EXPECT_EQ(p.GetOption("PageSize"), "letter");

  // Each case starts from an empty option list. "1200X600" shows that an upper-case X and no "dpi"
  // suffix are accepted, while "fast" and a zero axis both fall back to 300 x 300.
  struct {
    const char* Text;
    int X, Y;
  } cases[] = {{"600dpi", 600, 600}, {"300x600dpi", 300, 600}, {"1200X600", 1200, 600},
               {"fast", 300, 300},   {"0x600dpi", 300, 300}};
  for (const auto& c : cases) {
    p.FreeOptions();
    p.SetOption("Resolution", c.Text);
    EXPECT_EQ(p.XDPI(), c.X) << c.Text;
    EXPECT_EQ(p.YDPI(), c.Y) << c.Text;
  }
  // At 300 dpi on both axes, A4 is 842*300/72 = 3508 pixels tall, and landscape simply swaps the
  // two sides.
  p.FreeOptions();
  p.SetOption("Resolution", "300dpi");
  EXPECT_EQ(paper.GetPaperBounds("A4").Physical, (TRect32{0, 0, 2479, 3508}));
  p.SetOrientation(orLandscape);
  EXPECT_EQ(paper.GetPaperBounds("A4").Physical, (TRect32{0, 0, 3508, 2479}));

  // A queue without PPD: built-in papers and the default resolution.
  p.SetPrinter("vlmr_raw");
  // Without a PPD the built-in list starts with Letter, the resolution is 300 on both axes and
  // there are no trays.
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_EQ(p.XDPI(), 300);
  EXPECT_EQ(p.YDPI(), 300);
  EXPECT_TRUE(p.Bins().empty());
}

TEST_F(CupsPrinterTest, TraysAndOptionLists) {
  TCUPSPrinter p;
  EXPECT_EQ(p.Bins(), (std::vector<std::string>{"Upper Tray", "Lower Tray", "Manual Feed"}));
  // The tray is chosen by its display text but stored as the PPD keyword, so "Lower Tray" becomes
  // InputSlot=Lower. GetPPDChoices returns the default's index, 0.
  p.SetBinName("Lower Tray");
  EXPECT_EQ(p.GetOption("InputSlot"), "Lower");
  std::vector<std::string> texts, keywords;
  EXPECT_EQ(p.GetPPDChoices("InputSlot", &texts, &keywords), 0);  // the default, Upper
  EXPECT_EQ(keywords, (std::vector<std::string>{"Upper", "Lower", "Manual"}));
  EXPECT_EQ(p.GetPPDAttribute("VlmrTestAttribute"), "hello");
  EXPECT_EQ(p.GetPPDAttribute("NoSuchAttribute"), "");

  // A copy count equal to the default stores no option, and 0 reads back as 1. doDefault clears
  // sides and reads back as simplex.
  p.SetCopies(1);  // equals the default: no option
  EXPECT_EQ(p.GetOption("copies"), "");
  p.SetCopies(0);
  EXPECT_EQ(p.Copies(), 1);
  p.SetCopies(3);
  EXPECT_EQ(p.GetOption("copies"), "3");
  EXPECT_EQ(p.Copies(), 3);
  p.SetDuplex(doDefault);
  EXPECT_EQ(p.Duplex(), doSimplex);
  EXPECT_EQ(p.GetOption("sides"), "");
  p.SetDuplex(doDuplexShortEdge);
  EXPECT_EQ(p.Duplex(), doDuplexShortEdge);

  // The saved copy survives the printer switch, which empties the live list. Merging it back into
  // vlmr_ps keeps the valid InputSlot and job-sheets, but drops the unknown Duplex choice and
  // copies.
  TCupsOptions saved = p.CopyOptions();
  saved.Set("job-sheets", "none");
  saved.Set("Duplex", "NoSuchChoice");
  p.SetPrinter("vlmr_raw");
  EXPECT_EQ(p.GetOption("copies"), "");  // another printer starts with an empty list
  p.SetPrinter("vlmr_ps");
  p.MergeOptions(std::move(saved));
  EXPECT_EQ(p.GetOption("InputSlot"), "Lower");
  EXPECT_EQ(p.GetOption("job-sheets"), "none");
  EXPECT_EQ(p.GetOption("Duplex"), "");
  EXPECT_EQ(p.GetOption("copies"), "");  // not a PPD choice
}

TEST_F(CupsPrinterTest, CopiesDuplexAndTitleReachTheJob) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");
  p.SetCopies(2);
  p.SetDuplex(doDuplexLongEdge);
  p.Title = "first job";
  int32_t id = PrintRaw(p, "copies and duplex\n");
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitForCapture("vlmr_raw", id).empty());
  // The options are checked on the job the cupsd accepted, and the title is also checked in the
  // capture backend's record.
  auto job = JobAttributes(id);
  EXPECT_EQ(job["copies"], "2");
  EXPECT_EQ(job["sides"], "two-sided-long-edge");
  EXPECT_EQ(job["job-name"], "first job");
  EXPECT_EQ(CaptureInfo("vlmr_raw", id)["title"], "first job");
  EXPECT_EQ(p.GetOption("copies"), "2");  // the options outlive the document

  // Returning to doDefault must remove sides from the next job entirely rather than send a value.
  p.SetDuplex(doDefault);
  p.Title = "second job";
  id = PrintRaw(p, "no sides\n");
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitForCapture("vlmr_raw", id).empty());
  job = JobAttributes(id);
  EXPECT_EQ(job.count("sides"), 0u) << job["sides"];
  EXPECT_EQ(job["job-name"], "second job");
}

TEST_F(CupsPrinterTest, RawBytesArriveExactlyAndTheSpoolFileGoes) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");
  std::string bytes;
  // The i*7 % 256 pattern gives every byte value, zero included, so the capture comparison would
  // catch bytes that were lost or translated.
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  p.SetRawMode(true);
  p.BeginDoc();
  std::string spool = p.SpoolFileName();
  EXPECT_TRUE(spool.size() > 4 && spool.compare(spool.size() - 4, 4, ".raw") == 0) << spool;
  EXPECT_NE(spool.find("/OutPrinter_"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  // The spool file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int64_t written;
  // The two writes must arrive concatenated. After EndDoc the spool file is gone and the raw size
  // is back to 0.
  p.Write(bytes.data(), 1000, written);
  p.Write(bytes.data() + 1000, 2000, written);
  int32_t id = p.EndDoc();
  ASSERT_GT(id, 0);
  EXPECT_FALSE(FileExists(spool));
  EXPECT_EQ(p.RawDataSize(), 0);
  EXPECT_EQ(WaitForCapture("vlmr_raw", id), bytes);
}

TEST_F(CupsPrinterTest, EmptyAndAbortedRawDocumentsSendNothing) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");
  p.SetRawMode(true);
  p.BeginDoc();
  std::string spool = p.SpoolFileName();
  // A raw document with no bytes fails at EndDoc, naming the spool file. It still leaves the
  // printer idle with a count of 0 and the spool file removed.
  EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }), "Unable to write to \"" + spool + "\"");
  EXPECT_FALSE(p.Printing());
  EXPECT_EQ(p.BeginDocCount(), 0);
  EXPECT_FALSE(FileExists(spool));

  p.BeginDoc();
  int64_t written;
  p.Write("aborted bytes", 13, written);
  spool = p.SpoolFileName();
  // Abort discards the written bytes and their file, so the next job carries only its own bytes.
  p.Abort();
  EXPECT_EQ(p.BeginDocCount(), 0);
  EXPECT_FALSE(FileExists(spool));
  int32_t id = PrintRaw(p, "only these");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForCapture("vlmr_raw", id), "only these");
  EXPECT_EQ(ErrorOf([&] {
              p.SetRawMode(false);
              int64_t w;
              p.Write("x", 1, w);
            }),
            "Printer is not in Raw Mode");
}

TEST_F(CupsPrinterTest, RefusedJobRaisesAndTheNextOnePrints) {
  TCUPSPrinter p;
  ASSERT_EQ(p.PrinterName(), "vlmr_ps");
  // This format makes the cupsd refuse the job. The error must begin with "CUPS printing: ", carry
  // some text after it and name the attribute, while the spool file is still removed.
  p.SetOption("document-format", "application/x-vlmr-unknown");  // CUPS refuses the document
  p.SetRawMode(true);
  p.BeginDoc();
  std::string spool = p.SpoolFileName();
  int64_t written;
  p.Write("refused", 7, written);
  std::string error = ErrorOf([&] { p.EndDoc(); });
  EXPECT_EQ(error.rfind("CUPS printing: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("CUPS printing: ").size());
  EXPECT_FALSE(p.Printing());
  EXPECT_NE(error.find("document-format"), std::string::npos) << error;
  EXPECT_FALSE(FileExists(spool));
  // The printer stays usable after the refusal.
  p.SetPrinter("vlmr_raw");
  int32_t id = PrintRaw(p, "after the refusal");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForCapture("vlmr_raw", id), "after the refusal");
  EXPECT_EQ(ErrorOf([&] { p.PrintFile(""); }), "TCUPSPrinter.PrintFile missing Filename");
}

TEST_F(CupsPrinterTest, SpoolsIntoHomeTmpWhenItIsWritable) {
  TScratchDir home;
  ASSERT_EQ(::mkdir(home.File("tmp").c_str(), 0700), 0);
  // USER and HOME are set for the scope of the test. Because HOME/tmp exists and is writable, the
  // spool file is created there.
  TEnvScope user("USER", "vlmr-test-user");
  TEnvScope homeVar("HOME", home.Path());
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");
  p.SetRawMode(true);
  p.BeginDoc();
  EXPECT_EQ(p.SpoolFileName().rfind(home.Path() + "/tmp/OutPrinter_", 0), 0u) << p.SpoolFileName();
  p.Abort();
}

TEST_F(CupsPrinterTest, BeginDocTwiceAtTheImplementationRaises) {
  TCUPSPrinter p;
  p.SetPrinter("vlmr_raw");
  p.SetRawMode(true);
  p.BeginDoc();
  // A second BeginDoc while printing raises. Abort brings the count back down so that a later
  // BeginDoc succeeds.
  EXPECT_EQ(ErrorOf([&] { p.BeginDoc(); }), "Printer is printing");
  p.Abort();
  p.BeginDoc();  // the count went back to 0
  p.Abort();
}

// A queue deleted and added again under its name without a PPD (or any PPD that cannot be
// fetched) must not keep the old PPD's papers, and the paper calls must not chase each other.
TEST_F(CupsPrinterTest, QueueAddedAgainWithoutItsPPDFallsBackToTheBuiltInPapers) {
  TTestQueue queue("vlmr_readded", true);
  TCUPSPrinter p;
  p.SetPrinter(queue.Name());
  TPaperSize& paper = p.PaperSize();
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"A4", "Letter", "Legal", "Postcard"}));
  paper.SetPaperName("Legal");

  // After the re-add without a PPD, the earlier Legal choice is not kept: the paper falls back to
  // the built-in default, Letter.
  queue.ReAdd(false);
  p.Refresh();
  ASSERT_EQ(p.PrinterName(), queue.Name());
  EXPECT_EQ(p.DoGetPaperName(), "Letter");
  EXPECT_EQ(p.DoGetDefaultPaperName(), "Letter");
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_EQ(paper.PaperName(), "Letter");
  // The paper name is matched without regard to case. Postcard exists only in the PPD, so it is
  // refused and the A4 selection stays.
  p.DoSetPaperName("a4");
  EXPECT_EQ(paper.PaperName(), "A4");
  EXPECT_EQ(paper.PaperBounds().Physical, (TRect32{0, 0, 2479, 3508}));
  EXPECT_EQ(ErrorOf([&] { p.DoSetPaperName("Postcard"); }), "Paper \"Postcard\" not supported!");
  EXPECT_EQ(paper.PaperName(), "A4");

  // And back: the refresh reads the papers of the new PPD.
  queue.ReAdd(true);
  // Re-adding with the PPD brings back its four papers and its default, A4.
  p.Refresh();
  EXPECT_EQ(paper.SupportedPapers(), (std::vector<std::string>{"A4", "Letter", "Legal", "Postcard"}));
  EXPECT_EQ(paper.PaperName(), "A4");
}

}  // namespace
