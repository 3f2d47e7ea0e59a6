/*
 * Tracks the agent's runs to choose the pause before its next start. Started and Ended record the
 * times, Ended counts the quick ends in a row and sets the pause through PauseAfter, and MayStart
 * compares the time since the last end with that pause.
 */
#include "daemon/restart_backoff.h"

void TRestartBackoff::Started(TTime now) {
  FRunning = true;
  FStartedAt = now;
}

bool TRestartBackoff::Ended(TTime now) {
  // An end with no recorded start is ignored, so each run is counted once.
  if (!FRunning) return false;
  FRunning = false;
  FEndedAt = now;
  bool quick = now - FStartedAt < std::chrono::milliseconds(FSettings.QuickRunMs);
  // A single run of at least QuickRunMs resets the row to zero.
  FQuickEnds = quick ? FQuickEnds + 1 : 0;
  int pause = PauseAfter(FQuickEnds, FSettings);
  bool changed = pause != FPauseMs;
  FPauseMs = pause;
  return changed;
}

bool TRestartBackoff::MayStart(TTime now) const {
  return FPauseMs == 0 || now - FEndedAt >= std::chrono::milliseconds(FPauseMs);
}

int TRestartBackoff::PauseAfter(int quickEnds, const TBackoffSettings& settings) {
  if (settings.QuickEndsBeforePause <= 0 || quickEnds < settings.QuickEndsBeforePause) return 0;
  // With the defaults, 5 quick ends give 2000 ms, 6 give 4000, 9 give 32000, and 10 or more give
  // the 60000 limit.
  long long pause = settings.FirstPauseMs;
  // Doubling stops at the limit, so a long row of ends cannot overflow.
  for (int n = settings.QuickEndsBeforePause; n < quickEnds && pause < settings.MaxPauseMs; ++n) pause *= 2;
  return static_cast<int>(pause < settings.MaxPauseMs ? pause : settings.MaxPauseMs);
}

std::string TRestartBackoff::Notice() const {
  if (FPauseMs == 0)
    return "The agent ran longer than " + DurationText(FSettings.QuickRunMs) + ": it is started again without a pause";
  return "The agent ended within " + DurationText(FSettings.QuickRunMs) + " of its start " + std::to_string(FQuickEnds) +
         " times in a row: it is started again after a pause of " + DurationText(FPauseMs);
}

std::string DurationText(long long ms) {
  // 3000 gives "3 s", 1500 gives "1500 ms", and 0 gives "0 s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}
