#pragma once
// Test helpers for the print thread: work run there and waited for, and a hold of the thread
// that stands for another page's long document.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <utility>

#include "printing/jobs/print_turn.h"

// Runs fn on the print thread, after the work taken before it, and returns its result.
template <class F>
auto OnPrintThread(F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  EXPECT_TRUE(PrintTurn().Take([&task] { task(); }));
  return result.get();
}

// Holds the print thread until released (or destroyed); run takes effect on the print thread
// before the hold begins.
class TTurnHold {
 public:
  explicit TTurnHold(std::function<void()> run = nullptr) {
    EXPECT_TRUE(PrintTurn().Take([this, run = std::move(run), released = FReleased.get_future().share()] {
      if (run) run();
      FHolding.set_value();
      released.wait();
    }));
    FHolding.get_future().wait();
  }
  ~TTurnHold() { Release(); }
  TTurnHold(const TTurnHold&) = delete;
  TTurnHold& operator=(const TTurnHold&) = delete;
  void Release() {
    if (!FDone.exchange(true)) FReleased.set_value();
  }

 private:
  std::promise<void> FReleased, FHolding;
  std::atomic<bool> FDone{false};
};
