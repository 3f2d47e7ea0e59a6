#pragma once
// TNestedWait: a wait of the main thread that keeps the event loop running. Run() runs a
// nested event loop until Done() is called, so timers, sockets and other connections' messages
// are served meanwhile. Done() may come from any thread and also before Run().
//
// Run() on the main thread only, with the application object made. It ends early when the
// application quits (every event loop ends then); it reports that as false. The program prints
// on the print thread, where RunOffMainThread runs its work in place; the nested loop serves
// callers on the main thread (the printing layers' own tests).
#include <atomic>
#include <functional>
#include <memory>

#include "base/descriptor.h"
#include "printing/jobs/print_turn.h"

class QEventLoop;
class QSocketNotifier;


class TNestedWait {
 public:
  TNestedWait();
  ~TNestedWait();
  TNestedWait(const TNestedWait&) = delete;
  TNestedWait& operator=(const TNestedWait&) = delete;

  void Done();
  bool IsDone() const { return FDone.load(); }
  // True once Done() was called; false when the loop ended before.
  bool Run();

 private:
  std::unique_ptr<QEventLoop> FLoop;
  TUniqueFd FWake;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::atomic<bool> FDone{false};
};

// Runs work on a thread of its own while the main thread waits in a nested event loop, and
// raises what work raised. Off the main thread, or without the application's event loop, work
// runs in the calling thread. When the agent quits meanwhile, work still runs to its end (its
// own bounds), then kErrorPrintingInterrupted is raised.
void RunOffMainThread(const std::function<void()>& work);
