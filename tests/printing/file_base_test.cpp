// The printable file base: page ranges, manual-duplex passes and what PrintFile makes of a
// description; the document guard of the drawn kinds; the raw, DOC, XLS and lpr kinds (lpr
// through a recording stand-in first on PATH).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>
#include <chrono>

#include <cups/cups.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/streams.h"
#include "printing/files/file_base.h"
#include "printing/files/file_generic.h"
#include "tests/support/qt_test_loop.h"
#include "printing/files/file_raw.h"
#include "printing/files/file_wdoc.h"
#include "printing/files/file_wxls.h"
#include "printing/custom_paper_size.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/test_doubles.h"

namespace {

// A paged kind that records the page lists it is asked to print.
class TPagedFile : public TFileBase {
 public:
  // Builds the file path from "/tmp/pfg1/" and the job's FileName, so it is absolute, and keeps
  // Pages as the count GetPageCount reports.
  TPagedFile(TPrinter& printer, TJobFileInfo& info, int pages)
      : TFileBase("/tmp/pfg1/" + info.FileName, printer, info), Pages(pages) {}
  // Records each page list in call order and hands out job ids 100, 101 and so on, so a single
  // pass makes PrintFile return 100 and a two-pass duplex print returns 101, the id of the last
  // pass.
  int32_t PrintPages(const TPageList& pages) override {
    Printed.push_back(pages);
    return NextJobId++;
  }
  // Counts its calls so that a test can check how often validation asks for the page count.
  int32_t GetPageCount() override {
    ++CountCalls;
    return Pages;
  }
  int Pages;
  int CountCalls = 0;
  int32_t NextJobId = 100;
  std::vector<TPageList> Printed;
};

// A paged kind whose job id is unknown, so that PrintFile looks it up.
class TUnknownJobFile : public TPagedFile {
 public:
  using TPagedFile::TPagedFile;
  // Records the pages like its base but returns job id 0, the case in which PrintFile asks the
  // CUPS server for the job.
  int32_t PrintPages(const TPageList& pages) override {
    TPagedFile::PrintPages(pages);
    return 0;
  }
};

// Points libcups at a server that is not there for one test.
class TNoCupsServer {
 public:
  // libcups then fails to connect for the rest of the scope; passing nullptr in the destructor
  // puts back libcups's default server choice.
  TNoCupsServer() { cupsSetServer("/nonexistent/vlmr-test/cups.sock"); }
  ~TNoCupsServer() { cupsSetServer(nullptr); }
};

class FileBaseTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with an empty Events list and
  // empty Bytes.
  TRecordingPrinter Printer;
};

TEST_F(FileBaseTest, PageRangesForFivePages) {
  TJobFilePDFInfo info;
  info.FileName = "a.pdf";
  TPagedFile file(Printer, info, 5);
  // Spaces around numbers and separators, a blank range, leading zeros and repeated pages are all
  // accepted for five pages.
  for (const char* range : {"1-5", "1,3,5", "2-2", "1 - 3 , 5", " ", "", "5", "005", "1-5,1-5"})
    EXPECT_TRUE(file.ValidatePageRange(range)) << '"' << range << '"';
  // Rejected: page 0, pages past the count, reversed ranges, empty parts, leading or trailing
  // separators, signs, decimals, numbers too large for an integer and a tab.
  for (const char* range : {"0", "6", "4-6", "3-2", "1,,2", "1, ", ",1", "1-2-3", "-3", "3-", "a", "1.5", "+1", "-",
                            "0-2", ",", "1;2", "99999999999999999999", "1-99999999999999999999", "1\t"})
    EXPECT_FALSE(file.ValidatePageRange(range)) << '"' << range << '"';
}

TEST_F(FileBaseTest, ValidationReadsThePageCountOnce) {
  TJobFilePDFInfo info;
  TPagedFile file(Printer, info, 5);
  // Six parts, yet the count is read only once.
  EXPECT_TRUE(file.ValidatePageRange("1,2,3,4,5,1-5"));
  EXPECT_EQ(file.CountCalls, 1);
}

TEST_F(FileBaseTest, ARangeSelectsABoundedNumberOfPages) {
  TJobFilePDFInfo info;
  info.FileName = "big.pdf";
  TPagedFile file(Printer, info, 1000);
  std::string range = "1-1000";
  // n parts of 1000 pages each select n × 1000 pages, exactly kMaxSelectedPages, which the
  // expansion below must still allow.
  for (size_t i = 1; i < kMaxSelectedPages / 1000; ++i) range += ",1-1000";
  EXPECT_TRUE(file.ValidatePageRange(range));
  EXPECT_EQ(file.ExpandPageRange(range, false, false, 0).size(), kMaxSelectedPages);
  // One page more passes the limit: validation fails, and expansion throws the file's name
  // followed by "Invalid Page Range".
  range += ",1";
  EXPECT_FALSE(file.ValidatePageRange(range));
  EXPECT_EQ(ErrorOf([&] { file.ExpandPageRange(range, false, false, 0); }), "big.pdf: Invalid Page Range");
}

TEST_F(FileBaseTest, ExpandedPagesInPrintOrder) {
  struct TCase {
    const char* Range;
    bool Duplex, Reverse;
    int Pass;
    TPageList Pages;
  } cases[] = {
      {"1-5", false, false, 0, {"1", "2", "3", "4", "5"}},
      {"1-5", false, false, 7, {"1", "2", "3", "4", "5"}},  // pass ignored without duplex
      {"3,1-2,3", false, false, 0, {"3", "1", "2", "3"}},
      {"3,1-2,3", false, true, 0, {"3", "2", "1", "3"}},
      {"003, 1", false, false, 0, {"003", "1"}},
      {"1-5", true, false, 0, {"4", "2"}},
      {"1-5", true, false, 1, {"1", "3", "5"}},
      {"1-5", true, true, 0, {"2", "4"}},
      {"1-5", true, true, 1, {"5", "3", "1"}},
      {"1-4", true, false, 0, {"4", "2"}},
      {"1-4", true, false, 1, {"1", "3"}},
      {"1-5", true, false, 2, {}},
      {"1-5", true, false, -1, {}},
      {"1", true, false, 0, {}},
      {"1", true, false, 1, {"1"}},
      {"1-2", true, true, 0, {"1"}},
      {"1-2", true, true, 1, {"2"}},
      {"1-0", false, false, 0, {}},
      {"  ", false, false, 0, {}},
  };
  TJobFilePDFInfo info;
  TPagedFile file(Printer, info, 5);
  // With Reverse the list is turned round first; pass 0 then takes its 2nd, 4th… entries in
  // reverse order and pass 1 its 1st, 3rd… in order. For "1-5" reversed, 5,4,3,2,1 gives pass 0 =
  // 2,4 and pass 1 = 5,3,1. Passes other than 0 and 1 give nothing.
  for (const TCase& c : cases)
    EXPECT_EQ(file.ExpandPageRange(c.Range, c.Duplex, c.Reverse, c.Pass), c.Pages)
        << c.Range << " duplex " << c.Duplex << " reverse " << c.Reverse << " pass " << c.Pass;
}

TEST_F(FileBaseTest, ReverseStringListLeavesItsArgumentAlone) {
  TPageList list = {"1", "2", "3"};
  EXPECT_EQ(TFileBase::ReverseStringList(list), (TPageList{"3", "2", "1"}));
  EXPECT_EQ(list, (TPageList{"1", "2", "3"}));
  EXPECT_TRUE(TFileBase::ReverseStringList({}).empty());
}

TEST_F(FileBaseTest, PrintFileFollowsTheDescription) {
  struct TCase {
    const char* Range;
    bool Duplex, Reverse, Prompt;
    int Pages;
    std::vector<TPageList> Printed;
    int Prompts;
    int32_t Result;
    const char* StoredRange;
  } cases[] = {
      {"3,1-2,3", false, false, true, 5, {{"3", "1", "2", "3"}}, 0, 100, "3,1-2,3"},
      {"3,1-2,3", false, true, true, 5, {{"3", "2", "1", "3"}}, 0, 100, "3,1-2,3"},
      {"", false, false, true, 3, {{"1", "2", "3"}}, 0, 100, "1-3"},
      {"", false, false, true, 0, {{}}, 0, 100, "1-0"},
      {"   ", false, false, true, 3, {{}}, 0, 100, "   "},
      {"", true, false, true, 1, {{}, {"1"}}, 1, 101, "1-1"},
      {"", true, false, false, 3, {{"2"}, {"1", "3"}}, 0, 101, "1-3"},
      {"1-2", true, true, true, 2, {{"1"}, {"2"}}, 1, 101, "1-2"},
  };
  // An empty range is stored back as "1-<count>", "1-0" for an empty file. A blank range is kept
  // and prints an empty list. A duplex job prints both passes, even an empty first one.
  for (const TCase& c : cases) {
    TJobFileTXTInfo info;
    info.FileName = "notes.txt";
    info.PageRange = c.Range;
    info.ManualDuplex = c.Duplex;
    info.Reverse = c.Reverse;
    info.DuplexMessage = "Turn the pages";
    std::vector<std::string> prompts;
    // Without a callback, no prompt is shown, but both duplex passes are still printed.
    if (c.Prompt) info.OnDuplexPrompt = [&](const std::string& message) { prompts.push_back(message); };
    TPagedFile file(Printer, info, c.Pages);
    EXPECT_EQ(file.PrintFile(), c.Result) << c.Range;
    EXPECT_EQ(file.Printed, c.Printed) << c.Range;
    EXPECT_EQ(static_cast<int>(prompts.size()), c.Prompts) << c.Range;
    if (!prompts.empty()) {
      EXPECT_EQ(prompts[0], "Turn the pages");
    }
    EXPECT_EQ(info.PageRange, c.StoredRange);
  }
}

// The prompt records how many passes were printed when it ran: 1 means after the first pass and
// before the second.
TEST_F(FileBaseTest, PromptComesBetweenThePasses) {
  TJobFilePDFInfo info;
  info.ManualDuplex = true;
  size_t printedAtPrompt = 99;
  TPagedFile* seen = nullptr;
  info.OnDuplexPrompt = [&](const std::string&) { printedAtPrompt = seen->Printed.size(); };
  TPagedFile file(Printer, info, 4);
  // Set after construction, because the file must exist before the callback can read its Printed
  // list.
  seen = &file;
  file.PrintFile();
  EXPECT_EQ(printedAtPrompt, 1u);
  EXPECT_EQ(file.Printed.size(), 2u);
}

TEST_F(FileBaseTest, InvalidRangeFailsBeforeAnythingIsPrinted) {
  TJobFilePDFInfo info;
  info.FileName = "report.pdf";
  info.PageRange = "4-6";
  TPagedFile file(Printer, info, 5);
  // Page 6 does not exist in a five-page file, so the error comes before PrintPages is called.
  EXPECT_EQ(ErrorOf([&] { file.PrintFile(); }), "report.pdf: Invalid Page Range");
  EXPECT_TRUE(file.Printed.empty());
}

TEST_F(FileBaseTest, KindsThatAreNotDuplexablePrintWhole) {
  // A generic job ignores the range and prints pages 1 to count as one list.
  TJobFileGenericInfo info;  // not duplexable: no range is looked at
  info.FileName = "a.bin";
  TPagedFile file(Printer, info, 2);
  EXPECT_EQ(file.PrintFile(), 100);
  EXPECT_EQ(file.Printed, (std::vector<TPageList>{{"1", "2"}}));
}

TEST_F(FileBaseTest, KnownJobIdsNeverAskTheServer) {
  TNoCupsServer noServer;
  TJobFilePDFInfo info;
  TPagedFile file(Printer, info, 1);
  EXPECT_EQ(file.PrintFile(), 100);

  TUnknownJobFile unknown(Printer, info, 1);
  // rfind(…, 0) == 0 checks for a prefix, since the rest of the message comes from libcups.
  EXPECT_EQ(ErrorOf([&] { unknown.PrintFile(); }).rfind("Unable to connect to CUPS server: ", 0), 0u);
}

TEST_F(FileBaseTest, PathsMustBeAbsolute) {
  TJobFileGenericInfo info;
  info.FileName = "a.bin";
  // Relative and empty paths throw EPrinter; an absolute path is accepted.
  EXPECT_THROW(TFileGeneric("a.bin", Printer, info), EPrinter);
  EXPECT_THROW(TFileGeneric("", Printer, info), EPrinter);
  EXPECT_NO_THROW(TFileGeneric("/tmp/a.bin", Printer, info));
}

TEST_F(FileBaseTest, CustomPaperNeedsBothSides) {
  TJobFilePDFInfo info;
  TPagedFile file(Printer, info, 1);
  // No paper at all, and then a paper with only a width, both count as having no custom paper; the
  // paper counts once its height is set too.
  EXPECT_FALSE(file.HasCustomPaper());
  TCustomPaperSize paper;
  paper.Width = 4;
  file.CustomPaper = &paper;
  EXPECT_FALSE(file.HasCustomPaper());
  paper.Height = 6;
  EXPECT_TRUE(file.HasCustomPaper());
}

// ---- the document guard of the drawn kinds

TEST_F(FileBaseTest, GuardBeginsAndEndsOnlyItsOwnDocument) {
  Printer.SetRawMode(true);
  {
    // The guard began the document itself, so it owns it; End returns the recording printer's job
    // id 42 and ends it, and the destructor adds no further event.
    TDocumentGuard guard(Printer);
    EXPECT_TRUE(guard.OwnsDocument());
    EXPECT_EQ(guard.End(), 42);
  }
  EXPECT_FALSE(Printer.Printing());
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "end"}));

  Printer.Events.clear();
  // With a document already open, the guard owns nothing: End returns 0 and leaves the document
  // open for its owner to end.
  Printer.BeginDoc();  // a file group's document
  {
    TDocumentGuard member(Printer);
    EXPECT_FALSE(member.OwnsDocument());
    EXPECT_EQ(member.End(), 0);
  }
  EXPECT_TRUE(Printer.Printing());
  Printer.EndDoc();

  Printer.Events.clear();
  {
    TDocumentGuard empty(Printer);
    // End(true) aborts the document it owns and returns 0.
    EXPECT_EQ(empty.End(true), 0);
  }
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "abort", "end aborted"}));
}

TEST_F(FileBaseTest, GuardAbortsAfterAnErrorAndKeepsIt) {
  Printer.SetRawMode(true);
  // The guard's destructor aborts and ends the document while the exception unwinds, and the
  // caller receives the original message.
  EXPECT_EQ(ErrorOf([&] {
              TDocumentGuard guard(Printer);
              throw EPrinter("page failed");
            }),
            "page failed");
  EXPECT_FALSE(Printer.Printing());
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "abort", "end aborted"}));

  // A document someone else already ended is left alone: no "Printer is not printing".
  Printer.Events.clear();
  EXPECT_EQ(ErrorOf([&] {
              TDocumentGuard guard(Printer);
              // The guard's document is ended here, so the destructor only ends and does not
              // abort, and AbortOpenDocument below finds nothing open and adds no events.
              Printer.EndDoc();
              throw EPrinter("late failure");
            }),
            "late failure");
  AbortOpenDocument(Printer);
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "end"}));
}

// ---- raw data

class RawFileTest : public FileBaseTest {
 protected:
  std::unique_ptr<TFileBase> Make(const std::string& data, int copies) {
    // The trailing slash on Folder makes Folder plus FileName name the file written here.
    WriteWholeFile(Scratch.File("raw"), data);
    Info.Folder = Scratch.Path() + "/";
    Info.FileName = "raw";
    Info.Copies = copies;
    return Info.CreateFile(Printer);
  }
  TScratchDir Scratch;
  // Kept as a member so a test can change Copies after Make, as the 2 GiB case does.
  TJobFileRAW Info;
};

TEST_F(RawFileTest, SendsTheDataOncePerCopyInOneDocumentWithCupsCopiesOne) {
  Printer.CopiesSetting = 3;  // what the printer kind set from the description
  // Writes of at most three bytes each: the eight-byte file, sent three times, takes several short
  // writes per copy and still arrives whole as 24 bytes.
  Printer.MaxChunk = 3;       // short writes are continued
  auto file = Make("ABCDEFGH", 3);
  EXPECT_EQ(file->PrintFile(), 42);
  EXPECT_EQ(Printer.Bytes, "ABCDEFGHABCDEFGHABCDEFGH");
  // The copies are repeated in the data, so the document itself carries copies=1.
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "end"}));
  EXPECT_EQ(Printer.CopiesSetting, 3);  // put back for what prints next
  EXPECT_TRUE(Printer.RawMode());       // left in raw mode
  EXPECT_EQ(file->GetPageCount(), 1);
}

TEST_F(RawFileTest, ZeroCopiesGiveAnEmptyDocument) {
  // Zero copies still begin and end a document, with no bytes and job id 42.
  auto file = Make("ABC", 0);
  EXPECT_EQ(file->Print(), 42);
  EXPECT_EQ(Printer.Bytes, "");
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "end"}));
}

TEST_F(RawFileTest, AStalledWriteEndsTheDocumentWithItsOwnError) {
  Printer.MaxChunk = 2;
  // The recording printer stops taking bytes after a couple of short writes, so Print fails with
  // the stall error, aborts the document and reports CopiesSetting as 1.
  Printer.StallAfter = 2;
  auto file = Make("ABCDEFGH", 2);
  EXPECT_EQ(ErrorOf([&] { file->Print(); }), kErrorRawWriteStalled);
  EXPECT_FALSE(Printer.Printing());
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "abort", "end aborted"}));
  EXPECT_EQ(Printer.CopiesSetting, 1);
}

TEST_F(RawFileTest, MissingFileAndOversizedCopies) {
  auto file = Make("x", 1);
  ::unlink(Scratch.File("raw").c_str());
  // A missing file throws EStreamError before any document is begun.
  EXPECT_THROW(file->Print(), EStreamError);
  EXPECT_TRUE(Printer.Events.empty());

  // 300000 bytes times kMaxCopies is refused before any document is begun.
  auto big = Make(std::string(300000, 'x'), kMaxCopies);
  EXPECT_EQ(ErrorOf([&] { big->Print(); }), kErrorRawTooLarge);
  EXPECT_TRUE(Printer.Events.empty());
}

// Raw data streams from its file to the printer: data past 1 GiB prints, one piece in memory at
// a time; only the copies together are bounded, by the largest message.
TEST_F(RawFileTest, DataPastOneGibStreamsWithBoundedMemory) {
  // 1 GiB plus 4096 bytes, made by truncating the file longer, so the file is sparse.
  const int64_t size = (int64_t(1) << 30) + 4096;
  auto file = Make("", 1);
  ASSERT_EQ(::truncate(Scratch.File("raw").c_str(), size), 0);  // sparse: no disk used
  // The printer counts bytes without keeping them, so the rise in peak memory reflects the reading
  // of the file alone.
  Printer.KeepBytes = false;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(file->Print(), 42);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(Printer.ByteCount, size);
  // On Linux ru_maxrss is in KiB, so the peak may grow by less than 64 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";

  Info.Copies = 2;  // 2 GiB and more in one spool file
  EXPECT_EQ(ErrorOf([&] { file->Print(); }), kErrorRawTooLarge);
}

// ---- DOC and XLS

TEST_F(FileBaseTest, DocAndXlsAreRefused) {
  // Range, duplex and reverse settings do not matter: CreateFile refuses the kind before the
  // printer sees any event.
  TJobFileDOCInfo doc;
  doc.Folder = "/tmp/pfg1/";
  doc.FileName = "a.doc";
  doc.PageRange = "1-2";
  doc.ManualDuplex = true;
  doc.Reverse = true;
  EXPECT_EQ(ErrorOf([&] { doc.CreateFile(Printer); }), kErrorDocNotSupported);
  TJobFileXLSInfo xls;
  xls.Folder = "/tmp/pfg1/";
  xls.FileName = "a.xls";
  EXPECT_EQ(ErrorOf([&] { xls.CreateFile(Printer); }), kErrorXlsNotSupported);
  EXPECT_TRUE(Printer.Events.empty());
}

// ---- lpr, through a recording stand-in first on PATH

class LprTest : public FileBaseTest {
 protected:
  void SetUp() override {
    Log = Scratch.File("lpr.args");
    // The script records its arguments to Log, and when VLMR_STUB_FAIL is set it writes that value
    // to stderr after "lpr: " and exits with status 1.
    WriteStubProgram(Stubs.Path(), "lpr",
                     RecordArgumentsTo(Log) +
                         "if [ -n \"$VLMR_STUB_FAIL\" ]; then echo \"lpr: $VLMR_STUB_FAIL\" >&2; exit 1; fi\n");
    const char* path = std::getenv("PATH");
    // Putting the script's folder first on PATH makes "lpr" find it before any installed lpr.
    PathScope = std::make_unique<TEnvScope>("PATH", Stubs.Path() + ":" + (path ? path : "/usr/bin:/bin"));
    // The spaces in the folder and file names check that the path reaches lpr as one argument.
    Info.Folder = Scratch.Path() + "/job folder/";
    Info.FileName = "my file.bin";
  }
  TScratchDir Scratch, Stubs;
  std::string Log;
  std::unique_ptr<TEnvScope> PathScope;
  TJobFileGenericInfo Info;
};

TEST_F(LprTest, HandsTheFileToTheSelectedPrinterWithItsCopies) {
  Printer.CopiesSetting = 2;
  auto file = Info.CreateFile(Printer);
  // lpr gives no job id, so Print returns 0; "-#2" comes from CopiesSetting and "-P" from the
  // printer's name.
  EXPECT_EQ(file->Print(), 0);
  EXPECT_EQ(RecordedArguments(Log),
            (std::vector<std::string>{"-#2", "-POffice_Laser", Scratch.Path() + "/job folder/my file.bin"}));
  EXPECT_EQ(file->GetPageCount(), 1);
}

TEST_F(LprTest, NoPrinterNameNoPrinterArgument) {
  // A printer with no names gives no "-P" argument, so lpr uses its default printer.
  TRecordingPrinter none(std::vector<std::string>{});
  auto file = Info.CreateFile(none);
  EXPECT_EQ(file->Print(), 0);
  EXPECT_EQ(RecordedArguments(Log), (std::vector<std::string>{"-#1", Scratch.Path() + "/job folder/my file.bin"}));
}

TEST_F(LprTest, AFailingLprIsAnErrorWithItsMessage) {
  TEnvScope fail("VLMR_STUB_FAIL", "The printer or class does not exist.");
  auto file = Info.CreateFile(Printer);
  // lpr's stderr follows kErrorLprFailed in the message.
  EXPECT_EQ(ErrorOf([&] { file->Print(); }),
            std::string(kErrorLprFailed) + "lpr: The printer or class does not exist.");

  SetLprPath(Stubs.Path() + "/missing-lpr");
  std::string error = ErrorOf([&] { file->Print(); });
  // The path is set back before the check, so a failure of the check still leaves "lpr" for the
  // later tests.
  SetLprPath("lpr");
  EXPECT_EQ(error.rfind(kErrorLprFailed, 0), 0u) << error;
}

// A hanging lpr: the main thread keeps its event loop running meanwhile, and the print fails
// once the time-out has passed, with lpr and what it started ended.
TEST_F(LprTest, AHangingLprEndsAtItsTimeoutWithoutHoldingTheEventLoop) {
  // QTimer needs the test application's event loop.
  EnsureTestApplication();
  // One sleep runs in the background and one in the foreground, so the time-out must end lpr and
  // the process it started.
  WriteStubProgram(Stubs.Path(), "lpr", "sleep 30 & sleep 30\n");
  // The time-out is set to 500 ms for this test and set back to 60 s once Print has returned.
  SetLprTimeout(std::chrono::milliseconds(500));
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  // The timer fires every 20 ms but ticks only while the event loop runs, so at least five ticks
  // show the loop ran during the wait.
  timer.start(20);
  auto file = Info.CreateFile(Printer);
  auto start = std::chrono::steady_clock::now();
  std::string error = ErrorOf([&] { file->Print(); });
  auto took = std::chrono::steady_clock::now() - start;
  SetLprTimeout(std::chrono::seconds(60));
  EXPECT_EQ(error, std::string(kErrorLprFailed) + "lpr did not end within 0.5 s");
  // The print fails long before the 30-second sleeps would end.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(ticks, 5) << "the event loop did not run while lpr was waited for";
}

}  // namespace
