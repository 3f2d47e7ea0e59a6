// AskFromWorker: a worker asks through a stand-in main thread and waits, bounded.
#include "dispatch/prompt_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/main_thread_executor.h"
#include "tests/support/test_doubles.h"

using namespace std::chrono_literals;

namespace {

using TClock = std::chrono::steady_clock;

// A question that stays open on the main thread until the test answers it; it notes whether
// it was withdrawn (and where).
struct TOpenQuestion {
  explicit TOpenQuestion(TTestMainThread& main) : Main(&main) {}
  TTestMainThread* Main;
  std::shared_ptr<TQuestionWithdrawal> Withdrawal;
  std::function<void(int)> Answer;
  std::atomic<bool> Asked{false}, ClosedOnMain{false};

  std::function<void(std::shared_ptr<TQuestionWithdrawal>, std::function<void(int)>)> Ask() {
    return [this](std::shared_ptr<TQuestionWithdrawal> withdrawal, std::function<void(int)> answer) {
      EXPECT_TRUE(Main->IsCurrent());
      Withdrawal = withdrawal;
      Answer = answer;
      withdrawal->OnWithdraw([this] { ClosedOnMain = Main->IsCurrent(); });
      Asked = true;
    };
  }
  bool Withdrawn() {
    return Main->Run([this] { return Withdrawal && Withdrawal->Withdrawn(); });
  }
  void Give(int value) {
    Main->Run([this, value] {
      Answer(value);
      return 0;
    });
  }
};

std::chrono::milliseconds Since(TClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
}

}  // namespace

TEST(AskFromWorker, ReturnsTheAnswerGivenOnTheMainThread) {
  TTestMainThread main;
  TOpenQuestion question(main);
  std::thread desk([&] {
    while (!question.Asked) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    question.Give(42);
  });
  std::optional<int> answer = AskFromWorker<int>(main.Poster(), question.Ask(), 10s, [] { return false; });
  desk.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  EXPECT_FALSE(question.Withdrawn());
}

// Given up after the time-out, or soon after stop turns true: the question is withdrawn on the
// main thread, and its answer when it comes after all is dropped.
TEST(AskFromWorker, TimeOutAndStopWithdrawTheQuestion) {
  for (bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "time-out");
    TTestMainThread main;
    TOpenQuestion question(main);
    std::atomic<bool> stop{false};
    std::thread stopper;
    if (byStop)
      stopper = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        stop = true;
      });
    auto start = TClock::now();
    std::optional<int> answer =
        AskFromWorker<int>(main.Poster(), question.Ask(), byStop ? 10s : 200ms, [&] { return stop.load(); });
    auto took = Since(start);
    if (stopper.joinable()) stopper.join();
    EXPECT_FALSE(answer);
    EXPECT_GE(took, byStop ? 150ms : 200ms);
    EXPECT_LT(took, byStop ? 150ms + kPromptStopPoll + 400ms : 600ms);
    EXPECT_TRUE(question.Withdrawn());
    EXPECT_TRUE(question.ClosedOnMain);
    question.Give(7);  // too late: nobody waits for it
  }
}

TEST(AskFromWorker, AFailureToAskIsRaisedInTheWorker) {
  TTestMainThread main;
  EXPECT_THROW(AskFromWorker<int>(
                   main.Poster(), [](auto, auto) { throw std::runtime_error("no box"); }, 5s, [] { return false; }),
               std::runtime_error);
}

// Through the prompt seam, as the print thread asks: the scripted box answers on the main thread.
TEST(AskFromWorker, AsksThroughThePrompts) {
  TTestMainThread main;
  auto prompts = std::make_shared<TScriptedPrompts>(main.Poster());
  prompts->Answer(TModalResult::mrNo);
  std::optional<TModalResult> answer = AskFromWorker<TModalResult>(
      main.Poster(),
      [&](std::shared_ptr<TQuestionWithdrawal> withdrawal, std::function<void(TModalResult)> given) {
        prompts->MessageDlgAsync("Velmora", "Turn the pages", TMsgDlgType::mtConfirmation, mbYes | mbNo, withdrawal,
                                 given);
      },
      5s, [] { return false; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, TModalResult::mrNo);
  ASSERT_EQ(prompts->Asked().size(), 1u);
}

// Many workers at once, answers racing their time-outs: each gets its answer or nothing, and
// every answer that came late is dropped safely.
TEST(AskFromWorker, RacingAnswersAndTimeOuts) {
  TTestMainThread main;
  std::atomic<int> answered{0}, gaveUp{0};
  std::mutex desksLock;
  std::vector<std::thread> desks;  // who answers each question, after its own delay
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        auto ask = [&, delay = std::chrono::milliseconds((i * 7 + round * 3) % 40)](
                       std::shared_ptr<TQuestionWithdrawal>, std::function<void(int)> answer) {
          std::lock_guard<std::mutex> lock(desksLock);
          desks.emplace_back([&main, delay, answer] {
            std::this_thread::sleep_for(delay);
            main.Post([answer] { answer(1); });
          });
        };
        std::optional<int> got = AskFromWorker<int>(main.Poster(), ask, 20ms, [] { return false; });
        (got ? answered : gaveUp)++;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered + gaveUp, 160);
  // The late answers arrive after their workers left; the main thread runs them all the same.
  main.Run([] { return 0; });
  std::lock_guard<std::mutex> lock(desksLock);
  for (auto& desk : desks) desk.join();
  main.Run([] { return 0; });
}
