#pragma once
// TFileGeneric: a file of any other kind handed to the system's lpr, with the printer's copies
// and its selected printer. Main thread only; lpr is waited for.
#include <string>

#include "printing/files/file_base.h"

inline constexpr const char* kErrorLprFailed = "Printing with lpr failed: ";

class TFileGeneric : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // Runs lpr; 0 (lpr tells no job id). A non-zero exit raises kErrorLprFailed and what lpr said.
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }
};

// The lpr program: a bare name is looked up on PATH. Tests point it at a stub.
void SetLprPath(const std::string& path);
std::string GetLprPath();
