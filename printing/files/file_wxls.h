#pragma once
// TFileWXLS: XLS files asked for as such ("file_type" 4) are refused on this system: making one
// raises the refusal. Main thread only.
#include "printing/files/file_base.h"

inline constexpr const char* kErrorXlsNotSupported = "Advanced XLS printing is not yet supported for UNIX systems";

class TFileWXLS : public TFileBase {
 public:
  // Raises kErrorXlsNotSupported.
  TFileWXLS(std::string path, TPrinter& printer, TJobFileInfo& info);
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }
};
