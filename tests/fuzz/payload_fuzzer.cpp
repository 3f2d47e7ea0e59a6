// Feeds arbitrary bytes to the print-job payload parsers as the dispatcher hands them over (a
// window inside a larger message), takes every job of a group, and unpacks every file into job
// folders below a scratch temporary folder. A parse error is the page's error (expected); a
// crash, a sanitizer report or a hang is a fault.
//
// The fuzz build has no Qt and no printer layer: the printer kinds are stood in for by one kind
// that only checks the "type" as the real factory does, and the printable files are never made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/folder.h"
#include "base/json_fields.h"
#include "base/streams.h"
#include "base/utilities.h"
#include "base/zen_file_stream.h"
#include "printing/files/file_base.h"
#include "printing/jobs/client_print_job_group_parser.h"
#include "printing/jobs/client_print_job_parser.h"

// ---- stand-ins for what the fuzz build leaves out

namespace {
class TFuzzPrinterKind : public TClientPrintPrinterParser {
 public:
  int32_t Print(TJobFileInfo&, TPrinter&) override { return 0; }
};
}  // namespace

TClientPrintPrinterParser::~TClientPrintPrinterParser() = default;
void TClientPrintPrinterParser::StartPrint(TJobFileInfo&, TKindPoster, TPrintDone) {}

std::unique_ptr<TClientPrintPrinterParser> TClientPrintPrinterParser::Create(const TJSON& description,
                                                                             const TPrinterKindSettings&) {
  int32_t type = ReadJSONRoundedInt32(description, kPrinterKeyType, -1);
  if (type < pkDefault || type > pkUserSelected) throw EVelmoraError(kErrorInvalidPrinterType);
  return std::make_unique<TFuzzPrinterKind>();
}

#define VLMR_NO_PRINTABLE_FILE(Kind) \
  std::unique_ptr<TFileBase> Kind::CreateFile(TPrinter&) { return nullptr; }
VLMR_NO_PRINTABLE_FILE(TJobFileImageInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileDocumentGenericInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileGenericInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileDOCInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileXLSInfo)
VLMR_NO_PRINTABLE_FILE(TJobFilePDFInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileTXTInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileGroupInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileTIFInfo)
VLMR_NO_PRINTABLE_FILE(TJobFileRAW)

// ---- the target

namespace {

// A scratch temporary folder for the whole run (inside TMPDIR, which scripts/fuzz points at a
// folder it removes), emptied after every input.
const std::string& ScratchTemp() {
  static const std::string folder = [] {
    std::string pattern = GetTempDir() + "vlmr-payload-fuzz.XXXXXX";
    std::string made = ::mkdtemp(pattern.data()) ? pattern : "/tmp";
    ::setenv("TMPDIR", made.c_str(), 1);
    ::unsetenv("TEMP");
    ::unsetenv("TMP");
    return made;
  }();
  return folder;
}

void UnpackAll(TClientPrintJobParser& parser) {
  for (auto& file : parser.Files()) {
    try {
      file->Folder = parser.ExtractFile(file->FileName);
    } catch (const std::exception&) {
      return;  // the job stops at its first failing file
    }
  }
}

// Small budgets keep a run fast; the limits are what is fuzzed, not the disk.
TExtractBudget SmallBudget() { return TExtractBudget::Of(1 << 20, 64); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = ScratchTemp();
  if (size == 0) return 0;
  // The first byte chooses the kind; the rest is the payload, framed like a real message.
  const bool group = data[0] & 1;
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string message = std::string(group ? "cpjg\x02" : "cpj\x02", group ? 5 : 4) + payload + "\xee\xee" + "FUZZ-ID!";
  TMemoryStream stream(message);
  TZenFileStream window(stream, group ? 5 : 4, static_cast<int32_t>(message.size() - 10));
  try {
    if (group) {
      TClientPrintJobGroupParser parser(window);
      TExtractBudget budget = SmallBudget();
      for (uint32_t i = 0; i < parser.Count() && i < 16; ++i) {
        try {
          auto job = parser.GetJob(i, {}, budget);
          UnpackAll(*job);
          budget = job->Budget();
        } catch (const std::exception&) {
        }
      }
    } else {
      TClientPrintJobParser parser(window, {}, SmallBudget());
      UnpackAll(parser);
    }
  } catch (const std::exception&) {
  }
  // Everything lives below the scratch folder; it is emptied for the next input.
  TFolder folder = TFolder::Open(scratch, "", false);
  for (const std::string& name : folder.Names()) folder.RemoveTree(name);
  return 0;
}
