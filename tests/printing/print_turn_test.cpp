// The print turn's stop hooks: Stop calls the hook of the running work once, from Stop's thread;
// a hook made after Stop began is called at once; a hook that is gone, or made off the print
// thread, is never called; a hook's end waits for a call under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "printing/jobs/print_turn.h"

namespace {

using namespace std::chrono_literals;

TEST(PrintTurnStopHook, StopCallsTheRunningWorksHookAndALaterHookIsCalledAtOnce) {
  TPrintTurn turn;
  std::promise<void> started, workDone;
  std::promise<std::thread::id> stopCalled;
  std::atomic<int> goneCalls{0}, outsideCalls{0};
  bool cutShort = false, laterAtOnce = false, laterOnPrintThread = false;
  ASSERT_TRUE(turn.Take([&] {
    { TPrintTurn::TStopHook gone([&] { ++goneCalls; }); }
    auto called = stopCalled.get_future();
    TPrintTurn::TStopHook hook([&] { stopCalled.set_value(std::this_thread::get_id()); });
    started.set_value();
    // Stands for a long wait that the hook cuts short.
    cutShort = called.wait_for(60s) == std::future_status::ready && hook.Called() && turn.Stopping();
    std::thread::id laterThread;
    TPrintTurn::TStopHook later([&] { laterThread = std::this_thread::get_id(); });
    laterAtOnce = later.Called();
    laterOnPrintThread = laterThread == std::this_thread::get_id();
    workDone.set_value();
  }));
  started.get_future().wait();
  TPrintTurn::TStopHook outside([&] { ++outsideCalls; });
  EXPECT_FALSE(outside.Called());
  auto done = workDone.get_future();
  EXPECT_TRUE(turn.Stop(60s));
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(cutShort);
  EXPECT_TRUE(laterAtOnce);
  EXPECT_TRUE(laterOnPrintThread);
  EXPECT_EQ(goneCalls, 0);
  EXPECT_EQ(outsideCalls, 0);
  EXPECT_FALSE(outside.Called());
}

TEST(PrintTurnStopHook, AHooksEndWaitsForTheCallUnderWay) {
  TPrintTurn turn;
  std::promise<void> started, entered;
  std::atomic<bool> left{false};
  bool leftBeforeEnd = false;
  ASSERT_TRUE(turn.Take([&] {
    auto inHook = entered.get_future();
    {
      auto hook = std::make_unique<TPrintTurn::TStopHook>([&] {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
        left = true;
      });
      started.set_value();
      inHook.wait();
      hook.reset();
      leftBeforeEnd = left;
    }
  }));
  started.get_future().wait();
  EXPECT_TRUE(turn.Stop(60s));
  EXPECT_TRUE(leftBeforeEnd);
}

}  // namespace
