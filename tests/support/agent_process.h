#pragma once
// The real vlmr4 for tests and benchmarks. TAgentVault makes the certificate vault once, in
// advance, by the agent's own installation into a folder that only root writes, so nothing is
// installed into the system folder and nothing asks for elevation; scratch homes get settings
// that point at it. TAgentProcess starts the program (optionally with a lower descriptor limit)
// and kills it when it goes. Dialogs answer at once and are logged (VLMR_DIALOG_LOG).
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_doubles.h"

struct TRun {
  int ExitCode = -1;
  std::string Output;
  bool TimedOut = false;  // killed after the time-out
};

class TAgentProcess {
 public:
  struct TOptions {
    bool CaptureOutput = false;
    bool CaptureErrors = false;  // with CaptureOutput: standard error into the same output
    rlim_t FileLimit = 0;  // the descriptor limit (soft and hard); 0 keeps this process's
  };
  TAgentProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                TOptions options);
  ~TAgentProcess();
  TAgentProcess(const TAgentProcess&) = delete;
  TAgentProcess& operator=(const TAgentProcess&) = delete;

  pid_t Pid() const { return FPid; }
  bool Running();
  // Waits for the end (killing it after the time-out) and returns its exit code.
  TRun Wait(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  pid_t FPid = -1;
  int FOut = -1;
  int FStatus = 0;
};

// Resident size, open descriptors and threads of a process, from /proc.
struct TProcessFigures {
  long ResidentKiB = 0;
  int Descriptors = 0;
  int Threads = 0;
};
TProcessFigures ReadProcessFigures(pid_t pid);

class TAgentVault {
 public:
  // Installs the certificates with the program; Ok() tells whether that worked.
  explicit TAgentVault(const std::string& program);
  bool Ok() const { return FInstallExitCode == 0; }
  int InstallExitCode() const { return FInstallExitCode; }
  std::string VaultFile() const { return FDir.File("vault.db"); }
  // The settings of a scratch home: this vault (or another) and further attributes.
  void WriteConfig(const std::string& home, const std::string& attributes, const std::string& vault = "") const;
  // The agent's environment for a scratch home; a variable in extra replaces the one it would
  // have had ("VLMR_DIALOG_LOG=" shows real, unanswered dialogs).
  static std::vector<std::string> Environment(const std::string& home, std::vector<std::string> extra = {});

 private:
  TScratchDir FDir;
  int FInstallExitCode = -1;
};

// True when something listens on the port of this machine.
bool CanConnect(int port);
// A TCP port that was free on every local address a moment ago (-1 when none was found).
int FreePort();
