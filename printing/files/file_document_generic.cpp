#include "printing/files/file_document_generic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/descriptor.h"
#include "base/folder.h"
#include "base/job_folders.h"
#include "base/utilities.h"
#include "printing/files/file_generic.h"
#include "printing/kinds/nested_wait.h"
#include "printing/printer.h"

namespace {

TProgramPath gLibreOfficePath("libreoffice");
std::atomic<int64_t> gLibreOfficeTimeoutMs{OutsideProgramTimeoutMs(120000)};

constexpr char kWorkspacePrefix[] = "vlmr_office";
constexpr char kProfileFolder[] = "profile";
constexpr char kOutputFolder[] = "out";
constexpr char kPdfExtension[] = ".pdf";

// A file URL for a path: every byte but unreserved characters and "/" percent-encoded.
std::string FileURL(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// The converter's own folder in the run's private folder (0700, made here, never an existing
// one), removed with everything in it when the conversion is over; a killed agent's goes with
// its run's folder at the next start.
class TConversionWorkspace {
 public:
  TConversionWorkspace() {
    FName = CreateRunEntry(kWorkspacePrefix, TRunEntryKind::reFolder, &FPath);
    FParent = FPath.substr(0, FPath.rfind('/'));
    if (::mkdir(OutputPath().c_str(), 0700) != 0) {
      int error = errno;
      Remove();
      throw EVelmoraError("Unable to create folder \"" + OutputPath() + "\": " + std::strerror(error));
    }
  }
  ~TConversionWorkspace() { Remove(); }
  TConversionWorkspace(const TConversionWorkspace&) = delete;
  TConversionWorkspace& operator=(const TConversionWorkspace&) = delete;

  std::string ProfilePath() const { return FPath + "/" + kProfileFolder; }
  std::string OutputPath() const { return FPath + "/" + kOutputFolder; }

  // The one regular file the converter left in the output folder; empty when none.
  std::string OutputFile() const {
    std::optional<TFolder> out = TFolder::TryOpen(OutputPath(), "");
    if (!out) return "";
    for (const std::string& name : out->Names())
      if (out->HasRegularFile(name)) return name;
    return "";
  }

 private:
  void Remove() {
    try {
      TFolder::Open(FParent, "", false).RemoveTree(FName);
    } catch (...) {
      // A workspace left behind goes with the run's folder.
    }
  }
  std::string FName, FPath, FParent;
};

}  // namespace

void SetLibreOfficePath(const std::string& path) { gLibreOfficePath.Set(path); }

std::string GetLibreOfficePath() { return gLibreOfficePath.Get(); }

void SetLibreOfficeTimeout(std::chrono::milliseconds timeout) { gLibreOfficeTimeoutMs = timeout.count(); }

std::chrono::milliseconds GetLibreOfficeTimeout() { return std::chrono::milliseconds(gLibreOfficeTimeoutMs.load()); }

std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileDocumentGeneric>(FilePath(), printer, *this);
}

std::string TFileDocumentGeneric::PdfPathFor(const std::string& documentPath) {
  size_t slash = documentPath.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = documentPath.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return documentPath + kPdfExtension;
  return documentPath.substr(0, dot) + kPdfExtension;
}

int32_t TFileDocumentGeneric::Print() {
  // The PDF stays in the converter's own folder, which no entry of the job can name, and is
  // printed from there: a "report.pdf" of the job is never replaced by a converted
  // "report.docx".
  TConversionWorkspace workspace;
  std::vector<std::string> argv = {GetLibreOfficePath(),
                                   "-env:UserInstallation=" + FileURL(workspace.ProfilePath()),
                                   "--headless",
                                   "--convert-to",
                                   "pdf",
                                   "-outdir",
                                   workspace.OutputPath(),
                                   Path};
  // What the converter says is of no use to the page; it is captured (within a bound) to keep it
  // off the agent's own output.
  TProcessLimits limits;
  limits.Timeout = GetLibreOfficeTimeout();
  limits.MaxOutput = kMaxOutsideProgramOutput;
  TProcessResult result;
  RunOffMainThread([&] { result = RunProcess(argv, limits, true, nullptr, true); });
  if (result.TimedOut) throw EPrinter(kErrorConversionTimedOut + SecondsText(limits.Timeout) + ": " + Info.FileName);
  if (!result.Ok()) throw EPrinter(kErrorLibreOfficeRequired);
  std::string converted = workspace.OutputFile();
  if (converted.empty()) throw EPrinter(kErrorNoPdfMade + Info.FileName);
  TFileGeneric pdf(workspace.OutputPath() + "/" + converted, Printer, Info);
  return pdf.PrintFile();
}
