#pragma once
// TCheckerThread: the watchdog loop. It starts the agent and starts it again whenever it has
// ended, while "AutoRestart" is true, and stops for good once the agent ended with exit code
// 200. An agent that keeps ending soon after its start is started again only after a pause
// that grows with each such end (TRestartBackoff); each change of the pause is reported.
// Start runs the loop on its own thread; Terminate may be called from any thread and wakes the
// loop's wait. The thread owns the process object; a running agent outlives both.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/agent_process.h"
#include "daemon/restart_backoff.h"

struct TCheckerSettings {
  std::string AgentDir;    // empty: GetAgentDir()
  int RoundMs = 1000;      // wait after a round that found the agent running or started it
  int PausedMs = 10000;    // wait while "AutoRestart" is false
  int ErrorMs = 5000;      // wait after a round that failed
  int AgentFileMask = -1;  // the file mask the agent starts with; -1: the daemon's own
  TBackoffSettings Backoff;
};

// Seams for tests; an empty member means the real behaviour.
struct TCheckerHooks {
  std::function<bool()> IsAutoRestart;
  std::function<std::unique_ptr<TAgentProcess>(const std::string& program,
                                               const std::vector<std::string>& arguments)>
      CreateProcess;
  std::function<void(const std::string& line)> WriteLine;  // one line of standard output
  std::function<void(int ms)> Sleep;                       // replaces the wakeable wait
  std::function<TRestartBackoff::TTime()> Now;             // the steady clock
  // A change of the pause before the next start: a line of standard output and an entry of
  // the system log (a detached daemon's standard output goes nowhere).
  std::function<void(const std::string& line)> Notice;
};

class TCheckerThread {
 public:
  explicit TCheckerThread(TCheckerSettings settings = {}, TCheckerHooks hooks = {});
  // Terminates and joins the loop; the agent is not stopped.
  ~TCheckerThread();
  TCheckerThread(const TCheckerThread&) = delete;
  TCheckerThread& operator=(const TCheckerThread&) = delete;

  static constexpr size_t kStackSize = 4194304;

  // Runs Execute on a new thread with a 4 MiB stack. Raises EVelmoraError when the thread
  // cannot be created; does nothing when it already runs.
  void Start();
  bool Started() const { return FStarted; }
  // The loop itself, on the calling thread.
  void Execute();
  void Terminate();
  bool Terminated() const { return FTerminated; }
  // The loop ended because the agent ended with exit code 200.
  bool Finished() const { return FFinished; }
  // Waits until the thread has ended (at once when it never started).
  void WaitFor();

  std::string AgentProgram() const;

 private:
  static void* ThreadMain(void* self);
  void Sleep(int ms);

  // The agent has ended: counts the run and reports a change of the pause.
  void NoteEnd();

  TCheckerSettings FSettings;
  TCheckerHooks FHooks;
  std::unique_ptr<TAgentProcess> FProcess;
  TRestartBackoff FBackoff;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::mutex FLock;
  std::condition_variable FWake;
  pthread_t FThread{};
  bool FStarted = false;
  bool FJoined = false;
};
