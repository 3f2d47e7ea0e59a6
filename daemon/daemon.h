#pragma once
// TDaemon1: the service object. Start runs the checker thread; Stop and ShutDown only raise
// its termination flag and return at once. Called from the program's main thread. Destroying
// the daemon waits for the loop to end (its wait is woken by the flag) but leaves the agent
// running.
#include <memory>

#include "daemon/checker_thread.h"

class TDaemon1 {
 public:
  explicit TDaemon1(TCheckerSettings settings = {}, TCheckerHooks hooks = {});
  ~TDaemon1();

  bool Start();
  bool Stop();
  // Suspending a running thread is not possible here: raises EVelmoraError.
  bool Pause();
  // Starts the checker thread when it does not run yet.
  bool Continue();
  bool ShutDown();

  TCheckerThread* CheckerThread() { return FCheckerThread.get(); }

 private:
  TCheckerSettings FSettings;
  TCheckerHooks FHooks;
  std::unique_ptr<TCheckerThread> FCheckerThread;
};
