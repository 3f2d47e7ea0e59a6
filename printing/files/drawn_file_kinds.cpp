// The printable files of file groups are not part of this build yet: asking for one raises a
// clear error. The kind's own source replaces its definition here when it lands.
#include "base/errors.h"
#include "printing/files/file_base.h"
#include "printing/printer.h"

namespace {
[[noreturn]] void RaiseNotAvailable(const char* kind) {
  throw EPrinter(std::string("Printing ") + kind + " files is not available in this version");
}
}  // namespace

std::unique_ptr<TFileBase> TJobFileGroupInfo::CreateFile(TPrinter&) { RaiseNotAvailable("file group"); }
