// The file kinds against the private cupsd (tests/env/with-services): the job look-up by name
// on held jobs, raw data and lpr on the capture queue, and office documents through a
// recording LibreOffice stand-in and once through the real LibreOffice.
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "base/folder.h"
#include "base/job_folders.h"
#include "base/utilities.h"
#include "printing/cups_printer.h"
#include "printing/files/file_document_generic.h"
#include "printing/files/file_generic.h"
#include "printing/files/file_raw.h"
#include "tests/printing/cups_test_support.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/test_doubles.h"

namespace {

using namespace std::chrono_literals;

// A held job (the stopped queue prints nothing) with the given title; cancelled at the end.
class THeldJob {
 public:
  explicit THeldJob(const std::string& title) {
    WriteWholeFile(Scratch.File("held.txt"), "held\n");
    Id = cupsPrintFile2(CUPS_HTTP_DEFAULT, "vlmr_stopped", Scratch.File("held.txt").c_str(), title.c_str(), 0, nullptr);
  }
  ~THeldJob() {
    if (Id > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, "vlmr_stopped", Id, 1);
  }
  TScratchDir Scratch;
  int Id = 0;
};

// The id of the capture queue's job with this title, waiting for the backend to run.
int WaitForJobTitled(const std::string& queue, const std::string& title, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    TFolder captures = TFolder::Open(CaptureDir(), "", false);
    for (const std::string& name : captures.Names()) {
      if (name.rfind(queue + "-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".info") continue;
      int id = std::atoi(name.substr(queue.size() + 1).c_str());
      if (id > 0 && CaptureInfo(queue, id)["title"] == title) return id;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// A Word document made here: the smallest package that LibreOffice opens.
void WriteDocx(const std::string& path, const std::string& text) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  auto add = [&](const char* name, const std::string& content) {
    char* copy = static_cast<char*>(malloc(content.size()));
    memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), 1);  // libzip frees copy
    ASSERT_GE(zip_file_add(zip, name, source, ZIP_FL_OVERWRITE), 0);
  };
  add("[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(</Types>)");
  add("_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)");
  add("word/document.xml",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
          text + R"(</w:t></w:r></w:p></w:body></w:document>)");
  ASSERT_EQ(zip_close(zip), 0);
}

class FileKindsCupsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VLMR_REQUIRE_CUPSD();
    Unique = std::to_string(::getpid()) + "-" + std::to_string(++Counter);
  }
  static inline int Counter = 0;
  std::string Unique;
  TScratchDir Scratch;
};

// ---- the job look-up by name

TEST_F(FileKindsCupsdTest, FindsANotCompletedJobWhoseNameHoldsThePath) {
  const std::string path = "/tmp/pfg-" + Unique + "/my file.pdf";
  THeldJob around("job: " + path + " (copy)");
  THeldJob later(path);
  THeldJob baseName("my file.pdf");
  ASSERT_GT(around.Id, 0) << cupsLastErrorString();
  ASSERT_GT(later.Id, 0);

  EXPECT_EQ(TFileBase::FindCupsJobByName(path), around.Id);  // the first match in order
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(TFileBase::FindCupsJobByName(upper), 0);
  EXPECT_EQ(TFileBase::FindCupsJobByName("/tmp/pfg-" + Unique + "/other.pdf"), 0);
}

TEST_F(FileKindsCupsdTest, PrintFileLooksUpAJobItsKindCannotTell) {
  // lpr names its job after the file's base name, so the full path finds a job only when
  // something else named it so: here a held job stands for it.
  WriteWholeFile(Scratch.File("doc.bin"), "x");
  const std::string path = Scratch.File("doc.bin");
  THeldJob held(path);
  ASSERT_GT(held.Id, 0);

  TScratchDir stubs;
  SetLprPath(WriteStubProgram(stubs.Path(), "lpr", "exit 0\n"));
  TRecordingPrinter printer;
  TJobFileGenericInfo info;
  info.Folder = Scratch.Path();
  info.FileName = "doc.bin";
  int32_t id = info.CreateFile(printer)->PrintFile();
  SetLprPath("lpr");
  EXPECT_EQ(id, held.Id);
}

TEST_F(FileKindsCupsdTest, AnUnreachableServerIsAnError) {
  cupsSetServer("/nonexistent/vlmr-test/cups.sock");
  std::string error = ErrorOf([] { TFileBase::FindCupsJobByName("/tmp/x"); });
  cupsSetServer(nullptr);
  EXPECT_EQ(error.rfind("Unable to connect to CUPS server: ", 0), 0u) << error;
}

// ---- raw data and lpr on the capture queue

TEST_F(FileKindsCupsdTest, RawDataIsRepeatedPerCopyAndSubmittedOnce) {
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");
  printer.SetCopies(3);
  WriteWholeFile(Scratch.File("raw"), "RAW-DATA\n");
  TJobFileRAW info;
  info.Folder = Scratch.Path();
  info.FileName = "raw";
  info.Copies = 3;
  printer.Title = "raw-" + Unique;
  int32_t id = info.CreateFile(printer)->PrintFile();
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForCapture("vlmr_raw", id), "RAW-DATA\nRAW-DATA\nRAW-DATA\n");
  EXPECT_EQ(CaptureInfo("vlmr_raw", id)["copies"], "1");
  EXPECT_EQ(printer.Copies(), 3);
}

TEST_F(FileKindsCupsdTest, LprPrintsTheFileOnTheSelectedQueue) {
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");
  printer.SetCopies(2);
  const std::string name = "lpr-" + Unique + " data.txt";
  WriteWholeFile(Scratch.File(name), "through lpr\n");
  TJobFileGenericInfo info;
  info.Folder = Scratch.Path() + "/";
  info.FileName = name;
  EXPECT_EQ(info.CreateFile(printer)->PrintFile(), 0);  // lpr's job is named after the base name
  int id = WaitForJobTitled("vlmr_raw", name);
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForCapture("vlmr_raw", id), "through lpr\n");
  EXPECT_EQ(CaptureInfo("vlmr_raw", id)["copies"], "2");
}

TEST_F(FileKindsCupsdTest, LprRefusesAQueueThatIsNotThere) {
  TRecordingPrinter printer({"vlmr no such queue"});
  WriteWholeFile(Scratch.File("a.txt"), "x");
  TJobFileGenericInfo info;
  info.Folder = Scratch.Path();
  info.FileName = "a.txt";
  std::string error = ErrorOf([&] { info.CreateFile(printer)->PrintFile(); });
  EXPECT_EQ(error.rfind(kErrorLprFailed, 0), 0u) << error;
  EXPECT_GT(error.size(), std::string(kErrorLprFailed).size());
}

// ---- office documents through a recording LibreOffice

class OfficeStubTest : public FileKindsCupsdTest {
 protected:
  void SetUp() override {
    FileKindsCupsdTest::SetUp();
    if (IsSkipped()) return;
    LibreOfficeLog = Scratch.File("libreoffice.args");
    LprLog = Scratch.File("lpr.args");
    ModeLog = Scratch.File("outdir.mode");
    // Writes "<outdir>/<name without its last extension>.pdf" as the converter does.
    WriteStubProgram(Stubs.Path(), "libreoffice",
                     RecordArgumentsTo(LibreOfficeLog) +
                         "while [ $# -gt 1 ]; do [ \"$1\" = -outdir ] && out=$2; shift; done\n"
                         "stat -c %a \"$out\" > '" + ModeLog + "'\n"
                         "[ \"$VLMR_STUB_MODE\" = fail ] && exit 77\n"
                         "[ \"$VLMR_STUB_MODE\" = nopdf ] && exit 0\n"
                         "name=${1##*/}; case $name in *.*) name=${name%.*};; esac\n"
                         "printf '%%PDF-stub' > \"$out/$name.pdf\"\n");
    LprCopy = Scratch.File("lpr.copy");
    // Keeps a copy of the file it was given, which may be gone once the print is over.
    WriteStubProgram(Stubs.Path(), "lpr",
                     RecordArgumentsTo(LprLog) + "for last; do :; done\ncat \"$last\" > '" + LprCopy + "'\n");
    const char* path = std::getenv("PATH");
    PathScope = std::make_unique<TEnvScope>("PATH", Stubs.Path() + ":" + (path ? path : "/usr/bin:/bin"));
    // A temporary folder of this test's own: a workspace name that is free again after the
    // conversion may be taken at once by another test process.
    TempScope = std::make_unique<TEnvScope>("TEMP", Temp.Path());
    ::mkdir(Scratch.File("job folder").c_str(), 0700);
    Info.Folder = Scratch.Path() + "/job folder/";
  }
  TScratchDir Stubs, Temp;
  std::string LibreOfficeLog, LprLog, ModeLog, LprCopy;
  std::unique_ptr<TEnvScope> PathScope, TempScope;
  TRecordingPrinter Printer;
  TJobFileDocumentGenericInfo Info;
};

TEST_F(OfficeStubTest, ConvertsInAPrivateFolderAndPrintsThePdfFromThere) {
  Info.FileName = "report.final.DOCX";
  WriteWholeFile(Info.FilePath(), "document");
  Printer.CopiesSetting = 2;
  EXPECT_EQ(Info.CreateFile(Printer)->PrintFile(), 0);

  std::vector<std::string> args = RecordedArguments(LibreOfficeLog);
  ASSERT_EQ(args.size(), 7u);
  const std::string prefix = "-env:UserInstallation=file://";
  ASSERT_EQ(args[0].rfind(prefix, 0), 0u) << args[0];
  std::string profile = args[0].substr(prefix.size());
  std::string workspace = profile.substr(0, profile.rfind('/'));
  EXPECT_EQ(profile, workspace + "/profile");
  EXPECT_EQ(workspace.rfind(RunFolderPath() + "/vlmr_office", 0), 0u) << workspace;
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"--headless", "--convert-to", "pdf", "-outdir", workspace + "/out",
                                      Info.FilePath()}));
  EXPECT_EQ(ReadWholeFile(ModeLog), "700\n");
  EXPECT_NE(::access(workspace.c_str(), F_OK), 0);  // removed after the print

  // The PDF was printed from the converter's folder; nothing was added to the job's.
  EXPECT_EQ(RecordedArguments(LprLog),
            (std::vector<std::string>{"-#2", "-POffice_Laser", workspace + "/out/report.final.pdf"}));
  EXPECT_EQ(ReadWholeFile(LprCopy), "%PDF-stub");
  EXPECT_NE(::access((Info.Folder + "report.final.pdf").c_str(), F_OK), 0);
}

// A job holding report.docx and its own report.pdf: the conversion of the one never replaces
// the other, so each entry prints its own bytes.
TEST_F(OfficeStubTest, TheConversionNeverReplacesAnEntryOfTheJob) {
  Info.FileName = "report.docx";
  WriteWholeFile(Info.FilePath(), "document");
  WriteWholeFile(Info.Folder + "report.pdf", "%PDF-the-page's-own");
  EXPECT_EQ(Info.CreateFile(Printer)->PrintFile(), 0);
  EXPECT_EQ(ReadWholeFile(LprCopy), "%PDF-stub");
  EXPECT_EQ(ReadWholeFile(Info.Folder + "report.pdf"), "%PDF-the-page's-own");
}

// A converter that hangs fails the document at its time-out, with everything it started ended;
// nothing reaches lpr.
TEST_F(OfficeStubTest, AHangingConverterEndsAtItsTimeout) {
  WriteStubProgram(Stubs.Path(), "libreoffice", "sleep 30 & sleep 30\n");
  SetLibreOfficeTimeout(std::chrono::milliseconds(400));
  Info.FileName = "slow.docx";
  WriteWholeFile(Info.FilePath(), "document");
  auto start = std::chrono::steady_clock::now();
  std::string error = ErrorOf([&] { Info.CreateFile(Printer)->PrintFile(); });
  auto took = std::chrono::steady_clock::now() - start;
  SetLibreOfficeTimeout(std::chrono::seconds(120));
  EXPECT_EQ(error, std::string(kErrorConversionTimedOut) + "0.4 s: slow.docx");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(RecordedArguments(LprLog).empty());
}

TEST_F(OfficeStubTest, ADocumentWithoutExtensionGetsPdfAdded) {
  Info.FileName = "notes";
  WriteWholeFile(Info.FilePath(), "document");
  EXPECT_EQ(Info.CreateFile(Printer)->PrintFile(), 0);
  const std::string pdf = RecordedArguments(LprLog).back();
  EXPECT_EQ(pdf.substr(pdf.rfind('/')), "/notes.pdf");
}

TEST_F(OfficeStubTest, AFailingOrMissingConverterPrintsNothing) {
  Info.FileName = "report.docx";
  WriteWholeFile(Info.FilePath(), "document");
  {
    TEnvScope fail("VLMR_STUB_MODE", "fail");
    EXPECT_EQ(ErrorOf([&] { Info.CreateFile(Printer)->PrintFile(); }), kErrorLibreOfficeRequired);
  }
  SetLibreOfficePath(Stubs.Path() + "/no-libreoffice");
  std::string missing = ErrorOf([&] { Info.CreateFile(Printer)->PrintFile(); });
  SetLibreOfficePath("libreoffice");
  EXPECT_EQ(missing, kErrorLibreOfficeRequired);
  {
    TEnvScope noPdf("VLMR_STUB_MODE", "nopdf");
    EXPECT_EQ(ErrorOf([&] { Info.CreateFile(Printer)->PrintFile(); }), std::string(kErrorNoPdfMade) + "report.docx");
  }
  EXPECT_TRUE(RecordedArguments(LprLog).empty());
  EXPECT_NE(::access((Info.Folder + "report.pdf").c_str(), F_OK), 0);
}

TEST(OfficeDocument, PdfPaths) {
  EXPECT_EQ(TFileDocumentGeneric::PdfPathFor("/tmp/pfg1/report.docx"), "/tmp/pfg1/report.pdf");
  EXPECT_EQ(TFileDocumentGeneric::PdfPathFor("/tmp/pfg1/report.final.DOCX"), "/tmp/pfg1/report.final.pdf");
  EXPECT_EQ(TFileDocumentGeneric::PdfPathFor("/tmp/pfg1/notes"), "/tmp/pfg1/notes.pdf");
  EXPECT_EQ(TFileDocumentGeneric::PdfPathFor("/tmp/pfg.1/notes"), "/tmp/pfg.1/notes.pdf");
  EXPECT_EQ(TFileDocumentGeneric::PdfPathFor("/tmp/pfg1/a b.rtf"), "/tmp/pfg1/a b.pdf");
}

// ---- once for real: LibreOffice converts, lpr prints on the capture queue

TEST_F(FileKindsCupsdTest, RealLibreOfficeConvertsAndLprPrints) {
  if (RunProcess({"libreoffice", "--version"}, true).ExitCode != 0) GTEST_SKIP() << "LibreOffice is not installed";
  TCUPSPrinter printer;
  printer.SetPrinter("vlmr_raw");
  printer.SetCopies(1);
  const std::string name = "office-" + Unique;
  TJobFileDocumentGenericInfo info;
  info.Folder = Scratch.Path();
  info.FileName = name + ".docx";
  WriteDocx(info.FilePath(), "Velmora office test");
  EXPECT_EQ(info.CreateFile(printer)->PrintFile(), 0);
  int id = WaitForJobTitled("vlmr_raw", name + ".pdf");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForCapture("vlmr_raw", id).substr(0, 5), "%PDF-");
}

}  // namespace
