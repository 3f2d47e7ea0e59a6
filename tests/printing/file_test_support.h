#pragma once
// Helpers for the job-file tests: a printer that records its documents and raw bytes, and
// recording stand-ins for the programs the file kinds run (lpr, libreoffice).
#include <functional>
#include <string>
#include <vector>

#include "printing/printer.h"

// A printer with a fixed list and raw output kept in memory. Each document leaves one line in
// Events ("begin copies=N", "abort", "end", "end aborted"); EndDoc gives JobId unless aborted.
class TRecordingPrinter : public TPrinter {
 public:
  explicit TRecordingPrinter(std::vector<std::string> names = {"Office Laser"}) : Names(std::move(names)) {}
  ~TRecordingPrinter() override { Destroy(); }

  bool Write(const void* buffer, int64_t count, int64_t& written) override;

  std::vector<std::string> Names;
  std::vector<std::string> Events;
  std::string Bytes;      // what raw writes took, over all documents
  bool KeepBytes = true;  // false: raw writes are only counted
  int64_t ByteCount = 0;  // bytes raw writes took
  int64_t MaxChunk = 0;   // a write takes at most this many bytes (0: all)
  int StallAfter = -1;    // writes after this many report no progress (-1: never)
  int32_t JobId = 42;
  int CopiesSetting = 1;

 protected:
  void DoListPrinters(std::vector<std::string>& list) override { list = Names; }
  int DoSelectPrinter(const std::string& name) override { return IndexOfText(Names, name); }
  int DoGetCopies() override { return CopiesSetting; }
  void DoSetCopies(int count) override { CopiesSetting = count; }
  void DoBeginDoc() override { Events.push_back("begin copies=" + std::to_string(CopiesSetting)); }
  void DoAbort() override { Events.push_back("abort"); }
  int32_t DoEndDoc(bool aborted) override;

 private:
  int FWrites = 0;
};

// Writes an executable shell script name into folder; its body follows "#!/bin/sh".
std::string WriteStubProgram(const std::string& folder, const std::string& name, const std::string& body);
// A stub body line that stores the program's arguments, NUL-terminated each, in file.
std::string RecordArgumentsTo(const std::string& file);
// The arguments a stub recorded; empty when it never ran.
std::vector<std::string> RecordedArguments(const std::string& file);

// The message of what the action raised; "(no error)" when it raised nothing.
std::string ErrorOf(const std::function<void()>& action);
