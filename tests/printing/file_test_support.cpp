#include "tests/printing/file_test_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/test_doubles.h"

bool TRecordingPrinter::Write(const void* buffer, int64_t count, int64_t& written) {
  RequireRawMode(true);
  ++FWrites;
  written = 0;
  // Past StallAfter a write still reports success but takes nothing: with StallAfter 2, the third
  // write returns true with written 0.
  if (StallAfter >= 0 && FWrites > StallAfter) return true;
  // With MaxChunk 4, a 10-byte write takes 4 bytes and leaves the rest to the caller.
  written = MaxChunk > 0 && count > MaxChunk ? MaxChunk : count;
  ByteCount += written;
  if (KeepBytes) Bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(written));
  return true;
}

int32_t TRecordingPrinter::DoEndDoc(bool aborted) {
  Events.push_back(aborted ? "end aborted" : "end");
  return aborted ? 0 : JobId;
}

std::string WriteStubProgram(const std::string& folder, const std::string& name, const std::string& body) {
  std::string path = folder + "/" + name;
  WriteWholeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string RecordArgumentsTo(const std::string& file) {
  // The NUL after each argument lets arguments holding spaces or newlines come back whole through
  // getline on '\0'.
  return "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + file + "'\n";
}

std::vector<std::string> RecordedArguments(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> args;
  if (!in) return args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}
