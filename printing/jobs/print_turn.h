#pragma once
// TPrintTurn: the print thread. One thread owns the global printer and does everything with it,
// one piece of work at a time in the order the work was taken: documents (drawing pages, raw
// data, lpr and LibreOffice, the upload to the scheduler), printer descriptions and the
// re-reading of the printer list. So a job never changes another job's open document, printer,
// paper or options, and the main thread never prints and never waits for a document.
//
// Any thread may Take work; the work runs on the print thread and reports back by posting steps
// (the handlers' Later). The thread starts with the first work taken and runs until Stop. Work
// that waits long inside one step (a PDF page in its renderer) makes a TStopHook, so that Stop
// cuts the wait short instead of waiting for the step's end.
// PrintTurn() is the program's one turn, for the one global printer; tests may make their own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// What printing raises when the agent stops while a document prints.
inline constexpr const char* kErrorPrintingInterrupted = "Printing was interrupted: the agent is closing";

class TPrintTurn {
  struct TState;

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
  // Stopping() and its stop hooks, and is waited for at most wait from this call on. True when
  // the thread has ended; false leaves it running detached (the program then ends without
  // waiting for it). A later Take starts a new thread.
  bool Stop(std::chrono::milliseconds wait);
  // True while Stop waits: long work gives up between its steps.
  bool Stopping() const;

  // While it lives, the running work hears of Stop at once: Stop calls hook (once, on Stop's
  // thread, after Stopping() has turned true); one made after Stop began calls it at once, here.
  // Made and destroyed by the work on the print thread, where it belongs to that thread's turn;
  // on any other thread it does nothing. Its destruction waits for a call under way, so the
  // hook is never called once this is gone. The hook must be quick and must not wait for the
  // print thread; what it raises is dropped.
  class TStopHook {
   public:
    explicit TStopHook(std::function<void()> hook);
    ~TStopHook();
    TStopHook(const TStopHook&) = delete;
    TStopHook& operator=(const TStopHook&) = delete;
    // The hook has been called, or is being called: the work is being stopped.
    bool Called() const { return FCalled.load(); }

   private:
    friend class TPrintTurn;
    TState* FState = nullptr;  // the turn of this thread; it outlives the work
    std::function<void()> FHook;
    std::atomic<bool> FCalled{false};
    bool FRunning = false;  // under the turn's lock: Stop is calling the hook
  };

 private:
  static void Loop(std::shared_ptr<TState> state);
  // The turn whose thread this is; null on other threads.
  static TState*& Current();

  mutable std::mutex FLock;
  std::shared_ptr<TState> FState;  // the running thread's, or null
};

TPrintTurn& PrintTurn();
