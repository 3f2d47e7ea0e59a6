#pragma once
// TFileWDOC: DOC files asked for as such ("file_type" 3) are refused on this system: making one
// raises the refusal. Main thread only.
#include "printing/files/file_base.h"

inline constexpr const char* kErrorDocNotSupported = "Advanced DOC printing is not yet supported for UNIX systems";

class TFileWDOC : public TFileBase {
 public:
  // Raises kErrorDocNotSupported.
  TFileWDOC(std::string path, TPrinter& printer, TJobFileInfo& info);
  int32_t Print() override;
  int32_t PrintPages(const TPageList& pages) override;
  int32_t GetPageCount() override { return -1; }
};
