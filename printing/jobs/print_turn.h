#pragma once
// TPrintTurn: the print thread. One thread owns the global printer and does everything with it,
// one piece of work at a time in the order the work was taken: documents (drawing pages, raw
// data, lpr and LibreOffice, the upload to the scheduler), printer descriptions and the
// re-reading of the printer list. So a job never changes another job's open document, printer,
// paper or options, and the main thread never prints and never waits for a document.
//
// Any thread may Take work; the work runs on the print thread and reports back by posting steps
// (the handlers' Later). The thread starts with the first work taken and runs until Stop.
// PrintTurn() is the program's one turn, for the one global printer; tests may make their own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// What printing raises when the agent stops while a document prints.
inline constexpr const char* kErrorPrintingInterrupted = "Printing was interrupted: the agent is closing";

class TPrintTurn {
 public:
  static constexpr size_t kMaxWaiting = 256;

  TPrintTurn() = default;
  // Stops the thread, waiting a few seconds for the work that runs.
  ~TPrintTurn();
  TPrintTurn(const TPrintTurn&) = delete;
  TPrintTurn& operator=(const TPrintTurn&) = delete;

  // Queues work behind the work taken before it. False, and nothing queued, when kMaxWaiting
  // pieces wait already. Exceptions of work are the work's own to catch; one that escapes is
  // dropped so the next work still gets its turn.
  bool Take(std::function<void()> work);

  // Work runs or waits.
  bool Held() const;
  size_t Waiting() const;

  // Ends the thread: work that has not started is dropped, the running work is told through
  // Stopping() and is waited for at most wait. True when the thread has ended; false leaves it
  // running detached (the program then ends without waiting for it). A later Take starts a new
  // thread.
  bool Stop(std::chrono::milliseconds wait);
  // True while Stop waits: long work gives up between its steps.
  bool Stopping() const;

 private:
  struct TState;
  static void Loop(std::shared_ptr<TState> state);

  mutable std::mutex FLock;
  std::shared_ptr<TState> FState;  // the running thread's, or null
};

TPrintTurn& PrintTurn();
