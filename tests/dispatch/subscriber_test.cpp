/*
 * Tests the subscriber base through a bare subclass, using a fixture that gives each test a
 * recording connection, services with an in-memory event log, a manager bound to both, and
 * scripted prompts. Results are read back from the frames the connection recorded and the dialogs
 * the prompts recorded. Teardown clears the subscribers and both connection callbacks before the
 * next test builds a fresh fixture.
 */
#include "dispatch/subscriber.h"

#include <gtest/gtest.h>

#include "base/event_log.h"
#include "dispatch/subscriber_manager.h"
#include "tests/support/test_doubles.h"

namespace {

class THandler : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
};

class HandlerBase : public ::testing::Test {
 protected:
  void SetUp() override {
    Services->Logger = std::make_shared<TEventLog>(std::make_unique<TMemoryLogSink>());
    Manager = TSubscriberManager::Create(Services, Connection);
  }
  void TearDown() override {
    Manager->ClearSubscribers();
    Connection->OnText = nullptr;
    Connection->OnBinary = nullptr;
  }
  std::shared_ptr<TRecordingConnection> Connection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TAgentServices> Services = std::make_shared<TAgentServices>();
  std::shared_ptr<TSubscriberManager> Manager;
  TPromptsScope Prompts;
};

TEST_F(HandlerBase, SendJSONWithCloseSendsReplyThenClosing) {
  THandler h(Manager, TMessageKind::mkPing, "a");
  TJSON v = {{"x", 1}};
  h.SendJSON(v, true);
  // SendJSON takes the value by reference and leaves it null, so the caller's object is emptied by
  // the send.
  EXPECT_TRUE(v.is_null());
  auto frames = Connection->TextFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dump(), R"({"id":"a","type":"message","data":{"x":1}})");
  // With the close flag set, a second frame carrying "last":true follows the data frame, and the
  // handler then reports itself finished.
  EXPECT_EQ(frames[1].dump(), R"({"id":"a","type":"message","last":true})");
  EXPECT_TRUE(h.IsFinished());
}

TEST_F(HandlerBase, NotifyKinds) {
  THandler h(Manager, TMessageKind::mkPing, "a");
  size_t framesWhenShown = 99;
  // The 99 sentinel stays if no dialog is shown; otherwise it holds the frame count at the moment
  // the dialog opened.
  Prompts->OnAsk = [&](const TScriptedPrompts::TAsked&) { framesWhenShown = Connection->FrameCount(); };
  // The level picks the route, as traced by the checks below: 2 sends an error frame and shows a
  // dialog, 0 only shows a dialog, 1 only sends a frame, and 3 does neither.
  h.Notify("m2", 2);
  EXPECT_EQ(framesWhenShown, 1u);  // the page first, then the dialog
  h.Notify("m0", 0);
  h.Notify("m1", 1);
  h.Notify("m3", 3);
  auto asked = Prompts->Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Caption, "Velmora");
  EXPECT_EQ(asked[0].Text, "m2");
  EXPECT_EQ(asked[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(asked[0].Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_EQ(asked[1].Text, "m0");
  auto frames = Connection->TextFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dump(), R"({"id":"a","type":"error","data":"m2"})");
  EXPECT_EQ(frames[1].dump(), R"({"id":"a","type":"error","data":"m1"})");
}

TEST_F(HandlerBase, NotifyShowsNoDialogWhenThePageSendFails) {
  THandler h(Manager, TMessageKind::mkPing, "a");
  Connection->FailSends = true;
  // The page frame goes out before the dialog, so a failing send throws before any dialog is
  // shown.
  EXPECT_ANY_THROW(h.Notify("m", 2));
  EXPECT_TRUE(Prompts->Asked().empty());
}

TEST_F(HandlerBase, WatchersByOriginAndLaterMessagesWithoutReceiver) {
  // Handlers only pass the watchers on: stand-in addresses serve.
  static char printers, jobs, scanners;
  Services->PrintersWatcher = reinterpret_cast<TPrintersWatcher*>(&printers);
  Services->PrintJobsWatcher = reinterpret_cast<TPrintJobsWatcher*>(&jobs);
  Services->ScannersWatcher = reinterpret_cast<TScannersWatcher*>(&scanners);
  THandler text(Manager, TMessageKind::mkPing, "a");
  THandler binary(Manager, TMessageKind::mkPrintJob, "b");
  EXPECT_EQ(text.PrintersWatcher(), Services->PrintersWatcher);
  EXPECT_EQ(text.ScannersWatcher(), Services->ScannersWatcher);
  EXPECT_EQ(binary.PrintJobsWatcher(), Services->PrintJobsWatcher);
  // A print-job handler gets only the print-jobs watcher, while a ping handler gets the printers
  // and scanners watchers.
  EXPECT_EQ(binary.PrintersWatcher(), nullptr);
  EXPECT_EQ(binary.ScannersWatcher(), nullptr);
  TJSON data = TJSON::object();
  // The data is present but the second field is null, which the comment below treats as having no
  // receiver.
  TMessageData later{&data, nullptr};
  text.HandleMessage(later);  // no receiver: dropped without reply
  EXPECT_EQ(Connection->FrameCount(), 0u);
}

TEST_F(HandlerBase, DecryptPasswordWithoutSessionCertificateYieldsEmpty) {
  THandler h(Manager, TMessageKind::mkPrintJob, "a");
  std::string plain = "x";
  h.DecryptPassword(plain, "not base64!");
  EXPECT_EQ(plain, "");
  // The error frame goes out under the id NO_ID rather than the handler's own id "a".
  EXPECT_EQ(Connection->TextFrames().at(0)["id"], "NO_ID");
}

TEST_F(HandlerBase, ShowDialogReturnsTheChosenButton) {
  THandler h(Manager, TMessageKind::mkPing, "a");
  Prompts->Answer(TModalResult::mrNo);
  EXPECT_EQ(h.ShowDialog("Continue?", TMsgDlgType::mtConfirmation, mbYes | mbNo), TModalResult::mrNo);
  // The scripted mrNo answers only the first dialog; the next one falls back to mrYes.
  EXPECT_EQ(h.ShowDialog("Again?", TMsgDlgType::mtConfirmation, mbYes | mbNo), TModalResult::mrYes);
  EXPECT_EQ(Prompts->Asked()[0].Caption, "Velmora");
}

}  // namespace
