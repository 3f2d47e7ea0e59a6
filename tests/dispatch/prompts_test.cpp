/*
 * Tests the prompt layer: the rules for the default and closed-box results, logging prompts that
 * answer without a user and write one line per question, the base class's asynchronous forms,
 * AnswerOnce, and the scripted prompts. TPostedSteps stands in for the main thread: its poster
 * queues steps and Run drains them in order. This lets each test see that answers come only after
 * the asking call has returned. TBasePrompts fails the test if its blocking MessageDlg is ever
 * reached, which shows the asynchronous defaults do not wait on it.
 */
#include "dispatch/prompts.h"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/test_doubles.h"

namespace {

// A main thread run by hand: posted steps wait until the test runs them.
struct TPostedSteps {
  std::deque<std::function<void()>> Steps;
  TPromptPoster Poster() {
    return [this](std::function<void()> step) { Steps.push_back(std::move(step)); };
  }
  // Each step is moved out and popped before it runs, so a step that posts further steps is safe
  // and those steps run in the same call. The count returned includes them.
  size_t Run() {
    size_t count = 0;
    while (!Steps.empty()) {
      std::function<void()> step = std::move(Steps.front());
      Steps.pop_front();
      step();
      ++count;
    }
    return count;
  }
};

// The stand-in of the base class: only the box it must have.
class TBasePrompts : public TPrompts {
 public:
  using TPrompts::TPrompts;
  // The only override given, so any path into the blocking box shows up as a test failure.
  TModalResult MessageDlg(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons) override {
    ADD_FAILURE() << "a box was waited for";
    return TModalResult::mrNone;
  }
};

}  // namespace

TEST(Prompts, DefaultButtonIsTheFirstInOrder) {
  // The first button in a fixed order wins: Yes before No, OK before Cancel, Abort before Retry
  // and Ignore. An empty set gives OK.
  EXPECT_EQ(DefaultButton(mbNo | mbYes), mbYes);
  EXPECT_EQ(DefaultButton(mbCancel | mbOK), mbOK);
  EXPECT_EQ(DefaultButton(mbRetry | mbAbort | mbIgnore), mbAbort);
  EXPECT_EQ(DefaultButton(0), mbOK);
  // Closing a box counts as Cancel when Cancel is offered, and as no result otherwise.
  EXPECT_EQ(ClosedResult(mbOK | mbCancel), TModalResult::mrCancel);
  EXPECT_EQ(ClosedResult(mbYes | mbNo), TModalResult::mrNone);
}

TEST(Prompts, LoggingPromptsAnswerWithTheDefaultAndAppendOneLineEach) {
  TScratchDir dir;
  TPostedSteps main;
  TLoggingPrompts prompts(dir.File("dialogs.log"), main.Poster());
  // Both CR LF and LF are logged as a literal \n, so each question stays on one tab-separated line
  // of title, text and answer.
  EXPECT_EQ(prompts.MessageDlg("Velmora", "line one\r\nline two\nthree", TMsgDlgType::mtError, mbOK),
            TModalResult::mrOk);
  EXPECT_EQ(prompts.MessageDlg("Velmora", "Delete?", TMsgDlgType::mtConfirmation, mbYes | mbNo), TModalResult::mrYes);
  TPrintDialogAnswer printer = prompts.PrintDialog({"Front Desk", "Back Office"}, "Back Office");
  EXPECT_TRUE(printer.Confirmed);
  EXPECT_EQ(printer.PrinterName, "Back Office");

  // Asked without waiting: the line at once, the answer with the next posted step.
  std::vector<std::string> answers;
  prompts.MessageDlgAsync("Velmora", "Turn the pages", TMsgDlgType::mtInformation, mbOK | mbCancel, nullptr,
                          [&](TModalResult r) { answers.push_back(ModalResultName(r)); });
  prompts.AskSiteAccessAsync("shop.test:8443", nullptr, [&](TSiteAnswer a) {
    answers.push_back(std::string(a.Allowed ? "allowed" : "refused") + (a.Remember ? " remembered" : ""));
  });
  prompts.PrintDialogAsync({"Front Desk"}, "Front Desk", nullptr,
                           [&](TPrintDialogAnswer a) { answers.push_back(a.Confirmed ? a.PrinterName : "cancelled"); });
  prompts.ShowMessage("Velmora", "Scanner name is required", TMsgDlgType::mtError);
  EXPECT_TRUE(answers.empty());
  // Each asynchronous question is logged as soon as it is asked. The site question is logged with
  // a fixed text followed by the host, and the print dialog is logged under "Print".
  EXPECT_EQ(ReadWholeFile(dir.File("dialogs.log")),
            "Velmora\tline one\\nline two\\nthree\tOK\n"
            "Velmora\tDelete?\tYes\n"
            "Print\tPrinter: Back Office\tOK\n"
            "Velmora\tTurn the pages\tOK\n"
            "Velmora\tThis website is trying to connect to Velmora\\nshop.test:8443\tAllow\n"
            "Print\tPrinter: Front Desk\tOK\n"
            "Velmora\tScanner name is required\tOK\n");
  // Four calls but three steps: the three asynchronous answers are posted, and ShowMessage posts
  // nothing in the logging prompts.
  EXPECT_EQ(main.Run(), 3u);
  EXPECT_EQ(answers, (std::vector<std::string>{"OK", "allowed", "Front Desk"}));
}

// Every question gets exactly one answer, after the call; one withdrawn before its answer ran
// is answered as refused or closed.
TEST(Prompts, AsynchronousDefaultsAnswerOnceLaterAndRefuseWhenWithdrawn) {
  TPostedSteps main;
  TBasePrompts prompts(main.Poster());
  for (bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "answered");
    auto withdrawal = std::make_shared<TQuestionWithdrawal>();
    std::vector<TModalResult> boxes;
    std::vector<TSiteAnswer> sites;
    std::vector<TPrintDialogAnswer> dialogs;
    prompts.MessageDlgAsync("Velmora", "Continue?", TMsgDlgType::mtConfirmation, mbOK | mbCancel, withdrawal,
                            [&](TModalResult r) { boxes.push_back(r); });
    prompts.AskSiteAccessAsync("page.test", withdrawal, [&](TSiteAnswer a) { sites.push_back(a); });
    prompts.PrintDialogAsync({"Front Desk", "Back Office"}, "Back Office", withdrawal,
                             [&](TPrintDialogAnswer a) { dialogs.push_back(a); });
    EXPECT_TRUE(boxes.empty() && sites.empty() && dialogs.empty());
    // Withdrawing after asking but before the posted answers run makes each question give its
    // refusal: Cancel for the OK and Cancel box, access not allowed, and an unconfirmed dialog
    // with an empty printer name.
    if (withdrawn) withdrawal->Withdraw();
    EXPECT_EQ(main.Run(), 3u);
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(sites.size(), 1u);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(boxes[0], withdrawn ? TModalResult::mrCancel : TModalResult::mrOk);
    EXPECT_EQ(sites[0].Allowed, !withdrawn);
    EXPECT_FALSE(sites[0].Remember);
    EXPECT_EQ(dialogs[0].Confirmed, !withdrawn);
    EXPECT_EQ(dialogs[0].PrinterName, withdrawn ? "" : "Back Office");
  }
  // A box nobody waits for, from whichever thread: shown through the main thread.
  prompts.ShowMessage("Velmora", "Scanner name is required", TMsgDlgType::mtError);
  // In the base class ShowMessage posts exactly one step to the main thread.
  EXPECT_EQ(main.Steps.size(), 1u);
  main.Run();
}

TEST(Prompts, AnswerOnceRunsTheFirstAnswerOnly) {
  std::vector<int> given;
  std::function<void(int)> once = AnswerOnce<int>([&](int v) { given.push_back(v); });
  // The copy shares the once-state with the original, so copy(2) and once(3) are both ignored
  // after once(1).
  std::function<void(int)> copy = once;
  once(1);
  copy(2);
  once(3);
  EXPECT_EQ(given, std::vector<int>{1});
}

TEST(Prompts, ScriptedPromptsPostTheirAnswers) {
  TPromptsScope prompts;
  prompts->Answer(TModalResult::mrNo);
  // The scripted answers are No for the box and a refusal that is remembered for the site.
  prompts->AnswerSite(false, true);
  std::vector<std::string> answers;
  Prompts().MessageDlgAsync("Velmora", "Again?", TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr,
                            [&](TModalResult r) { answers.push_back(ModalResultName(r)); });
  Prompts().AskSiteAccessAsync("page.test", nullptr, [&](TSiteAnswer a) {
    answers.push_back(a.Allowed ? "allowed" : a.Remember ? "blocked for good" : "blocked");
  });
  auto gone = std::make_shared<TQuestionWithdrawal>();
  // Withdrawn before it is asked: it is still answered as refused, but it is never shown, so it is
  // left out of SitesAsked.
  gone->Withdraw();
  Prompts().AskSiteAccessAsync("gone.test", gone,
                               [&](TSiteAnswer a) { answers.push_back(a.Allowed ? "allowed" : "refused"); });
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(prompts->RunPosted(), 3u);
  EXPECT_EQ(answers, (std::vector<std::string>{"No", "blocked for good", "refused"}));
  EXPECT_EQ(prompts->SitesAsked(), std::vector<std::string>{"page.test"});  // the withdrawn one was not shown
  ASSERT_EQ(prompts->Asked().size(), 1u);
  EXPECT_EQ(prompts->Asked()[0].Text, "Again?");
}
