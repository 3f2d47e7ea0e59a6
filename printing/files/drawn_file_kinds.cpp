// The printable files of the drawn kinds (PDF, text, image, TIFF) and of file groups are not
// part of this build yet: asking for one raises a clear error. Each kind's own source replaces
// its definition here when it lands.
#include "base/errors.h"
#include "printing/files/file_base.h"
#include "printing/printer.h"

namespace {
[[noreturn]] void RaiseNotAvailable(const char* kind) {
  throw EPrinter(std::string("Printing ") + kind + " files is not available in this version");
}
}  // namespace

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreateFile(TPrinter&) { RaiseNotAvailable("PDF"); }
std::unique_ptr<TFileBase> TJobFileTXTInfo::CreateFile(TPrinter&) { RaiseNotAvailable("text"); }
std::unique_ptr<TFileBase> TJobFileImageInfo::CreateFile(TPrinter&) { RaiseNotAvailable("image"); }
std::unique_ptr<TFileBase> TJobFileTIFInfo::CreateFile(TPrinter&) { RaiseNotAvailable("TIFF"); }
std::unique_ptr<TFileBase> TJobFileGroupInfo::CreateFile(TPrinter&) { RaiseNotAvailable("file group"); }
