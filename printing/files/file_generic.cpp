/*
 * Prints a file by running lpr as an outside program. Print builds lpr's arguments from the
 * printer's copies and name, runs it off the main thread with a time-out and a cap on its output,
 * and turns a failed start, a time-out or a non-zero exit into an EPrinter. The lpr path and
 * time-out are process-wide settings that tests change; OutsideProgramTimeoutMs and SecondsText
 * also serve the document converter.
 */
#include "printing/files/file_generic.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "base/text.h"
#include "base/utilities.h"
#include "printing/kinds/nested_wait.h"
#include "printing/printer.h"

namespace {
TProgramPath gLprPath("lpr");
std::atomic<int64_t> gLprTimeoutMs{OutsideProgramTimeoutMs(60000)};
// Enough of what lpr says for the page; its messages are one line.
constexpr size_t kMaxToolMessage = 2000;
}  // namespace

void SetLprPath(const std::string& path) { gLprPath.Set(path); }

std::string GetLprPath() { return gLprPath.Get(); }

// The variable must be wholly a positive decimal number: "250" gives 250, while "250ms" (parsing
// stops short of the end), "0" and "-5" all give fallback.
int64_t OutsideProgramTimeoutMs(int64_t fallback) {
  const char* text = std::getenv(kProgramTimeoutVariable);
  if (!text || !*text) return fallback;
  int64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, value);
  return error == std::errc() && at == end && value > 0 ? value : fallback;
}

std::string SecondsText(std::chrono::milliseconds duration) {
  const int64_t ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  // Whole seconds, then the remainder as three digits (1000 + rest keeps its leading zeros) with
  // trailing zeros cut: 250 ms gives "0.25 s", 1005 ms "1.005 s", 60000 ms "60 s".
  if (int64_t rest = ms % 1000) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

void SetLprTimeout(std::chrono::milliseconds timeout) { gLprTimeoutMs = timeout.count(); }

std::chrono::milliseconds GetLprTimeout() { return std::chrono::milliseconds(gLprTimeoutMs.load()); }

std::unique_ptr<TFileBase> TJobFileGenericInfo::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileGeneric>(FilePath(), printer, *this);
}

int32_t TFileGeneric::Print() {
  // The job's copies, capped at kMaxCopies, go to lpr as "-#N".
  const int copies = std::min(Printer.Copies(), static_cast<int>(kMaxCopies));
  std::vector<std::string> argv = {GetLprPath(), "-#" + std::to_string(copies)};
  // Without a printer name lpr prints on the user's default destination.
  const std::string printer = SpacesToUnderscores(Printer.PrinterName());
  if (!printer.empty()) argv.push_back("-P" + printer);
  argv.push_back(Path);
  TProcessLimits limits;
  limits.Timeout = GetLprTimeout();
  limits.MaxOutput = kMaxOutsideProgramOutput;
  TProcessResult result;
  RunOffMainThread([&] { result = RunProcess(argv, limits, true, nullptr, true); });
  if (!result.Started) throw EPrinter(kErrorLprFailed + argv[0] + " could not be started");
  if (result.TimedOut)
    throw EPrinter(kErrorLprFailed + argv[0] + " did not end within " + SecondsText(limits.Timeout));
  if (result.ExitCode != 0) {
    // What lpr printed, cut to its first kMaxToolMessage bytes and trimmed, becomes the message; a
    // failure that printed nothing reports the exit code instead.
    std::string said = TrimControlsAndSpaces(std::string_view(result.Output).substr(0, kMaxToolMessage));
    if (said.empty()) said = "lpr ended with exit code " + std::to_string(result.ExitCode);
    throw EPrinter(kErrorLprFailed + said);
  }
  return 0;
}
