// The printer kinds: the description checks of every kind, and the three printer-layer kinds
// (default, installed, user-selected) on a recording printer, with what the printer held when
// the file printed; the print dialog through the prompt seam.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "printing/custom_paper_size.h"
#include "printing/files/file_base.h"
#include "printing/kinds/client_print_printer_parser.h"
#include "printing/kinds/installed_printer.h"
#include "printing/kinds/network_printer.h"
#include "printing/kinds/parallel_printer.h"
#include "printing/kinds/serial_printer.h"
#include "printing/kinds/user_selected_printer.h"
#include "printing/paper_size.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/test_doubles.h"

namespace {

// A printer with papers, trays and duplex of its own, beside the recording printer's list.
class TKindTestPrinter : public TRecordingPrinter {
 public:
  using TRecordingPrinter::TRecordingPrinter;
  // Destroy is called here, in the most derived destructor, while this class's overrides are still
  // in place; once the base destructor runs, virtual calls no longer reach them.
  ~TKindTestPrinter() override { Destroy(); }

  // The paper list is fixed at three names, so "A3" in a description is refused when the kind
  // prints, and "A4" is both the default and the starting paper.
  void DoListPapers(std::vector<std::string>& list) override { list = {"A4", "Letter", "Legal"}; }
  std::string DoGetDefaultPaperName() override { return "A4"; }
  std::string DoGetPaperName() override { return PaperName; }
  void DoSetPaperName(const std::string& name) override { PaperName = name; }
  // Every paper name gets the same 100 by 100 rectangle; a return of 1 marks the bounds as
  // defined, while a negative return is the "no defined rectangle" case seen in the printer tests.
  int DoGetPaperBounds(const std::string&, TPaperBounds& bounds) override {
    bounds.Physical = bounds.Printable = {0, 0, 100, 100};
    return 1;
  }

  // Public so that TSeeingFile can read the paper the kind left on the printer; it stays "A4"
  // unless a kind sets a listed paper.
  std::string PaperName = "A4";
  // Empty until a kind sets a tray, so an empty Bin in TSeen means no tray was chosen.
  std::string BinName;
  // Starts at doSimplex, so a seen doDefault proves that the kind wrote the duplex setting rather
  // than leaving it alone.
  TDuplexOption DuplexSetting = doSimplex;

 protected:
  // Only these two tray names exist, which is why "Lower Tray" in the installed-kind test is
  // accepted.
  void DoListBins(std::vector<std::string>& list) override { list = {"Upper Tray", "Lower Tray"}; }
  void DoSetBinName(const std::string& name) override { BinName = name; }
  TDuplexOption DoGetDuplex() override { return DuplexSetting; }
  void DoSetDuplex(TDuplexOption value) override { DuplexSetting = value; }
};

// What the printer and the printable file held when a file printed.
struct TSeen {
  std::string Printer;
  // Zero and doDefault are the defaults, so a test can tell a value the printer reported from one
  // that was never filled in.
  int Copies = 0;
  std::string Title;
  TDuplexOption Duplex = doDefault;
  std::string Paper;
  std::string Bin;
  bool RawMode = false;
  bool HasCustomPaper = false;
  // Filled only when the file reports a custom paper; otherwise it keeps its default-constructed
  // value.
  TCustomPaperSize CustomPaper;
};

// A file kind that prints nothing and notes what it saw; its job id is 7.
class TSeeingFileInfo : public TJobFileInfo {
 public:
  // Hands back a TSeeingFile bound to this info, so every print through it appends to Seen.
  std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
  // One entry per Print that reached a file; it stays empty when a kind throws before printing.
  std::vector<TSeen> Seen;
};

class TSeeingFile : public TFileBase {
 public:
  // Keeps a reference to the info, so the info must outlive the file; FFile in the fixture
  // outlives every kind that prints it.
  TSeeingFile(TPrinter& printer, TSeeingFileInfo& info) : TFileBase(info.FilePath(), printer, info), FInfo(info) {}
  int32_t Print() override {
    // The static_cast holds only because every test passes the fixture's TKindTestPrinter as the
    // printer.
    auto& p = static_cast<TKindTestPrinter&>(Printer);
    TSeen seen;
    seen.Printer = p.PrinterName();
    seen.Copies = p.Copies();
    // Title is the job title the kind set on the printer; the title tests expect it to equal the
    // file name.
    seen.Title = p.Title;
    seen.Duplex = p.Duplex();
    seen.Paper = p.PaperName;
    seen.Bin = p.BinName;
    seen.RawMode = p.RawMode();
    seen.HasCustomPaper = HasCustomPaper();
    // CustomPaper is checked before it is dereferenced, so a file without a custom paper leaves
    // seen.CustomPaper at its default.
    if (CustomPaper) seen.CustomPaper = *CustomPaper;
    FInfo.Seen.push_back(seen);
    // The kinds' Print passes this job id back, so each successful print in these tests returns 7.
    return 7;
  }
  int32_t GetPageCount() override { return 1; }

 private:
  TSeeingFileInfo& FInfo;
};

std::unique_ptr<TFileBase> TSeeingFileInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TSeeingFile>(printer, *this);
}

class PrinterKindsTest : public ::testing::Test {
 protected:
  // With the file named "report.pdf", the installed kind's job title reads "report.pdf".
  void SetUp() override {
    FFile.Folder = FDir.Path();
    FFile.FileName = "report.pdf";
  }
  // The settings carry only the printer, so every other choice comes from the JSON description,
  // and its "type" picks the kind.
  std::unique_ptr<TClientPrintPrinterParser> Make(const TJSON& description) {
    TPrinterKindSettings settings;
    settings.Printer = &FPrinter;
    return TClientPrintPrinterParser::Create(description, settings);
  }
  // The built kind is discarded, so this reports only construction errors, or "(no error)" when
  // the description is accepted.
  std::string MakeError(const TJSON& description) {
    return ErrorOf([&] { Make(description); });
  }

  TScratchDir FDir;
  // "Default Laser" sits at index 0, which the printer layer treats as the default printer.
  TKindTestPrinter FPrinter{{"Default Laser", "Office Inkjet", "Label Printer"}};
  TSeeingFileInfo FFile;
};

TEST_F(PrinterKindsTest, TypeChoosesTheKind) {
  struct TCase {
    TJSON Description;
    const char* Kind;  // null: refused as no printer type
  } cases[] = {
      {{{"type", 0}}, "default"},
      {{{"type", 1}}, "installed"},
      {{{"type", 2}, {"port", "LPT1"}}, "parallel"},
      {{{"type", 3}, {"port", "/dev/ttyS0"}, {"baud_rate", 9600}, {"data_bits", 0}, {"flow_control", 0},
        {"parity", 0}, {"stop_bits", 0}},
       "serial"},
      {{{"type", 4}, {"ip", "127.0.0.1"}, {"port", 9100}}, "network"},
      {{{"type", 5}}, "user"},
      {{{"type", 0.6}}, "installed"},    // rounded
      {{{"type", 4.5}}, "network?"},     // halves to even: 4, whose keys are missing here
      {{{"type", 5.5}}, nullptr},        // 6
      {{{"type", "1"}}, nullptr},        // a text
      {{{"type", true}}, nullptr},
      {{{"type", -1}}, nullptr},
      {{{"type", 1e20}}, nullptr},       // out of every integer range
      {TJSON::object(), nullptr},
      {TJSON::array({1}), nullptr},
      {TJSON(1), nullptr},
  };
  // A case has one of three outcomes: refused as no printer type, chosen as network but missing
  // its keys, or accepted.
  for (const TCase& c : cases) {
    std::string error = MakeError(c.Description);
    if (!c.Kind)
      EXPECT_EQ(error, kErrorInvalidPrinterType) << c.Description.dump();
    else if (std::string(c.Kind) == "network?")
      EXPECT_EQ(error, kErrorNetworkParameters) << c.Description.dump();
    else
      EXPECT_EQ(error, "(no error)") << c.Description.dump();
  }
  // An accepted description alone does not prove the kind; the dynamic_casts check the class, and
  // 0.6 rounds to 1, the installed kind.
  EXPECT_NE(dynamic_cast<TUserSelectedPrinter*>(Make({{"type", 5}}).get()), nullptr);
  EXPECT_NE(dynamic_cast<TInstalledPrinter*>(Make({{"type", 0.6}}).get()), nullptr);
}

TEST_F(PrinterKindsTest, EachKindChecksItsKeys) {
  // A full serial description that is accepted, and that the cases below alter one key at a time.
  const TJSON serial = {{"type", 3},      {"port", "ttyUSB0"}, {"baud_rate", 9600}, {"data_bits", 3},
                        {"flow_control", 3}, {"parity", 4},     {"stop_bits", 2}};
  // Takes the description by value, so each case edits its own copy and leaves serial as it was.
  auto without = [](TJSON d, const char* key) {
    d.erase(key);
    return d;
  };
  // Adds the key or replaces its value, again on a copy.
  auto with = [](TJSON d, const char* key, TJSON value) {
    d[key] = std::move(value);
    return d;
  };
  struct TCase {
    TJSON Description;
    const char* Error;  // null: accepted
  } cases[] = {
      {{{"type", 1}, {"duplex", 3}}, nullptr},
      {{{"type", 1}, {"duplex", 4}}, kErrorInvalidValues},
      {{{"type", 1}, {"duplex", -1}}, kErrorInvalidValues},
      {{{"type", 1}, {"duplex", 1e20}}, kErrorInvalidValues},  // not taken as a missing duplex
      {{{"type", 1}, {"duplex", "4"}}, nullptr},                // a text counts as missing
      {{{"type", 2}}, kErrorParallelPortRequired},
      {{{"type", 2}, {"port", ""}}, kErrorParallelPortRequired},
      {{{"type", 2}, {"port", 1}}, kErrorParallelPortRequired},
      {serial, nullptr},
      {with(serial, "port", ""), kErrorSerialPrinterParameters},
      {with(serial, "baud_rate", 0), kErrorSerialPrinterParameters},
      {with(serial, "baud_rate", -9600), kErrorSerialPrinterParameters},
      {with(serial, "baud_rate", 1e12), kErrorSerialPrinterParameters},
      {with(serial, "baud_rate", "9600"), kErrorSerialPrinterParameters},
      {without(serial, "data_bits"), kErrorSerialPrinterParameters},
      {with(serial, "data_bits", 4), kErrorSerialPrinterParameters},
      {with(serial, "flow_control", -2), kErrorSerialPrinterParameters},
      {with(serial, "flow_control", 4), kErrorSerialPrinterParameters},
      {with(serial, "parity", 5), kErrorSerialPrinterParameters},
      {without(serial, "stop_bits"), kErrorSerialPrinterParameters},
      {with(serial, "stop_bits", 3), kErrorSerialPrinterParameters},
      {{{"type", 4}, {"dns", "printer.local"}, {"port", 9100}}, nullptr},
      {{{"type", 4}, {"port", 9100}}, kErrorNetworkParameters},
      {{{"type", 4}, {"ip", "10.0.0.5"}}, kErrorNetworkParameters},
      {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", "9100"}}, kErrorNetworkParameters},
      {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", 0}}, kErrorNetworkParameters},
      {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", 65536}}, kErrorNetworkParameters},
      {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", -9100}}, kErrorNetworkParameters},
      {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", 4294976396.0}}, kErrorNetworkParameters},  // 9100 + 2^32
      {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", 65535}}, nullptr},
  };
  // A null Error means the description must be accepted, which MakeError reports as "(no error)".
  for (const TCase& c : cases) EXPECT_EQ(MakeError(c.Description), c.Error ? c.Error : "(no error)") << c.Description.dump();

  // The parsed fields read back as db5bits for data_bits 3, pSpace for parity 4 and sbTwo for
  // stop_bits 2; flow control keeps the raw 3.
  auto kind = Make(serial);
  auto& s = dynamic_cast<TSerialPrinter&>(*kind);
  EXPECT_EQ(s.SerialPort, "ttyUSB0");
  EXPECT_EQ(s.BaudRate, 9600);
  EXPECT_EQ(s.DataBits, db5bits);
  EXPECT_EQ(s.FlowControl, 3);  // neither software nor hardware
  EXPECT_EQ(s.Parity, pSpace);
  EXPECT_EQ(s.StopBits, sbTwo);
  // Both ip and dns are kept when both are given, and a fractional port of 9100.4 is stored as
  // 9100.
  auto network = Make({{"type", 4}, {"ip", "10.0.0.5"}, {"dns", "printer.local"}, {"port", 9100.4}});
  auto& n = dynamic_cast<TNetworkPrinter&>(*network);
  EXPECT_EQ(n.IPAddr, "10.0.0.5");
  EXPECT_EQ(n.DNSName, "printer.local");
  EXPECT_EQ(n.Port, 9100);
}

TEST_F(PrinterKindsTest, DefaultKindPrintsOnTheDefaultPrinter) {
  // Selecting a printer other than the default first shows that the kind moves the printer to the
  // default only when it prints.
  FPrinter.SetPrinter("Label Printer");
  auto kind = Make({{"type", 0}});
  EXPECT_EQ(kind->Name(), "Label Printer");  // the current printer when it was made
  kind->Copies = 3;
  // The copy count set on the kind reaches the printer and shows up as Copies 3 in what the file
  // saw.
  EXPECT_EQ(kind->Print(FFile, FPrinter), 7);
  EXPECT_EQ(kind->Name(), "Default Laser");
  ASSERT_EQ(FFile.Seen.size(), 1u);
  EXPECT_EQ(FFile.Seen[0].Printer, "Default Laser");
  EXPECT_EQ(FFile.Seen[0].Copies, 3);
}

TEST_F(PrinterKindsTest, InstalledKindSetsPrinterPaperTrayDuplexCopiesAndTitle) {
  // The name "office inkjet" matches "Office Inkjet" regardless of letter case, and duplex 2
  // reaches the printer as doDuplexLongEdge.
  auto kind = Make({{"type", 1}, {"name", "office inkjet"}, {"paper", "Letter"}, {"tray", "Lower Tray"}, {"duplex", 2}});
  kind->Copies = 2;
  EXPECT_EQ(kind->Print(FFile, FPrinter), 7);
  EXPECT_EQ(kind->Name(), "Default Laser");  // the printer selected when printing began
  ASSERT_EQ(FFile.Seen.size(), 1u);
  const TSeen& seen = FFile.Seen[0];
  EXPECT_EQ(seen.Printer, "Office Inkjet");
  EXPECT_EQ(seen.Paper, "Letter");
  EXPECT_EQ(seen.Bin, "Lower Tray");
  EXPECT_EQ(seen.Duplex, doDuplexLongEdge);
  EXPECT_EQ(seen.Copies, 2);
  EXPECT_EQ(seen.Title, "report.pdf");
  EXPECT_FALSE(seen.HasCustomPaper);

  // An empty name keeps the printer the last job chose; duplex 0 removes the explicit choice.
  auto next = Make({{"type", 1}});
  // With no paper key, the printer keeps "Letter" from the previous job; Name reports "Office
  // Inkjet" because printing began on it.
  next->Copies = 1;
  next->Print(FFile, FPrinter);
  EXPECT_EQ(FFile.Seen[1].Printer, "Office Inkjet");
  EXPECT_EQ(FFile.Seen[1].Duplex, doDefault);
  EXPECT_EQ(FFile.Seen[1].Paper, "Letter");
  EXPECT_EQ(next->Name(), "Office Inkjet");
}

// Each CUPS kind names the job after its own file, whatever the job before it was called.
TEST_F(PrinterKindsTest, EveryCupsKindNamesTheJobAfterItsFile) {
  // The scope installs the prompt seam, so type 5 answers from the scripted dialog instead of
  // asking anyone.
  TPromptsScope prompts;
  for (int type : {0, 1, 5}) {
    SCOPED_TRACE(type);
    // A stale title is planted before each print, so a kind that left the title alone would fail
    // the check.
    FPrinter.Title = "the previous job.txt";
    FFile.FileName = "report " + std::to_string(type) + ".pdf";
    // The answer matters only to type 5, but setting it on every pass keeps the loop the same for
    // all three kinds.
    prompts->AnswerPrintDialog(true, "Label Printer");
    auto kind = Make({{"type", type}});
    kind->Copies = 1;
    kind->Print(FFile, FPrinter);
    ASSERT_FALSE(FFile.Seen.empty());
    EXPECT_EQ(FFile.Seen.back().Title, FFile.FileName);
  }
}

TEST_F(PrinterKindsTest, InstalledKindWithCustomPaperLeavesThePrintersPaper) {
  // The custom name is parsed into 210 by 297 millimetres and handed to the file; the printer's
  // own paper stays at its starting "A4".
  auto kind = Make({{"type", 1}, {"paper", "Custom.210x297mm"}});
  kind->Copies = 1;
  kind->Print(FFile, FPrinter);
  ASSERT_EQ(FFile.Seen.size(), 1u);
  EXPECT_EQ(FFile.Seen[0].Paper, "A4");
  ASSERT_TRUE(FFile.Seen[0].HasCustomPaper);
  EXPECT_DOUBLE_EQ(FFile.Seen[0].CustomPaper.Width, 210);
  EXPECT_DOUBLE_EQ(FFile.Seen[0].CustomPaper.Height, 297);
  EXPECT_EQ(FFile.Seen[0].CustomPaper.Units, cuMillimetres);

  // A paper the printer lacks is the paper object's error.
  auto lacking = Make({{"type", 1}, {"paper", "A3"}});
  // A3 passes construction and fails only at Print, with the paper object's message.
  EXPECT_EQ(ErrorOf([&] { lacking->Print(FFile, FPrinter); }), "Paper \"A3\" not supported!");
}

TEST_F(PrinterKindsTest, InstalledKindWithAMissingPrinter) {
  // The current printer is "Label Printer", so the lenient fallback below proves the kind goes to
  // the default, "Default Laser", and not to the current selection.
  FPrinter.SetPrinter("Label Printer");
  auto strict = Make({{"type", 1}, {"name", "Basement"}});
  EXPECT_EQ(ErrorOf([&] { strict->Print(FFile, FPrinter); }), "Printer \"Basement\" doesn't exist.");
  // No file was created or printed, because the error comes before the file prints.
  EXPECT_TRUE(FFile.Seen.empty());

  auto lenient = Make({{"type", 1}, {"name", "Basement"}, {"use_default", true}});
  lenient->Copies = 1;
  EXPECT_EQ(lenient->Print(FFile, FPrinter), 7);
  ASSERT_EQ(FFile.Seen.size(), 1u);
  EXPECT_EQ(FFile.Seen[0].Printer, "Default Laser");
}

// The parser accepts the port, but every Print throws before a file is created; Name reports the
// port.
TEST_F(PrinterKindsTest, ParallelKindRefusesEveryFile) {
  auto kind = Make({{"type", 2}, {"port", "LPT1"}});
  EXPECT_EQ(ErrorOf([&] { kind->Print(FFile, FPrinter); }), kErrorParallelNotSupported);
  EXPECT_EQ(kind->Name(), "LPT1");
  EXPECT_TRUE(FFile.Seen.empty());
}

TEST_F(PrinterKindsTest, UserSelectedKindPrintsOnTheChosenPrinter) {
  TPromptsScope prompts;
  // The printer is set to the current "Office Inkjet" and to raw mode, so the test can check that
  // the dialog is offered that selection and that raw mode survives the choice.
  FPrinter.SetPrinter("Office Inkjet");
  FPrinter.SetRawMode(true);
  prompts->AnswerPrintDialog(true, "Label Printer");
  auto kind = Make({{"type", 5}});
  kind->Copies = 4;
  EXPECT_EQ(kind->Print(FFile, FPrinter), 7);

  // Exactly one dialog was asked, listing every printer with the current one preselected.
  auto asked = prompts->PrintDialogsAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Printers, (std::vector<std::string>{"Default Laser", "Office Inkjet", "Label Printer"}));
  EXPECT_EQ(asked[0].Selected, "Office Inkjet");
  EXPECT_EQ(kind->Name(), "Label Printer");
  ASSERT_EQ(FFile.Seen.size(), 1u);
  EXPECT_EQ(FFile.Seen[0].Printer, "Label Printer");
  EXPECT_EQ(FFile.Seen[0].Copies, 4);
  // Raw mode set before the dialog is still on when the file prints.
  EXPECT_TRUE(FFile.Seen[0].RawMode);

  // The default answer keeps the current printer.
  kind->Print(FFile, FPrinter);
  EXPECT_EQ(FFile.Seen[1].Printer, "Label Printer");

  // A refused answer must throw EPrinter with the cancel text; ADD_FAILURE catches a print that
  // went through anyway, and Seen stays at two entries.
  prompts->AnswerPrintDialog(false, "");
  try {
    kind->Print(FFile, FPrinter);
    ADD_FAILURE() << "a cancelled dialog printed";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(e.what(), kErrorUserCancelled);
  }
  EXPECT_EQ(FFile.Seen.size(), 2u);
}

// Names follow a strict pattern: the case-sensitive "Custom." prefix, digits on both sides of any
// decimal point, a lowercase x, and an optional lowercase in, mm or cm with inches as the default.
// No sign, exponent, comma or whitespace is allowed.
TEST(CustomPaperSize, Names) {
  struct TCase {
    const char* Text;
    bool Custom;
    // Rejected cases leave these defaults, which are never compared.
    double Width = 0, Height = 0;
    int32_t Units = cuInches;
  } cases[] = {
      {"Custom.4x6", true, 4, 6, cuInches},
      {"Custom.4x6in", true, 4, 6, cuInches},
      {"Custom.210x297mm", true, 210, 297, cuMillimetres},
      {"Custom.21x29.7cm", true, 21, 29.7, cuCentimetres},
      {"Custom.4.5x6", true, 4.5, 6, cuInches},
      {"Custom.007x0.25", true, 7, 0.25, cuInches},
      {"Custom.4.x6", false},
      {"Custom..5x6", false},
      {"Custom.4x.5", false},
      {"custom.4x6", false},
      {"Custom.4X6", false},
      {"Custom.4x6IN", false},
      {"Custom.4x6pt", false},
      {"Custom.4x6in ", false},
      {" Custom.4x6", false},
      {"Custom.-4x6", false},
      {"Custom.4e1x6", false},
      {"Custom.4,5x6", false},
      {"Custom.4x", false},
      {"Custom.x6", false},
      {"Custom.", false},
      {"A4", false},
      {"Letter", false},
      {"", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsCustomPaperSize(c.Text), c.Custom) << c.Text;
    // Each name that IsCustomPaperSize rejects also makes the constructor throw
    // kErrorInvalidCustomPaper.
    if (!c.Custom) {
      EXPECT_EQ(ErrorOf([&] { TCustomPaperSize paper(c.Text); }), kErrorInvalidCustomPaper) << c.Text;
      continue;
    }
    TCustomPaperSize paper(c.Text);
    EXPECT_DOUBLE_EQ(paper.Width, c.Width) << c.Text;
    EXPECT_DOUBLE_EQ(paper.Height, c.Height) << c.Text;
    EXPECT_EQ(paper.Units, c.Units) << c.Text;
  }
}

TEST(CustomPaperSize, Conversions) {
  // 210 / 25.4 gives 8.2677 inches and 297 / 25.4 gives 11.6929 inches; converting back to
  // millimetres restores 210 within 1e-9.
  TCustomPaperSize a4("Custom.210x297mm");
  a4.ConvertTo(cuInches);
  EXPECT_NEAR(a4.Width, 8.2677, 1e-4);
  EXPECT_NEAR(a4.Height, 11.6929, 1e-4);
  EXPECT_EQ(a4.Units, cuInches);
  a4.ConvertTo(cuMillimetres);
  EXPECT_NEAR(a4.Width, 210, 1e-9);

  TCustomPaperSize cm("Custom.21x29.7cm");
  // Centimetres to millimetres multiplies by 10, so 21 by 29.7 becomes 210 by 297, and the round
  // trips below return within 1e-12.
  cm.ConvertTo(cuMillimetres);
  EXPECT_NEAR(cm.Width, 210, 1e-9);
  EXPECT_NEAR(cm.Height, 297, 1e-9);
  EXPECT_EQ(cm.Units, cuMillimetres);
  cm.ConvertTo(cuCentimetres);
  EXPECT_NEAR(cm.Width, 21, 1e-12);
  EXPECT_NEAR(cm.Height, 29.7, 1e-12);
  EXPECT_EQ(cm.Units, cuCentimetres);
  cm.ConvertTo(cuInches);
  EXPECT_NEAR(cm.Width, 21 / 2.54, 1e-12);
  cm.ConvertTo(cuCentimetres);
  EXPECT_NEAR(cm.Width, 21, 1e-12);

  TCustomPaperSize in("Custom.4x6");
  // 4 inches times 2.54 gives 10.16 centimetres.
  in.ConvertTo(cuCentimetres);
  EXPECT_NEAR(in.Width, 10.16, 1e-12);
  in.ConvertTo(3);  // no such unit: nothing changes
  EXPECT_NEAR(in.Width, 10.16, 1e-12);
  EXPECT_EQ(in.Units, cuCentimetres);
}

}  // namespace
