// The printer-layer kinds against the private cupsd (tests/env/with-services): what the
// installed and default kinds choose (printer, paper, tray, duplex, copies, title) reaches the
// CUPS job's attributes.
#include <filesystem>

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/streams.h"
#include "base/utilities.h"
#include "printing/cups_printer.h"
#include "printing/files/file_base.h"
#include "printing/kinds/client_print_printer_parser.h"
#include "tests/printing/cups_test_support.h"
#include "tests/support/test_doubles.h"

namespace {

// Stands for the drawn kinds: the file is one document on the printer, submitted with the
// printer's settings as they are.
class TDocumentFileInfo : public TJobFileInfo {
 public:
  // Hands back a TDocumentFile bound to this info and to the printer given.
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TDocumentFile : public TFileBase {
 public:
  TDocumentFile(TPrinter& printer, TJobFileInfo& info) : TFileBase(info.FilePath(), printer, info) {}
  // Reads the whole file into memory and writes it in one call, in raw mode between BeginDoc and
  // EndDoc. It returns what EndDoc returns; the written count is not checked.
  int32_t Print() override {
    TFileStream file = TFileStream::OpenRead(Path);
    std::vector<uint8_t> bytes = StreamToBytes(file);
    Printer.SetRawMode(true);
    Printer.BeginDoc();
    int64_t written = 0;
    Printer.Write(bytes.data(), static_cast<int64_t>(bytes.size()), written);
    return Printer.EndDoc();
  }
  int32_t GetPageCount() override { return 1; }
};

std::unique_ptr<TFileBase> TDocumentFileInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TDocumentFile>(printer, *this);
}

class PrinterKindsCupsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_CUPSD();
    FFile.Folder = FDir.Path();
    // Built from the process id and a counter, so each test gets its own file: pid 4321 in the
    // second test gives page-4321-2.ps. The content is a minimal one-page PostScript document.
    FFile.FileName = "page-" + std::to_string(::getpid()) + "-" + std::to_string(++FCounter) + ".ps";
    WriteWholeFile(FFile.FilePath(), "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%EOF\n");
  }
  // Every kind is made against the fixture's printer, the same one passed to Print.
  std::unique_ptr<TClientPrintPrinterParser> Make(const TJSON& description) {
    TPrinterKindSettings settings;
    settings.Printer = &FPrinter;
    return TClientPrintPrinterParser::Create(description, settings);
  }
  // Takes the text after the last '/' of the printer URI. A URI ending in /printers/vlmr_ps gives
  // vlmr_ps, and one with no '/' comes back whole, since npos + 1 is 0. The parameter is non-const
  // because operator[] inserts a missing key.
  static std::string QueueOf(std::map<std::string, std::string>& job) {
    const std::string& uri = job["job-printer-uri"];
    return uri.substr(uri.rfind('/') + 1);
  }

  // Shared by every test in the process, so file names never repeat within one run.
  static inline int FCounter = 0;
  TScratchDir FDir;
  TDocumentFileInfo FFile;
  TCUPSPrinter FPrinter;
};

TEST_F(PrinterKindsCupsdTest, InstalledKindPutsPaperTrayDuplexAndCopiesIntoTheJob) {
  // The test expects duplex 3 to reach the job as two-sided-short-edge, and tray "Lower Tray" as
  // InputSlot Lower.
  auto kind = Make({{"type", 1}, {"name", "vlmr_ps"}, {"paper", "Letter"}, {"tray", "Lower Tray"}, {"duplex", 3}});
  kind->Copies = 2;
  int32_t id = kind->Print(FFile, FPrinter);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitForCapture("vlmr_ps", id).empty());
  auto job = JobAttributes(id);
  EXPECT_EQ(QueueOf(job), "vlmr_ps");
  EXPECT_EQ(job["job-name"], FFile.FileName);
  EXPECT_EQ(job["copies"], "2");
  EXPECT_EQ(job["sides"], "two-sided-short-edge");
  EXPECT_EQ(job["InputSlot"], "Lower");
  EXPECT_EQ(job["PageSize"], "Letter");

  // The next job starts from what this one chose; duplex 0 drops the explicit choice.
  auto next = Make({{"type", 1}});
  // The second kind names no printer, paper or tray and still lands on vlmr_ps with the paper and
  // tray chosen before.
  next->Copies = 1;
  id = next->Print(FFile, FPrinter);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitForCapture("vlmr_ps", id).empty());
  job = JobAttributes(id);
  // count is used instead of operator[], which would insert an empty sides entry.
  EXPECT_EQ(job.count("sides"), 0u) << job["sides"];
  EXPECT_EQ(job["InputSlot"], "Lower");
  EXPECT_EQ(job["PageSize"], "Letter");
}

TEST_F(PrinterKindsCupsdTest, InstalledKindWithAQueueThatIsNotThere) {
  // The printer starts on vlmr_raw. The strict kind must throw with the message below, and the
  // lenient one must print.
  FPrinter.SetPrinter("vlmr_raw");
  auto strict = Make({{"type", 1}, {"name", "vlmr_no_such_queue"}});
  strict->Copies = 1;
  try {
    strict->Print(FFile, FPrinter);
    ADD_FAILURE() << "printed on a queue that is not there";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Printer \"vlmr_no_such_queue\" doesn't exist.");
  }

  auto lenient = Make({{"type", 1}, {"name", "vlmr_no_such_queue"}, {"use_default", true}});
  lenient->Copies = 1;
  int32_t id = lenient->Print(FFile, FPrinter);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitForCapture("vlmr_ps", id).empty());
  auto job = JobAttributes(id);
  EXPECT_EQ(QueueOf(job), "vlmr_ps");
  // The lenient job lands on vlmr_ps, while Name still reports vlmr_raw.
  EXPECT_EQ(lenient->Name(), "vlmr_raw");
}

TEST_F(PrinterKindsCupsdTest, DefaultKindPrintsOnTheDefaultQueueWithItsCopies) {
  FPrinter.SetPrinter("vlmr_raw");
  // Before printing, the default kind's Name is the printer's current queue. After printing it is
  // vlmr_ps, the queue the job lands on.
  auto kind = Make({{"type", 0}});
  EXPECT_EQ(kind->Name(), "vlmr_raw");
  kind->Copies = 3;
  int32_t id = kind->Print(FFile, FPrinter);
  ASSERT_GT(id, 0);
  EXPECT_EQ(kind->Name(), "vlmr_ps");
  ASSERT_FALSE(WaitForCapture("vlmr_ps", id).empty());
  auto job = JobAttributes(id);
  EXPECT_EQ(QueueOf(job), "vlmr_ps");
  EXPECT_EQ(job["copies"], "3");
  EXPECT_EQ(job["job-name"], FFile.FileName);
}

// A job of the default kind after one of the installed kind carries its own file's name.
TEST_F(PrinterKindsCupsdTest, DefaultKindAfterAnotherJobCarriesItsOwnName) {
  auto installed = Make({{"type", 1}, {"name", "vlmr_ps"}});
  installed->Copies = 1;
  ASSERT_GT(installed->Print(FFile, FPrinter), 0);
  const std::string first = FFile.FileName;
  // The second job gets a new name and a copy of the first file under it, so its own path exists.
  // The job must carry that new name, not the first one.
  FFile.FileName = "second " + first;
  std::filesystem::copy_file(FFile.Folder + "/" + first, FFile.Folder + "/" + FFile.FileName);
  auto kind = Make({{"type", 0}});
  kind->Copies = 1;
  int32_t id = kind->Print(FFile, FPrinter);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitForCapture("vlmr_ps", id).empty());
  EXPECT_EQ(JobAttributes(id)["job-name"], FFile.FileName);
}

}  // namespace
