#pragma once
// TRestartBackoff: the pause before the watchdog starts the agent again. An agent that keeps
// ending soon after its start (it cannot start on this machine: a missing scheduler, a vault it
// cannot open, a crash) would otherwise be started every second for ever. After a few such
// ends in a row each further start waits twice as long as the one before, up to a limit; one
// run that lasts ends the pauses. Plain state, no clock of its own: the caller gives the times.
#include <chrono>
#include <string>

struct TBackoffSettings {
  int QuickRunMs = 5000;     // a run shorter than this is a quick end
  int QuickEndsBeforePause = 5;  // quick ends in a row that bring the first pause; 0: never pause
  int FirstPauseMs = 2000;
  int MaxPauseMs = 60000;
};

class TRestartBackoff {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  explicit TRestartBackoff(TBackoffSettings settings = {}) : FSettings(settings) {}

  // The agent was started at now.
  void Started(TTime now);
  // The agent was seen ended at now (once per run; nothing when no run was going on). Returns
  // true when the pause changed with this end; Notice() then tells what it is now.
  bool Ended(TTime now);
  // Whether the pause after the last end is over at now (always true when there is none).
  bool MayStart(TTime now) const;

  int QuickEnds() const { return FQuickEnds; }
  int PauseMs() const { return FPauseMs; }
  // The line that reports the pause as the last end set it.
  std::string Notice() const;

  // The pause after n quick ends in a row: 0 below the number that brings a pause, then the
  // first pause, doubled with each further quick end, never above the limit.
  static int PauseAfter(int quickEnds, const TBackoffSettings& settings);

 private:
  TBackoffSettings FSettings;
  bool FRunning = false;
  TTime FStartedAt{};
  TTime FEndedAt{};
  int FQuickEnds = 0;
  int FPauseMs = 0;
};

// A duration for people: whole seconds as "2 s", anything else as "300 ms".
std::string DurationText(long long ms);
