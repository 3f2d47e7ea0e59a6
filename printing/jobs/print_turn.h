#pragma once
// TPrintTurn: the global printer is taken by one job at a time. A job's printing may run a
// nested event loop (a print dialog, a duplex prompt, an error box), in which other
// connections' jobs arrive; such a job finds the turn taken and
// waits, queued in arrival order, instead of changing the open job's printer, paper or options.
// When the holder's work returns, the first waiting job is posted to the main thread and runs
// there holding the turn.
//
// Main thread only (the work runs there too); no locks. PrintTurn() is the program's one turn,
// for the one global printer.
#include <cstddef>
#include <deque>
#include <functional>

class TPrintTurn {
 public:
  using TPoster = std::function<void(std::function<void()>)>;
  static constexpr size_t kMaxWaiting = 256;

  // Runs work now when the turn is free; otherwise queues it (poster puts it on the main thread
  // when its turn comes; without a poster it runs as soon as the holder's work returns). False,
  // and nothing queued, when kMaxWaiting jobs wait already. Exceptions of work are the work's
  // own to catch; one that escapes is dropped so the next job still gets its turn.
  bool Take(TPoster poster, std::function<void()> work);

  bool Held() const { return FHeld; }
  size_t Waiting() const { return FWaiting.size(); }

 private:
  struct TWaiting {
    TPoster Poster;
    std::function<void()> Work;
  };
  void RunHolding(std::function<void()>& work);
  void HandOn();

  bool FHeld = false;
  std::deque<TWaiting> FWaiting;
};

TPrintTurn& PrintTurn();
