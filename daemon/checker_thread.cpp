/*
 * Runs the watchdog loop that starts the agent program, starts it again when it has ended, and
 * reports changes of the restart pause to standard output and the system log. The constructor
 * fills each empty hook except Sleep with the real behaviour, so Execute works only through
 * FHooks. Start runs Execute on a pthread. Terminate sets FTerminated under FLock and wakes the
 * wait in Sleep, and WaitFor joins the thread at most once.
 */
#include "daemon/checker_thread.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "daemon/daemon_config.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "base/event_log.h"

namespace {

// One whole line with one write, so lines from a round never interleave; errors (a closed
// pipe, a full disk) are ignored, since there is nowhere else to report them.
void WriteStandardLine(const std::string& line) {
  // The newline goes in the same WriteAll call as the text, so a line and its terminator are never
  // split.
  std::string text = line + "\n";
  (void)WriteAll(STDOUT_FILENO, text.data(), text.size());
}

void WriteNotice(const std::string& line) {
  WriteStandardLine(line);
  // The system log is created on the first notice and reused by all later ones.
  static const std::shared_ptr<TEventLog> log = TEventLog::CreateSystemLog("vlmr_daemon");
  log->Warning(line);
}

}  // namespace

TCheckerThread::TCheckerThread(TCheckerSettings settings, TCheckerHooks hooks)
    : FSettings(std::move(settings)), FHooks(std::move(hooks)), FBackoff(FSettings.Backoff) {
  if (FSettings.AgentDir.empty()) FSettings.AgentDir = GetAgentDir();
  if (!FHooks.IsAutoRestart) FHooks.IsAutoRestart = [] { return IsAutoRestart(); };
  if (!FHooks.CreateProcess)
    FHooks.CreateProcess = [mask = FSettings.AgentFileMask](const std::string& program,
                                                            const std::vector<std::string>& arguments) {
      return std::make_unique<TSpawnedProcess>(program, arguments, mask);
    };
  if (!FHooks.WriteLine) FHooks.WriteLine = WriteStandardLine;
  if (!FHooks.Now) FHooks.Now = [] { return std::chrono::steady_clock::now(); };
  if (!FHooks.Notice) FHooks.Notice = WriteNotice;
}

// Terminating and joining here keeps the loop thread from outliving the object it uses.
TCheckerThread::~TCheckerThread() {
  Terminate();
  WaitFor();
}

std::string TCheckerThread::AgentProgram() const { return FSettings.AgentDir + "/" + kAgentProgramName; }

void TCheckerThread::Start() {
  if (FStarted) return;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kStackSize);
  int rc = ::pthread_create(&FThread, &attr, &TCheckerThread::ThreadMain, this);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw EVelmoraError(std::string("Cannot start the checker thread: ") + std::strerror(rc));
  FStarted = true;
}

void* TCheckerThread::ThreadMain(void* self) {
  static_cast<TCheckerThread*>(self)->Execute();
  return nullptr;
}

void TCheckerThread::Execute() {
  try {
    // If the process object cannot be created, the error is written and the loop never runs.
    FProcess = FHooks.CreateProcess(AgentProgram(), {kAgentArgument});
  } catch (const std::exception& e) {
    FHooks.WriteLine(std::string("ERROR: ") + e.what());
    return;
  }
  do {
    int wait;
    try {
      // The setting is read again every round, so a change takes effect after at most one wait.
      if (!FHooks.IsAutoRestart()) {
        // A running agent is left alone; an ended one is only reaped, its code kept.
        if (!FProcess->Running()) NoteEnd();
        wait = FSettings.PausedMs;
      } else {
        // A running agent reads 0 here, so only an ended run with code 200 matches; the break also
        // skips the final Sleep.
        if (FProcess->ExitCode() == kAgentQuitExitCode) {
          FFinished = true;
          break;
        }
        if (!FProcess->Running()) {
          NoteEnd();
          // During a pause the round only looks; the start comes in the first round after it.
          if (FBackoff.MayStart(FHooks.Now())) {
            FProcess->Start();
            FBackoff.Started(FHooks.Now());
          }
        }
        wait = FSettings.RoundMs;
      }
    } catch (const std::exception& e) {
      FHooks.WriteLine(std::string("ERROR: ") + e.what());
      wait = FSettings.ErrorMs;
    }
    Sleep(wait);
  } while (!FTerminated);
}

void TCheckerThread::NoteEnd() {
  if (FBackoff.Ended(FHooks.Now())) FHooks.Notice(FBackoff.Notice());
}

void TCheckerThread::Sleep(int ms) {
  if (FHooks.Sleep) {
    FHooks.Sleep(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(FLock);
  // Terminate sets the flag under the same lock, so a Terminate just before this wait is not
  // missed and the wait returns at once.
  FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FTerminated.load(); });
}

void TCheckerThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TCheckerThread::WaitFor() {
  // A thread that never started, or one already joined, returns at once.
  if (!FStarted || FJoined) return;
  ::pthread_join(FThread, nullptr);
  FJoined = true;
}
