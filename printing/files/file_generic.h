#pragma once
// TFileGeneric: a file of any other kind handed to the system's lpr, with the printer's copies
// and its selected printer. Main thread: lpr runs on a thread of its own while the main thread
// waits in a nested event loop, within a time-out (its whole process group is killed then) and
// with its output bounded.
#include <chrono>
#include <cstdint>
#include <string>

#include "printing/files/file_base.h"

inline constexpr const char* kErrorLprFailed = "Printing with lpr failed: ";
// What an outside program may say that is kept; the rest is read and dropped.
inline constexpr size_t kMaxOutsideProgramOutput = 64 * 1024;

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
// Where the whole program is tested, this environment variable (milliseconds) shortens the
// time-outs of lpr and of the converter; anything but a positive number leaves fallback.
inline constexpr const char* kProgramTimeoutVariable = "VLMR_PROGRAM_TIMEOUT_MS";
int64_t OutsideProgramTimeoutMs(int64_t fallback);
// A duration as the messages write it: "60 s", "0.25 s" (whatever the locale).
std::string SecondsText(std::chrono::milliseconds duration);
// How long lpr may run (60 s; tests shorten it).
void SetLprTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds GetLprTimeout();
