#include "printing/jobs/print_turn.h"

#include <utility>

bool TPrintTurn::Take(TPoster poster, std::function<void()> work) {
  if (FHeld) {
    if (FWaiting.size() >= kMaxWaiting) return false;
    FWaiting.push_back({std::move(poster), std::move(work)});
    return true;
  }
  RunHolding(work);
  return true;
}

void TPrintTurn::RunHolding(std::function<void()>& work) {
  FHeld = true;
  try {
    work();
  } catch (...) {
    // The work reports its own errors; the turn must pass on whatever happened.
  }
  HandOn();
}

void TPrintTurn::HandOn() {
  // Jobs without a poster run here, one after the other (a loop: no recursion per job).
  while (!FWaiting.empty()) {
    TWaiting next = std::move(FWaiting.front());
    FWaiting.pop_front();
    if (next.Poster) {
      // The turn stays taken until the posted job has run, so later arrivals queue behind it.
      next.Poster([this, work = std::move(next.Work)]() mutable { RunHolding(work); });
      return;
    }
    try {
      next.Work();
    } catch (...) {
    }
  }
  FHeld = false;
}

TPrintTurn& PrintTurn() {
  static TPrintTurn turn;
  return turn;
}
