// The checker thread on its own thread: the stop wakes its wait, and the daemon's operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/daemon.h"
#include "tests/daemon/fake_agent.h"

namespace {

TEST(CheckerThreadTest, TerminateWakesTheWaitAndTheLoopEnds) {
  std::atomic<int> rounds{0};
  TCheckerHooks hooks;
  hooks.IsAutoRestart = [&] {
    ++rounds;
    return false;  // a 10 s wait follows
  };
  std::vector<std::string> log;
  TFakeAgent agent{&log};
  hooks.CreateProcess = [&](const std::string&, const std::vector<std::string>&) {
    return std::make_unique<TFakeProcess>(agent);
  };
  TDaemon1 daemon(TCheckerSettings{"/x", 1000, 10000, 5000}, hooks);
  ASSERT_TRUE(daemon.Start());
  while (rounds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(daemon.Stop());
  EXPECT_TRUE(daemon.ShutDown());
  daemon.CheckerThread()->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(rounds, 1);
  EXPECT_FALSE(daemon.CheckerThread()->Finished());
  EXPECT_THROW(daemon.Pause(), EVelmoraError);
  EXPECT_TRUE(daemon.Continue());  // an ended thread is not run again
  EXPECT_EQ(rounds, 1);
}

}  // namespace
