#pragma once
// The process object through which the watchdog runs and watches the agent. One owner (the
// checker thread); not thread-safe. Destroying it leaves a running agent alone.
#include <sys/types.h>

#include <string>
#include <vector>

class TAgentProcess {
 public:
  virtual ~TAgentProcess() = default;
  // Starts the program; raises EVelmoraError when it cannot be started.
  virtual void Start() = 0;
  // True while the started program runs; notices a program that has ended.
  virtual bool Running() = 0;
  // The exit code of the last run: 0 while it runs, before the first start and after an end
  // by a signal. Notices a program that has ended.
  virtual int ExitCode() = 0;
};

// Runs the program with posix_spawn: not waited for, no pipes; the environment, working folder,
// user and standard handles of this process are inherited. The signal mask and the signals the
// daemon waits for are reset in the child, so the agent can still be stopped by them. With a
// fileMask (0 to 0777) the child starts with that file mask instead of this process's.
class TSpawnedProcess : public TAgentProcess {
 public:
  TSpawnedProcess(std::string program, std::vector<std::string> arguments, int fileMask = -1);
  void Start() override;
  bool Running() override;
  int ExitCode() override;
  pid_t Pid() const { return FPid; }
  const std::string& Program() const { return FProgram; }

 private:
  void Poll();
  std::string FProgram;
  std::vector<std::string> FArguments;
  int FFileMask;
  pid_t FPid = -1;
  bool FRunning = false;
  int FExitCode = 0;
};
