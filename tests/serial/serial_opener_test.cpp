/*
 * Tests TSerialOpener, which opens a port built on a fake serial line and reports the outcome
 * through its OnOpened, OnTimeout and OnRefused callbacks. Start makes the first attempt itself,
 * so a port that is there opens before Start returns. Otherwise later attempts run on the event
 * loop, and Waiting stays true until the port opens, the time runs out or Stop is called. The fake
 * line counts every attempt, so each test can check how many were made.
 */
#include "serial/serial_opener.h"

#include <gtest/gtest.h>

#include "tests/support/fake_serial_port.h"
#include "tests/support/qt_test_loop.h"

using namespace std::chrono_literals;

namespace {

// Every opener a test makes shares FPort, and through it FLine, so OpenAttempts keeps counting
// across all the openers within one test.
class SerialOpener : public ::testing::Test {
 protected:
  void SetUp() override { EnsureTestApplication(); }
  // The installed callbacks only count calls; a test that replaces one of them loses that count.
  std::unique_ptr<TSerialOpener> Make(std::chrono::milliseconds timeout) {
    auto opener = std::make_unique<TSerialOpener>(FPort, timeout);
    opener->OnOpened = [this] { ++FOpened; };
    opener->OnTimeout = [this] { ++FTimedOut; };
    return opener;
  }
  // FLine is declared before FPort because members are initialised in declaration order, so FPort
  // receives a pointer that already exists.
  std::shared_ptr<TFakeSerialLine> FLine = std::make_shared<TFakeSerialLine>();
  TFakeSerialPort FPort{FLine};
  int FOpened = 0, FTimedOut = 0;
};

TEST_F(SerialOpener, APortThatIsThereOpensInsideStart) {
  auto opener = Make(180s);
  opener->Start();
  EXPECT_EQ(FOpened, 1);
  EXPECT_EQ(FLine->OpenAttempts, 1);
  EXPECT_FALSE(opener->Waiting());
}

TEST_F(SerialOpener, RetriesOnTheEventLoopUntilThePortOpens) {
  // Three failures and then success: attempts 1 to 3 fail and attempt 4 opens, which is why four
  // attempts are expected below.
  FLine->FailAttempts = 3;
  auto opener = Make(180s);
  opener->Start();
  // Start returned with the port still closed: the main thread is free meanwhile.
  EXPECT_EQ(FOpened, 0);
  EXPECT_TRUE(opener->Waiting());
  ASSERT_TRUE(RunEventsUntil([&] { return FOpened > 0; }));
  EXPECT_EQ(FLine->OpenAttempts, 4);
  EXPECT_EQ(FTimedOut, 0);
}

TEST_F(SerialOpener, GivesUpOnceTheTimeIsUpAndTriesNoMore) {
  // With -1 every attempt fails, so only the time limit can end the attempts.
  FLine->FailAttempts = -1;
  auto opener = Make(250ms);
  opener->Start();
  EXPECT_EQ(FTimedOut, 0);  // never inside Start
  ASSERT_TRUE(RunEventsUntil([&] { return FTimedOut > 0; }));
  // Any attempt made after this snapshot would mean a timer was still running after OnTimeout.
  int attempts = FLine->OpenAttempts;
  EXPECT_GE(attempts, 2);
  RunEventsFor(300ms);
  EXPECT_EQ(FLine->OpenAttempts, attempts);
  EXPECT_EQ(FTimedOut, 1);
  EXPECT_EQ(FOpened, 0);
}

TEST_F(SerialOpener, ANoughtTimeoutStillMakesOneAttempt) {
  FLine->FailAttempts = -1;
  auto opener = Make(0ms);
  opener->Start();
  ASSERT_TRUE(RunEventsUntil([&] { return FTimedOut > 0; }));
  EXPECT_EQ(FLine->OpenAttempts, 1);
}

TEST_F(SerialOpener, ACallbackMayDestroyTheOpener) {
  FLine->FailAttempts = -1;
  std::unique_ptr<TSerialOpener> opener = Make(100ms);
  // The callback resets the unique_ptr that owns the opener, so the opener is destroyed from
  // inside its own callback.
  opener->OnTimeout = [&] { opener.reset(); };
  opener->Start();
  ASSERT_TRUE(RunEventsUntil([&] { return !opener; }));

  // With N attempts made so far, attempts N+1 and N+2 fail and attempt N+3 opens, so OnOpened
  // fires from the event loop rather than inside Start.
  FLine->FailAttempts = FLine->OpenAttempts + 2;
  opener = Make(180s);
  opener->OnOpened = [&] { opener.reset(); };
  opener->Start();
  ASSERT_TRUE(RunEventsUntil([&] { return !opener; }));
  RunEventsFor(200ms);  // nothing left behind fires
}

TEST_F(SerialOpener, StopEndsTheAttempts) {
  FLine->FailAttempts = -1;
  auto opener = Make(180s);
  opener->Start();
  ASSERT_TRUE(RunEventsUntil([&] { return FLine->OpenAttempts >= 2; }));
  // After Stop neither callback may run, and no attempts may follow.
  opener->Stop();
  int attempts = FLine->OpenAttempts;
  RunEventsFor(300ms);
  EXPECT_EQ(FLine->OpenAttempts, attempts);
  EXPECT_EQ(FOpened + FTimedOut, 0);
}

}  // namespace

namespace {

// A device that can never be a serial port ends the attempts at once when the owner asks to
// hear of it; an owner that does not ask gets the attempts until the time is up.
TEST_F(SerialOpener, ARefusingDeviceEndsTheAttemptsOnlyWhenAsked) {
  // Together these give the exact refusal text that is checked below.
  FLine->NotAPort = true;
  FPort.Device = "/dev/fake";
  std::vector<std::string> refused;
  auto opener = Make(250ms);
  opener->OnRefused = [&](const std::string& reason) { refused.push_back(reason); };
  opener->Start();
  // The refusal comes inside Start, after that one attempt, and ends the waiting at once.
  EXPECT_EQ(refused, std::vector<std::string>{"/dev/fake is not a serial device"});
  EXPECT_FALSE(opener->Waiting());
  RunEventsFor(300ms);
  EXPECT_EQ(FLine->OpenAttempts, 1);
  EXPECT_EQ(FTimedOut, 0);

  // The first opener made one attempt, so at least three in total means this opener, which has no
  // OnRefused, retried at least twice.
  auto plain = Make(250ms);
  plain->Start();
  ASSERT_TRUE(RunEventsUntil([&] { return FTimedOut > 0; }));
  EXPECT_GE(FLine->OpenAttempts, 3);
}

}  // namespace
