// The forms, driven as a person would: clicks, keys, the window's close. Runs under the
// offscreen platform; with VLMR_SCREENSHOT_DIR set (under Xvfb) it also saves pictures.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/config_store.h"
#include "net/connection.h"
#include "base/event_log.h"
#include "agent/main_form.h"
#include "dispatch/misc_handler.h"
#include "agent/qt_prompts.h"
#include "agent/site_manager_form.h"
#include "agent/site_permissions.h"
#include "printing/files/file_raw.h"
#include "printing/kinds/user_selected_printer.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/test_doubles.h"
#include "ui_main_form.h"
#include "ui_site_manager_form.h"
#include "ui_white_list_ask_form.h"
#include "base/utilities.h"
#include "agent/white_list_ask_form.h"

namespace {

// Runs action on the next turn of the modal loop that the caller is about to enter.
void WhenShown(std::function<void(QWidget& modal)> action) {
  // The lambda is queued, not run here, and it owns a copy of action because it outlives this
  // call. It runs once the caller's modal dialog has entered its own loop, so activeModalWidget()
  // is that dialog. If nothing modal is open, the ASSERT only leaves the lambda: action is skipped
  // and the test is marked failed.
  QTimer::singleShot(0, [action] {
    QWidget* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    action(*modal);
  });
}

void SaveScreenshot(QWidget& form, const char* name) {
  // Screenshots are taken only when the variable is set and not empty. In any other case the call
  // does nothing, so the same tests run unchanged under the offscreen platform.
  const char* dir = std::getenv("VLMR_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  // The file name is the directory, a slash, the name and ".png". For example, "/tmp/shots" and
  // "ask_form" give "/tmp/shots/ask_form.png". create_directories above makes the directory if
  // needed and does nothing when it already exists.
  form.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// The visible top-level windows of a class.
template <class T>
std::vector<T*> Shown() {
  // qobject_cast yields null for windows of other classes. Hidden windows are skipped, so a closed
  // form that still waits for deferred deletion is not counted.
  std::vector<T*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) found.push_back(t);
  return found;
}

// The open ask form showing the site; null when there is none.
TWhiteListAskForm* AskFormFor(const QString& site) {
  for (TWhiteListAskForm* form : Shown<TWhiteListAskForm>())
    if (form->ui->lblSite->text() == site) return form;
  return nullptr;
}

// Shown without a loop of its own: modeless, and nothing modal holds the event loop.
void ExpectModeless(QWidget& window) {
  // All three checks together show that the caller got control back while the window stays open.
  // No exec() loop is holding the test.
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Lets deleteLater() of closed boxes and forms run.
void DeleteClosed() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST(WhiteListAskFormTest, Layout) {
  TWhiteListAskForm form;
  EXPECT_EQ(form.size(), QSize(442, 228));
  EXPECT_EQ(form.windowTitle(), "Velmora");
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form.ui->Label1->text(), "This website is trying to connect to Velmora");
  EXPECT_EQ(form.ui->lblSite->size(), QSize(408, 104));
  EXPECT_TRUE(form.ui->lblSite->wordWrap());
  EXPECT_EQ(form.ui->chkRemember->text(), "Don't ask again for this site");
  EXPECT_TRUE(form.ui->btnAllow->isDefault());

  // An empty site shows the "Unknown Website" text and disables "Don't ask again". A site without
  // a name therefore can never be remembered.
  form.ShowSite("example.com:8443");
  EXPECT_EQ(form.ui->lblSite->text(), "example.com:8443");
  EXPECT_TRUE(form.ui->chkRemember->isEnabled());
  form.ShowSite("");
  EXPECT_EQ(form.ui->lblSite->text(), "Unknown Website");
  EXPECT_FALSE(form.ui->chkRemember->isEnabled());
}

// The ask form is shown without waiting and answers through its callback, once, after the
// event loop has run: Allow, Enter, Block, Escape, the window's close, with or without
// "Don't ask again"; withdrawn, it closes by itself and refuses.
TEST(WhiteListAskFormTest, AnswersByCallback) {
  // Each case gives a Name for the trace and Check, which ticks "Don't ask again" before acting.
  // Act performs the answer and Allowed is the expected verdict.
  struct {
    const char* Name;
    bool Check;
    std::function<void(TWhiteListAskForm&, TQuestionWithdrawal&)> Act;
    bool Allowed;
  } cases[] = {
      {"Allow", false,
       [](TWhiteListAskForm& f, TQuestionWithdrawal&) { QTest::mouseClick(f.ui->btnAllow, Qt::LeftButton); }, true},
      {"Enter", true, [](TWhiteListAskForm& f, TQuestionWithdrawal&) { QTest::keyClick(&f, Qt::Key_Return); }, true},
      {"Block", true,
       [](TWhiteListAskForm& f, TQuestionWithdrawal&) { QTest::mouseClick(f.ui->btnBlock, Qt::LeftButton); }, false},
      {"Escape", false, [](TWhiteListAskForm& f, TQuestionWithdrawal&) { QTest::keyClick(&f, Qt::Key_Escape); }, false},
      {"Close", true, [](TWhiteListAskForm& f, TQuestionWithdrawal&) { f.close(); }, false},
      {"Withdrawn", true, [](TWhiteListAskForm&, TQuestionWithdrawal& w) { w.Withdraw(); }, false},
  };
  // One prompts object serves every case, while each case gets its own withdrawal. Leftover state
  // from an earlier form would therefore show up as a second answer or a missing form.
  TQtPrompts prompts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto withdrawal = std::make_shared<TQuestionWithdrawal>();
    std::vector<TSiteAnswer> answers;
    prompts.AskSiteAccessAsync("site.test", withdrawal, [&](TSiteAnswer a) { answers.push_back(a); });
    TWhiteListAskForm* form = AskFormFor("site.test");
    ASSERT_NE(form, nullptr);
    ExpectModeless(*form);
    // The QPointer turns null when the form is deleted. After DeleteClosed it proves that the form
    // scheduled its own deletion once it had answered.
    QPointer<TWhiteListAskForm> alive(form);
    // The click lands near the checkbox's left edge rather than its centre.
    if (c.Check) QTest::mouseClick(form->ui->chkRemember, Qt::LeftButton, {}, QPoint(5, 10));
    c.Act(*form, *withdrawal);
    EXPECT_TRUE(answers.empty());  // not inside the click: with the next turn of the event loop
    // qWaitFor keeps running the event loop until an answer arrives or 5000 ms pass. That turn of
    // the loop is what delivers the callback.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 5000));
    // One more turn gives any duplicate callback a chance to arrive before the count is checked
    // for exactly one answer.
    QApplication::processEvents();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Allowed, c.Allowed);
    // Remember follows the checkbox except when the question is withdrawn. For example, "Close"
    // with the box ticked gives Allowed false and Remember true, while "Withdrawn" with the box
    // ticked gives Remember false.
    EXPECT_EQ(answers[0].Remember, c.Check && std::string(c.Name) != "Withdrawn");
    DeleteClosed();
    EXPECT_FALSE(alive);
  }
  // Withdrawn before it is asked: never shown, refused.
  auto gone = std::make_shared<TQuestionWithdrawal>();
  // This question is withdrawn before it is asked. No form may appear, yet the callback still
  // fires later with a refusal.
  gone->Withdraw();
  std::vector<TSiteAnswer> answers;
  prompts.AskSiteAccessAsync("gone.test", gone, [&](TSiteAnswer a) { answers.push_back(a); });
  EXPECT_EQ(AskFormFor("gone.test"), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 5000));
  EXPECT_FALSE(answers[0].Allowed);
}

TEST(WhiteListAskFormTest, ClosingWithRememberBlocksTheSite) {
  TScratchDir dir;
  SetPrompts(std::make_shared<TQtPrompts>());
  std::vector<bool> decisions;
  // Both questions are asked before either is answered, and each gets its own modeless form. The
  // site is reduced to its lower-cased host and port, with the scheme dropped.
  AskSiteAccess("https://Closed.test:81", dir.Path(), nullptr, [&](bool allowed) { decisions.push_back(allowed); });
  AskSiteAccess("https://open.test", dir.Path(), nullptr, [&](bool allowed) { decisions.push_back(allowed); });
  TWhiteListAskForm* closed = AskFormFor("closed.test:81");
  TWhiteListAskForm* open = AskFormFor("open.test");
  ASSERT_TRUE(closed && open);  // both at once, neither waits for the other
  open->ui->chkRemember->setChecked(true);
  QTest::mouseClick(open->ui->btnAllow, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return decisions.size() == 1; }, 5000));
  EXPECT_EQ(decisions, std::vector<bool>{true});
  closed->ui->chkRemember->setChecked(true);
  closed->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return decisions.size() == 2; }, 5000));
  EXPECT_EQ(decisions, (std::vector<bool>{true, false}));
  // The global prompts are reset before the checks, so later tests do not reach this TQtPrompts.
  SetPrompts(nullptr);
  DeleteClosed();
  // An answer is written to a list only when "Don't ask again" was ticked. A close counts as a
  // block, and each list file holds one line per site, ending in a newline.
  EXPECT_EQ(ReadWholeFile(dir.File("block_list")), "closed.test:81\n");
  EXPECT_EQ(ReadWholeFile(dir.File("allow_list")), "open.test\n");
}

// A box whose answer is wanted: shown without waiting, the button chosen comes by callback; a
// withdrawn box closes by itself as closed (Cancel when it has one).
TEST(QtPromptsTest, BoxesWithAnAnswerDoNotWait) {
  TQtPrompts prompts;
  std::vector<TModalResult> results;
  prompts.MessageDlgAsync("Velmora", "Turn the pages", TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr,
                          [&](TModalResult r) { results.push_back(r); });
  std::vector<QMessageBox*> boxes = Shown<QMessageBox>();
  ASSERT_EQ(boxes.size(), 1u);
  ExpectModeless(*boxes[0]);
  EXPECT_EQ(boxes[0]->text(), "Turn the pages");
  // Yes is the default button for a Yes|No box.
  EXPECT_EQ(boxes[0]->defaultButton(), boxes[0]->button(QMessageBox::Yes));
  QTest::mouseClick(boxes[0]->button(QMessageBox::No), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 5000));
  EXPECT_EQ(results, std::vector<TModalResult>{TModalResult::mrNo});

  auto withdrawal = std::make_shared<TQuestionWithdrawal>();
  prompts.MessageDlgAsync("Velmora", "Continue?", TMsgDlgType::mtConfirmation, mbOK | mbCancel, withdrawal,
                          [&](TModalResult r) { results.push_back(r); });
  // This deletes the box closed by the No click, so the count below sees only the new box.
  DeleteClosed();
  ASSERT_EQ(Shown<QMessageBox>().size(), 1u);
  withdrawal->Withdraw();
  ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 2; }, 5000));
  // A withdrawn box answers as if closed, which for OK|Cancel is Cancel.
  EXPECT_EQ(results[1], TModalResult::mrCancel);
  DeleteClosed();
  EXPECT_TRUE(Shown<QMessageBox>().empty());
}

TEST(QtPromptsTest, ThePrintDialogDoesNotWait) {
  TQtPrompts prompts;
  std::vector<TPrintDialogAnswer> answers;
  auto answer = [&](TPrintDialogAnswer a) { answers.push_back(a); };
  // The preselected name "back office" matches "Back Office" regardless of case, as the combo box
  // check below shows.
  prompts.PrintDialogAsync({"Front Desk", "Back Office", "Warehouse"}, "back office", nullptr, answer);
  std::vector<QDialog*> dialogs;
  // The dialog is picked out from the other visible dialogs by its object name.
  for (QDialog* d : Shown<QDialog>())
    if (d->objectName() == "PrintDialog") dialogs.push_back(d);
  ASSERT_EQ(dialogs.size(), 1u);
  ExpectModeless(*dialogs[0]);
  auto* box = dialogs[0]->findChild<QComboBox*>("printerBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->currentText(), "Back Office");
  // Index 2 is "Warehouse", the third name in the list passed above.
  box->setCurrentIndex(2);
  QTest::mouseClick(dialogs[0]->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 1; }, 5000));
  EXPECT_TRUE(answers[0].Confirmed);
  EXPECT_EQ(answers[0].PrinterName, "Warehouse");

  auto withdrawal = std::make_shared<TQuestionWithdrawal>();
  prompts.PrintDialogAsync({"Front Desk"}, "Front Desk", withdrawal, answer);
  // The question is withdrawn right after it is asked. The answer still comes asynchronously and
  // is unconfirmed.
  withdrawal->Withdraw();
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 5000));
  EXPECT_FALSE(answers[1].Confirmed);
  DeleteClosed();
}

// A box that needs no answer: the caller returns at once, the box appears with the next turn of
// the event loop, modeless, and only a few stay open at a time.
TEST(QtPromptsTest, BoxesWithoutAnswerDoNotWait) {
  TQtPrompts prompts;
  // The lambda counts the visible message boxes and checks, for each one, that it is not modal.
  auto boxes = [] {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        EXPECT_FALSE(box->isModal());
        ++count;
      }
    return count;
  };
  prompts.ShowMessage("Velmora", "Scanner name is required", TMsgDlgType::mtError);
  EXPECT_EQ(boxes(), 0);  // nothing inside the caller
  QApplication::processEvents();
  EXPECT_EQ(boxes(), 1);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // A call from another thread is accepted. The join happens before the next processEvents, so its
  // box is among those counted below.
  std::thread other([&] { prompts.ShowMessage("Velmora", "from another thread", TMsgDlgType::mtError); });
  other.join();
  // The first box is still open. Adding kMaxOpenMessageBoxes + 3 more requests, plus the thread's
  // request, leaves exactly kMaxOpenMessageBoxes visible: any request beyond that count shows no
  // box.
  for (int i = 0; i < kMaxOpenMessageBoxes + 3; ++i) prompts.ShowMessage("Velmora", "again", TMsgDlgType::mtError);
  QApplication::processEvents();
  EXPECT_EQ(boxes(), kMaxOpenMessageBoxes);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
  // The cap counts boxes that are open, not boxes ever shown. After closing and deleting them, one
  // new box appears again.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  prompts.ShowMessage("Velmora", "room again", TMsgDlgType::mtError);
  QApplication::processEvents();
  EXPECT_EQ(boxes(), 1);
  // The boxes are closed and deleted so that later tests start with no message boxes among the
  // top-level widgets.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Without a desktop nothing that needs a look is shown: boxes become log entries answered with
// their default button, the print dialog counts as cancelled, and the ask form still waits
// (unseen) until its question is withdrawn.
TEST(NoDesktopPromptsTest, BoxesAreLoggedTheDialogCancelsTheAskFormWaits) {
  // The sink moves into the log, which the prompts object holds. The raw pointer stays valid while
  // prompts lives and is used to read the entries at the end.
  auto sink = std::make_unique<TMemoryLogSink>();
  TMemoryLogSink* entries = sink.get();
  TNoDesktopPrompts prompts(std::make_shared<TEventLog>(std::move(sink)));
  auto shown = [] {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) count += w->isVisible();
    return count;
  };
  // Without a desktop each box answers with its first listed button: mbOK|mbCancel gives mrOk and
  // mbYes|mbNo gives mrYes.
  EXPECT_EQ(prompts.MessageDlg("Velmora", "Turn the pages", TMsgDlgType::mtInformation, mbOK | mbCancel),
            TModalResult::mrOk);
  EXPECT_EQ(prompts.MessageDlg("Velmora - Error", "Cannot write", TMsgDlgType::mtError, mbYes | mbNo),
            TModalResult::mrYes);
  prompts.ShowMessage("Velmora", "Scanner name is required", TMsgDlgType::mtWarning);
  QApplication::processEvents();
  // A plain message is only logged: even after the event loop runs, no window is visible.
  EXPECT_EQ(shown(), 0);
  TPrintDialogAnswer dialog = prompts.PrintDialog({"Front Desk"}, "Front Desk");
  EXPECT_FALSE(dialog.Confirmed);

  // The same without waiting: logged at once, answered with the next turn of the event loop.
  std::vector<std::string> answers;
  // The two async calls are logged at once and answered later. The answers list stays empty until
  // the event loop turns.
  prompts.MessageDlgAsync("Velmora", "Insert the pages", TMsgDlgType::mtConfirmation, mbYes | mbNo, nullptr,
                          [&](TModalResult r) { answers.push_back(ModalResultName(r)); });
  prompts.PrintDialogAsync({"Front Desk"}, "Front Desk", nullptr,
                           [&](TPrintDialogAnswer a) { answers.push_back(a.Confirmed ? a.PrinterName : "cancelled"); });
  EXPECT_EQ(shown(), 0);
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 5000));
  EXPECT_EQ(answers, (std::vector<std::string>{"Yes", "cancelled"}));

  auto withdrawal = std::make_shared<TQuestionWithdrawal>();
  std::vector<TSiteAnswer> sites;
  prompts.AskSiteAccessAsync("page.test", withdrawal, [&](TSiteAnswer a) { sites.push_back(a); });
  // After 100 ms of event loop there is still no answer. The site question does not settle by
  // itself the way the boxes do.
  QTest::qWait(100);
  EXPECT_TRUE(sites.empty());  // it waits, unseen, for its page
  ASSERT_NE(AskFormFor("page.test"), nullptr);
  withdrawal->Withdraw();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sites.empty(); }, 5000));
  EXPECT_FALSE(sites[0].Allowed);
  EXPECT_FALSE(sites[0].Remember);
  DeleteClosed();

  std::vector<std::string> texts;
  // Entries are read in the order they were logged. The format is "[Level] Caption: Text"; for
  // example, mtInformation with "Velmora" and "Turn the pages" gives "[Info] Velmora: Turn the
  // pages", and mtConfirmation is logged as Info as well.
  for (const auto& e : entries->Entries()) texts.push_back(e.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "[Info] Velmora: Turn the pages",
                       "[Error] Velmora - Error: Cannot write",
                       "[Warning] Velmora: Scanner name is required",
                       std::string("[Warning] ") + kNoDesktopPrintDialog,
                       "[Info] Velmora: Insert the pages",
                       std::string("[Warning] ") + kNoDesktopPrintDialog,
                       std::string("[Warning] ") + kNoDesktopSiteQuestion + "page.test",
                   }));
}

// The user-selected printer kind with the real print dialog: the printer chosen there prints
// the file; Escape cancels it.
TEST(PrintDialogTest, ChoosesThePrinterOrCancels) {
  TScratchDir dir;
  WriteWholeFile(dir.File("raw"), "RAW");
  TJobFileRAW file;
  file.Folder = dir.Path();
  file.FileName = "raw";
  file.Copies = 1;
  TRecordingPrinter printer({"Front Desk", "Back Office", "Warehouse"});
  // The preselected name is given in a different case from the list entry; the dialog still starts
  // on "Back Office".
  printer.SetPrinter("back office");
  SetPrompts(std::make_shared<TQtPrompts>());
  auto kind = TClientPrintPrinterParser::Create({{"type", 5}});
  kind->Copies = 2;
  // The action is queued before Print, which opens the dialog modally, so it runs inside that
  // dialog's loop.
  WhenShown([](QWidget& modal) {
    EXPECT_EQ(modal.windowTitle(), "Print");
    auto* box = modal.findChild<QComboBox*>("printerBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->count(), 3);
    EXPECT_EQ(box->currentText(), "Back Office");
    box->setCurrentIndex(2);
    auto* buttons = modal.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
  });
  EXPECT_EQ(kind->Print(file, printer), 42);
  // The printer chosen in the dialog becomes both the kind's name and the printer used. The file's
  // bytes reach that printer.
  EXPECT_EQ(kind->Name(), "Warehouse");
  EXPECT_EQ(printer.PrinterName(), "Warehouse");
  EXPECT_EQ(printer.Bytes, "RAW");

  // The dialog is cancelled with Escape. Print then throws EPrinter with the user-cancelled
  // message instead of returning.
  WhenShown([](QWidget& modal) { QTest::keyClick(&modal, Qt::Key_Escape); });
  try {
    kind->Print(file, printer);
    ADD_FAILURE() << "a cancelled dialog printed";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(e.what(), kErrorUserCancelled);
  }
  // The bytes are the ones left from the first print: the cancelled run sent nothing more.
  EXPECT_EQ(printer.Bytes, "RAW");
  SetPrompts(nullptr);
}

class SiteManagerFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allow list uses CRLF line ends and has no final newline, so the tests can tell whether
    // the form rewrote the file. white_list is an older file name, present so its contents can be
    // shown not to be read.
    WriteWholeFile(FDir.File("allow_list"), "one.test\r\ntwo.test");
    WriteWholeFile(FDir.File("white_list"), "old.test\n");
  }
  std::string Allowed() const { return ReadWholeFile(FDir.File("allow_list")); }
  std::string Blocked() const { return ReadWholeFile(FDir.File("block_list")); }
  void Add(TSiteManagerForm& form, const char* url) {
    form.ui->txtURL->setText(url);
    QTest::mouseClick(form.ui->btnAdd, Qt::LeftButton);
  }

  // Each test gets a fresh directory. FPrompts records the boxes asked for, which the tests read
  // through Asked().
  TScratchDir FDir;
  TPromptsScope FPrompts;
};

TEST_F(SiteManagerFormTest, LoadsBothListsAndFollowsTheTab) {
  TSiteManagerForm form(FDir.Path());
  EXPECT_EQ(form.size(), QSize(538, 383));
  EXPECT_EQ(form.windowTitle(), "Site Manager");
  EXPECT_EQ(form.ui->allowedLst->count(), 2);
  EXPECT_EQ(form.ui->allowedLst->item(1)->text(), "two.test");
  // The block list file is created empty on load. The entries in white_list are not moved into it.
  EXPECT_EQ(Blocked(), "");  // created empty; the older names are not taken over here
  EXPECT_EQ(form.ui->pageControl1->currentWidget(), form.ui->allowedTab);
  EXPECT_EQ(form.ui->Label1->text(), "Authorized Sites with permanent access");
  // Label1 follows the current tab. Switching the tab also changes which list Add, delete and
  // clear act on.
  form.ui->pageControl1->setCurrentWidget(form.ui->blockedTab);
  EXPECT_EQ(form.ui->Label1->text(), "Banned Sites");
  EXPECT_EQ(form.ui->pageControl1->tabText(0), "Allowed");
  EXPECT_EQ(form.ui->pageControl1->tabText(1), "Blocked");
  EXPECT_FALSE(form.ui->pageControl1->tabIcon(0).isNull());
  EXPECT_TRUE(FPrompts->Asked().empty());
}

TEST_F(SiteManagerFormTest, EditsSaveTheActiveListAtOnce) {
  TSiteManagerForm form(FDir.Path());
  Add(form, "https://Example.com:8443/path?q");
  EXPECT_EQ(Allowed(), "one.test\ntwo.test\nExample.com:8443\n");
  EXPECT_EQ(form.ui->txtURL->text(), "");
  // Lookup ignores case, so the lower-cased URL finds the entry stored as "Example.com:8443".
  EXPECT_EQ(CheckSiteAccess("https://example.com:8443", FDir.Path()), saAllow);

  QTest::mouseClick(form.ui->deleteBtn, Qt::LeftButton);  // nothing selected: nothing removed
  EXPECT_EQ(form.ui->allowedLst->count(), 3);
  form.ui->allowedLst->setCurrentRow(0);
  QTest::mouseClick(form.ui->deleteBtn, Qt::LeftButton);
  EXPECT_EQ(Allowed(), "two.test\nExample.com:8443\n");

  form.ui->pageControl1->setCurrentWidget(form.ui->blockedTab);
  Add(form, "bad.test");
  // A second identical entry is stored again rather than refused.
  Add(form, "bad.test");  // no test for duplicates
  EXPECT_EQ(Blocked(), "bad.test\nbad.test\n");
  // Clear empties only the list of the current tab, here the blocked one. The allowed list is left
  // as it was.
  QTest::mouseClick(form.ui->clearBtn, Qt::LeftButton);
  EXPECT_EQ(Blocked(), "");
  EXPECT_EQ(Allowed(), "two.test\nExample.com:8443\n");
  EXPECT_TRUE(FPrompts->Asked().empty());
}

TEST_F(SiteManagerFormTest, RefusedEntriesShowABoxAndKeepTheForm) {
  TSiteManagerForm form(FDir.Path());
  // Five bad entries each raise one error box. Because the file still holds its original CRLF
  // text, none of them led to a rewrite.
  for (const char* url : {"", "   ", "null", "https://x.test:99999", "https://x.test:port"}) Add(form, url);
  EXPECT_EQ(Allowed(), "one.test\r\ntwo.test");
  ASSERT_EQ(FPrompts->Asked().size(), 5u);
  EXPECT_EQ(FPrompts->Asked()[0].Text, kEmptySiteError);
  // The port text is quoted back in the message. For example, 99999 is refused here, while "port"
  // fails as well.
  EXPECT_EQ(FPrompts->Asked()[3].Text, "\"99999\" is not a valid port number");
  EXPECT_EQ(FPrompts->Asked()[3].Type, TMsgDlgType::mtError);
  EXPECT_EQ(form.ui->txtURL->text(), "https://x.test:port");  // kept for correcting
}

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Subscriber factories are global. Clearing them and registering only the misc handler makes
    // the ping below answer the same way in every test, and TearDown clears them again.
    ClearSubscriberFactories();
    RegisterMiscHandler();
  }
  void TearDown() override { ClearSubscriberFactories(); }
  std::string ConfigDir() const { return FHome.Path() + "/.zentrovar/vlmr/"; }
  std::unique_ptr<TMainForm> NewForm(std::vector<std::string> args = {}) {
    // The logger is replaced with one that keeps entries in memory.
    auto form = std::make_unique<TMainForm>(TCommandLine(std::move(args)));
    form->logger = std::make_shared<TEventLog>(std::make_unique<TMemoryLogSink>());
    return form;
  }

  TScratchDir FHome;
  // Members initialize in declaration order, so FHome exists before HOME is pointed at its path.
  // The config is then found under ConfigDir().
  TEnvScope FUser{"USER", "tester"};
  TEnvScope FHomeVar{"HOME", FHome.Path()};
  TPromptsScope FPrompts;
};

TEST_F(MainFormTest, TrayMenu) {
  OpenConfig();
  auto form = NewForm();
  form->InitTrayIcon();
  QList<QAction*> items = form->PopupMenu1->actions();
  // The tray menu holds nine entries. The version and port-status lines are disabled, separators
  // sit at positions 2 and 6, and every entry from position 2 on is enabled.
  ASSERT_EQ(items.size(), 9);
  const char* captions[] = {"Version: " , "Waiting port to be ready...", "", "About", "Manage Sites...",
                            "Reconfigure SSL Certificates...", "", "Autostart", "Quit"};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    if (i == 0)
      EXPECT_EQ(items[i]->text().toStdString(), "Version: " + GetAppVersion());
    else
      EXPECT_EQ(items[i]->text(), captions[i]);
    EXPECT_EQ(items[i]->isSeparator(), i == 2 || i == 6);
    EXPECT_EQ(items[i]->isEnabled(), i >= 2);
  }
  // Autostart starts checked with a fresh config.
  EXPECT_TRUE(form->ui->AutoRestartItem->isChecked());
  EXPECT_EQ(form->TrayIcon1->toolTip(), "Velmora");
  EXPECT_EQ(form->size(), QSize(500, 300));
}

TEST_F(MainFormTest, ServerStates) {
  OpenConfig();
  auto form = NewForm();
  form->ServerPort = 8443;
  struct {
    uint8_t State;
    const char* Caption;
    bool Checked;
  } cases[] = {
      {0, "Waiting for port 8443 to be ready...", false},
      {2, "Downloading data...", false},
      {1, "WebSocket server running on 8443", true},
      {2, "Downloading data...", true},  // the check mark stays
      {7, "Downloading data...", true},  // unknown states change nothing
      {0, "Waiting for port 8443 to be ready...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.State);
    form->ServerStateChanged(c.State);
    EXPECT_EQ(form->ui->srvStatusMenu->text(), c.Caption);
    EXPECT_EQ(form->ui->srvStatusMenu->isChecked(), c.Checked);
  }
}

TEST_F(MainFormTest, AutostartWritesAtOnce) {
  OpenConfig();
  auto form = NewForm();
  form->InitTrayIcon();
  // Triggering the item writes the config file at once. Reading the file shows AutoRestart="False"
  // without any save step.
  form->ui->AutoRestartItem->trigger();
  EXPECT_FALSE(form->ui->AutoRestartItem->isChecked());
  EXPECT_NE(ReadWholeFile(ConfigDir() + "vlmr.config").find("AutoRestart=\"False\""), std::string::npos);
  form->ui->AutoRestartItem->trigger();
  EXPECT_TRUE(form->ui->AutoRestartItem->isChecked());
  // The second trigger is read back through the config API as true.
  EXPECT_TRUE(GetConfigBool(kConfigAutoRestart, false));
  EXPECT_TRUE(FPrompts->Asked().empty());
}

TEST_F(MainFormTest, CommandLineSettings) {
  struct {
    std::vector<std::string> Args;
    // Before is the stored Port value before the form starts; an empty string deletes it. Changes
    // is what ApplyCommandLineConfig reports.
    const char* Before;  // "Port" before, "" for none
    std::vector<std::string> Changes;
    const char* After;
  } cases[] = {
      {{"--Port=8443"}, "", {"Port=8443"}, "8443"},
      {{"--Port=DELETE"}, "8443", {"Port<deleted>"}, ""},
      {{"--Port"}, "8443", {}, "8443"},
      {{"--Port=1", "--Port=70000"}, "", {"Port=70000"}, "70000"},  // stored unchecked
      {{"-d"}, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    // The config is reopened for each case so that the Before value is set on the real file.
    OpenConfig();
    if (*c.Before) SetConfigString(kConfigPort, c.Before); else DeleteConfigValue(kConfigPort);
    auto form = NewForm(c.Args);
    EXPECT_EQ(form->ApplyCommandLineConfig(), c.Changes);
    // Reopening reads the value back from disk, showing that the change was saved and not just
    // held in memory.
    OpenConfig();  // read back from the file
    EXPECT_EQ(GetConfigString(kConfigPort, ""), c.After);
  }
}

TEST_F(MainFormTest, StartUpEndsForVersionAndSettingChanges) {
  // "-v" and a settings change each end start-up with 0. A plain setting change shows no box.
  EXPECT_EQ(NewForm({"-v"})->FormCreate(), 0);
  EXPECT_EQ(NewForm({"--Port=8443"})->FormCreate(), 0);
  EXPECT_TRUE(FPrompts->Asked().empty());
  // Adding --verbose reports the changes in one error box whose text lists each change on its own
  // line.
  EXPECT_EQ(NewForm({"--Port=8444", "--verbose"})->FormCreate(), 0);
  ASSERT_EQ(FPrompts->Asked().size(), 1u);
  EXPECT_EQ(FPrompts->Asked()[0].Caption, "Velmora");
  EXPECT_EQ(FPrompts->Asked()[0].Text, "Configurations updated: \n\nPort=8444\n");
  EXPECT_EQ(FPrompts->Asked()[0].Type, TMsgDlgType::mtError);
}

// The decisions of the accept step, in the order they came.
struct TAcceptDecisions {
  std::vector<bool> Given;
  // The callback captures this, so the struct must outlive any answer still pending.
  std::function<void(bool)> Done() {
    return [this](bool accepted) { Given.push_back(accepted); };
  }
};

TEST_F(MainFormTest, AcceptConnection) {
  OpenConfig();
  WriteWholeFile(ConfigDir() + "allow_list", "allowed.test\n");
  // allowed.test is on both lists, yet it is accepted below: the allow list is consulted first,
  // and names match regardless of case.
  WriteWholeFile(ConfigDir() + "block_list", "blocked.test\nallowed.test\n");
  auto form = NewForm();
  TAcceptDecisions decisions;

  // Sites on a list are decided at once, inside the step.
  auto blocked = std::make_shared<TRecordingConnection>();
  // A listed site is decided inside the call. A blocked one gets no frame and no text handler.
  form->AcceptConnection("https://blocked.test", blocked, decisions.Done());
  EXPECT_EQ(decisions.Given, std::vector<bool>{false});
  EXPECT_EQ(blocked->FrameCount(), 0u);
  EXPECT_FALSE(blocked->OnText);

  auto allowed = std::make_shared<TRecordingConnection>();
  // An allowed site gets one greeting frame with the version and "CONNECTED", and its text handler
  // is installed.
  form->AcceptConnection("https://Allowed.test", allowed, decisions.Done());
  EXPECT_EQ(decisions.Given, (std::vector<bool>{false, true}));
  EXPECT_TRUE(FPrompts->SitesAsked().empty());
  ASSERT_EQ(allowed->FrameCount(), 1u);
  EXPECT_EQ(allowed->Frames()[0].Bytes, "{\"version\":\"" + GetAppVersion() + "\",\"connection\":\"CONNECTED\"}");
  ASSERT_TRUE(allowed->OnText);
  // The ping is answered through the registered misc handler with a pong message that carries the
  // request's id.
  allowed->OnText(R"({"id":"7","type":"ping"})");
  ASSERT_EQ(allowed->FrameCount(), 3u);
  EXPECT_EQ(allowed->Frames()[1].Bytes, R"({"id":"7","type":"message","data":{"pong":null}})");

  // Any other site: the step returns at once, the page gets nothing until the answer.
  FPrompts->AnswerSite(false, false);
  FPrompts->AnswerSite(true, false);
  auto refused = std::make_shared<TRecordingConnection>();
  auto admitted = std::make_shared<TRecordingConnection>();
  form->AcceptConnection("https://new.test", refused, decisions.Done());
  form->AcceptConnection("https://other.test", admitted, decisions.Done());
  // An unknown site is only asked about. Its decision waits until RunPosted runs the two posted
  // answers.
  EXPECT_EQ(decisions.Given.size(), 2u);
  EXPECT_EQ(FPrompts->SitesAsked(), (std::vector<std::string>{"new.test", "other.test"}));
  EXPECT_EQ(admitted->FrameCount(), 0u);
  EXPECT_EQ(FPrompts->RunPosted(), 2u);
  EXPECT_EQ(decisions.Given, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(refused->FrameCount(), 0u);
  EXPECT_FALSE(refused->OnText);
  ASSERT_EQ(admitted->FrameCount(), 1u);
  EXPECT_TRUE(admitted->OnText);

  auto badPort = std::make_shared<TRecordingConnection>();
  // A bad port makes the call throw. No decision is given, no frame is sent and no box is shown.
  EXPECT_ANY_THROW(form->AcceptConnection("https://blocked.test:x", badPort, decisions.Done()));
  EXPECT_EQ(decisions.Given.size(), 4u);
  EXPECT_EQ(badPort->FrameCount(), 0u);
  EXPECT_TRUE(FPrompts->Asked().empty());  // no box: the connection gets the error
  // The text and binary handlers of the two accepted connections are dropped before the test ends.
  for (auto& connection : {allowed, admitted}) connection->OnText = nullptr, connection->OnBinary = nullptr;
}

// The page goes away while its ask form is open: the form closes by itself, the connection is
// refused and nothing is remembered, though "Don't ask again" was checked.
TEST_F(MainFormTest, AskFormClosesWhenItsPageGoes) {
  OpenConfig();
  SetPrompts(std::make_shared<TQtPrompts>());
  auto form = NewForm();
  auto connection = std::make_shared<TRecordingConnection>();
  TAcceptDecisions decisions;
  form->AcceptConnection("https://gone.test", connection, decisions.Done());
  TWhiteListAskForm* ask = AskFormFor("gone.test");
  ASSERT_NE(ask, nullptr);
  ExpectModeless(*ask);
  // "Don't ask again" is ticked before the page goes, to show that a withdrawn answer is still not
  // remembered.
  ask->ui->chkRemember->setChecked(true);
  // Ending the connection withdraws the question. The form closes and the decision is a refusal.
  connection->End();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !decisions.Given.empty(); }, 5000));
  EXPECT_EQ(decisions.Given, std::vector<bool>{false});
  EXPECT_EQ(AskFormFor("gone.test"), nullptr);
  EXPECT_EQ(connection->FrameCount(), 0u);
  EXPECT_FALSE(connection->OnText);
  // Both list files exist but stay empty.
  EXPECT_EQ(ReadWholeFile(ConfigDir() + "allow_list"), "");
  EXPECT_EQ(ReadWholeFile(ConfigDir() + "block_list"), "");
  SetPrompts(nullptr);
  DeleteClosed();
}

// Pages of several unknown sites at once: each gets its own form, answered in any order, and
// none waits for another's answer.
TEST_F(MainFormTest, ManyPagesAskAtOnce) {
  OpenConfig();
  SetPrompts(std::make_shared<TQtPrompts>());
  auto form = NewForm();
  TAcceptDecisions first, second, third;
  auto one = std::make_shared<TRecordingConnection>();
  auto two = std::make_shared<TRecordingConnection>();
  auto three = std::make_shared<TRecordingConnection>();
  form->AcceptConnection("https://one.test", one, first.Done());
  form->AcceptConnection("https://two.test", two, second.Done());
  form->AcceptConnection("https://three.test", three, third.Done());
  ASSERT_TRUE(AskFormFor("one.test") && AskFormFor("two.test") && AskFormFor("three.test"));
  // Answering the middle form first shows that the other two keep waiting and their connections
  // get no frames.
  QTest::mouseClick(AskFormFor("two.test")->ui->btnAllow, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !second.Given.empty(); }, 5000));
  EXPECT_EQ(second.Given, std::vector<bool>{true});
  EXPECT_EQ(two->FrameCount(), 1u);  // greeted
  EXPECT_TRUE(first.Given.empty() && third.Given.empty());
  EXPECT_EQ(one->FrameCount() + three->FrameCount(), 0u);
  QTest::mouseClick(AskFormFor("three.test")->ui->btnBlock, Qt::LeftButton);
  QTest::mouseClick(AskFormFor("one.test")->ui->btnAllow, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !first.Given.empty() && !third.Given.empty(); }, 5000));
  EXPECT_EQ(first.Given, std::vector<bool>{true});
  EXPECT_EQ(third.Given, std::vector<bool>{false});
  EXPECT_EQ(three->FrameCount(), 0u);
  SetPrompts(nullptr);
  DeleteClosed();
  for (auto& connection : {one, two}) connection->OnText = nullptr, connection->OnBinary = nullptr;
}

// The About box and the site manager, opened from the tray, run no loop of their own: the
// handler returns with the form open; a second click brings the open one forward.
TEST_F(MainFormTest, TrayFormsOpenWithoutWaiting) {
  OpenConfig();
  auto form = NewForm();
  // About shows the main form itself, modeless, with the version text. A click on it hides it
  // again.
  form->ui->About->trigger();
  ExpectModeless(*form);
  EXPECT_TRUE(form->ui->lblAbout->text().startsWith("Version: "));
  QTest::mouseClick(form.get(), Qt::LeftButton);
  EXPECT_FALSE(form->isVisible());

  form->ui->sitesMgrMenuItm->trigger();
  std::vector<TSiteManagerForm*> managers = Shown<TSiteManagerForm>();
  ASSERT_EQ(managers.size(), 1u);
  ExpectModeless(*managers[0]);
  // A second trigger brings the open manager forward rather than opening another.
  form->ui->sitesMgrMenuItm->trigger();
  EXPECT_EQ(Shown<TSiteManagerForm>().size(), 1u);
  QPointer<TSiteManagerForm> manager(managers[0]);
  manager->close();
  DeleteClosed();
  EXPECT_FALSE(manager);  // freed when closed
  EXPECT_TRUE(FPrompts->Asked().empty());
}

TEST(Screenshots, AskFormAndSiteManager) {
  // A set but empty directory variable lets this test run, but SaveScreenshot then saves nothing.
  if (!std::getenv("VLMR_SCREENSHOT_DIR")) GTEST_SKIP() << "VLMR_SCREENSHOT_DIR not set";
  TScratchDir dir;
  WriteWholeFile(dir.File("allow_list"), "example.com\nshop.example.com:8443\nlocalhost:8080\n");
  TWhiteListAskForm ask;
  ask.ShowSite("shop.example.com:8443");
  ask.show();
  // The 200 ms wait lets each window paint before it is grabbed.
  QTest::qWait(200);
  SaveScreenshot(ask, "ask_form");
  TSiteManagerForm manager(dir.Path());
  manager.show();
  QTest::qWait(200);
  SaveScreenshot(manager, "site_manager");
  TMainForm about{TCommandLine()};
  about.show();
  QTest::qWait(200);
  SaveScreenshot(about, "about");
}

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform is used unless screenshots are wanted. With overwrite set to 0, an
  // existing QT_QPA_PLATFORM wins.
  if (!std::getenv("VLMR_SCREENSHOT_DIR")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // Closing the last visible form in a test must not make the application quit, since the tests
  // keep using the event loop afterwards.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
