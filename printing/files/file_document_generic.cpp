#include "printing/files/file_document_generic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/descriptor.h"
#include "base/folder.h"
#include "base/utilities.h"
#include "printing/files/file_generic.h"
#include "printing/printer.h"

namespace {

TProgramPath gLibreOfficePath("libreoffice");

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

// The converter's own folder in the temporary folder (0700, made here, never an existing one),
// removed with everything in it when the conversion is over.
class TConversionWorkspace {
 public:
  TConversionWorkspace() {
    FName = CreateTempFolder(kWorkspacePrefix, &FPath);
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
      TFolder::Open(GetTempDir(), "", false).RemoveTree(FName);
    } catch (...) {
      // A workspace left behind is only clutter in the temporary folder.
    }
  }
  std::string FName, FPath;
};

bool CopyFileContents(int from, const std::string& to) {
  TUniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(out.Get(), buffer, static_cast<size_t>(n))) return false;
  }
  return out.Close();
}

// Moves the converted file next to the document; a rename replaces a link there rather than
// following it. Across file systems the bytes are copied.
void MoveConvertedFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int error = errno;
  if (error == EXDEV) {
    TUniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in) {
      ::unlink(to.c_str());
      if (CopyFileContents(in.Get(), to)) return;
    }
    error = errno;
  }
  throw EVelmoraError("Unable to write file \"" + to + "\": " + std::strerror(error));
}

}  // namespace

void SetLibreOfficePath(const std::string& path) { gLibreOfficePath.Set(path); }

std::string GetLibreOfficePath() { return gLibreOfficePath.Get(); }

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
  const std::string pdfPath = PdfPathFor(Path);
  {
    TConversionWorkspace workspace;
    std::vector<std::string> argv = {GetLibreOfficePath(),
                                     "-env:UserInstallation=" + FileURL(workspace.ProfilePath()),
                                     "--headless",
                                     "--convert-to",
                                     "pdf",
                                     "-outdir",
                                     workspace.OutputPath(),
                                     Path};
    // What the converter says is of no use to the page; it is captured to keep it off the
    // agent's own output.
    TProcessResult result = RunProcess(argv, true, nullptr, true);
    if (!result.Ok()) throw EPrinter(kErrorLibreOfficeRequired);
    std::string converted = workspace.OutputFile();
    if (converted.empty()) throw EPrinter(kErrorNoPdfMade + Info.FileName);
    MoveConvertedFile(workspace.OutputPath() + "/" + converted, pdfPath);
  }
  TFileGeneric pdf(pdfPath, Printer, Info);
  return pdf.PrintFile();
}
