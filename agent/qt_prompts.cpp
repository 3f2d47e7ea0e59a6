/*
 * Shows the agent's prompts as Qt widgets: message boxes, a printer choice and a site question
 * form. The async calls build a widget and hand it to ShowQuestion, which shows it modeless, reads
 * the answer when it finishes, and posts that answer through the prompts' poster. A withdrawal can
 * close the widget early. The modal calls run the same box or dialog with exec() through
 * OnMainThread, which makes a caller on another thread wait. TNoDesktopPrompts writes each prompt
 * to its event log and standard error instead, and InstallProgramPrompts chooses which prompts the
 * program uses.
 */
#include "agent/qt_prompts.h"

#include "agent/white_list_ask_form.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QMetaObject>
#include <QThread>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/descriptor.h"

namespace {

// Pairs a button flag of TMsgDlgButtons with its Qt button. kButtons is read both ways: NewBox
// turns flags into Qt buttons, and ChosenResult turns the clicked Qt button back into a flag, so a
// flag missing from the table is neither shown nor returned.
struct TButtonMap {
  TMsgDlgBtn Own;
  QMessageBox::StandardButton Qt;
};
const TButtonMap kButtons[] = {
    {mbYes, QMessageBox::Yes},       {mbNo, QMessageBox::No},         {mbOK, QMessageBox::Ok},
    {mbCancel, QMessageBox::Cancel}, {mbAbort, QMessageBox::Abort},   {mbRetry, QMessageBox::Retry},
    {mbIgnore, QMessageBox::Ignore}, {mbNoToAll, QMessageBox::NoToAll},
    {mbYesToAll, QMessageBox::YesToAll}, {mbClose, QMessageBox::Close},
};

QMessageBox::Icon IconOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    case TMsgDlgType::mtCustom: return QMessageBox::NoIcon;
  }
  // Reached only for a value that none of the named cases matches.
  return QMessageBox::NoIcon;
}

// A box with the buttons asked for, the default one marked; the caller shows it.
QMessageBox* NewBox(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons) {
  // The box has no parent, so whoever receives it owns it: ShowQuestion deletes it with
  // deleteLater, and MessageDlg deletes it through a unique_ptr.
  auto* box = new QMessageBox(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text));
  QMessageBox::StandardButtons shown;
  for (const auto& b : kButtons)
    if (buttons & b.Own) shown |= b.Qt;
  // When no flag matches the table (buttons 0, for one), an OK button is shown so the box can
  // still be closed.
  if (!shown) shown = QMessageBox::Ok;
  box->setStandardButtons(shown);
  for (const auto& b : kButtons)
    if (b.Own == DefaultButton(buttons)) box->setDefaultButton(b.Qt);
  return box;
}

// The button chosen in a closed box; closed without one (Escape, the window's close), its
// ClosedResult.
TModalResult ChosenResult(const QMessageBox& box, TMsgDlgButtons buttons) {
  // A box closed without a click yields a button that matches no entry, so the loop falls through
  // to ClosedResult.
  QMessageBox::StandardButton chosen = box.standardButton(box.clickedButton());
  for (const auto& b : kButtons)
    if (chosen == b.Qt) return ResultOfButton(b.Own);
  return ClosedResult(buttons);
}

// A dialog over the printers with the selected one chosen at first; read its answer with
// PrintDialogAnswerOf once it has closed.
QDialog* NewPrintDialog(const std::vector<std::string>& printers, const std::string& selected) {
  auto* dialog = new QDialog;
  dialog->setObjectName("PrintDialog");
  dialog->setWindowTitle(QString::fromUtf8(kPrintDialogCaption));
  auto* box = new QComboBox(dialog);
  box->setObjectName("printerBox");
  for (const std::string& name : printers) box->addItem(QString::fromStdString(name));
  // MatchFixedString compares without letter case, so "laser" selects "Laser". When no name
  // matches, findText gives -1 and the first printer is selected.
  int at = box->findText(QString::fromStdString(selected), Qt::MatchFixedString);  // names ignore letter case
  box->setCurrentIndex(at >= 0 ? at : 0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  // With no printers the combo box stays at index -1, and only Cancel can close the dialog.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(!printers.empty());
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto* layout = new QFormLayout(dialog);
  layout->addRow(QObject::tr("Printer:"), box);
  layout->addRow(buttons);
  return dialog;
}

TPrintDialogAnswer PrintDialogAnswerOf(const QDialog& dialog, const std::vector<std::string>& printers) {
  // The combo box is found by the object name given in NewPrintDialog, so the two names must stay
  // the same.
  auto* box = dialog.findChild<QComboBox*>("printerBox");
  int at = box ? box->currentIndex() : -1;
  // The index is checked against the same printers vector the dialog was filled from, so a
  // cancelled dialog or an empty list gives {false, ""}.
  if (dialog.result() != QDialog::Accepted || at < 0 || static_cast<size_t>(at) >= printers.size()) return {false, ""};
  return {true, printers[static_cast<size_t>(at)]};
}

// Shows a dialog made for one question without waiting. When it closes, read gives the answer
// (refused when the question was withdrawn), which is posted once; the dialog then deletes
// itself. A withdrawal closes it as refused.
template <class TAnswer, class TDialog, class TRead>
void ShowQuestion(TDialog* dialog, const std::shared_ptr<TQuestionWithdrawal>& withdrawal, TAnswer refused, TRead read,
                  std::function<void(TAnswer)> answer, const TPromptPoster& post) {
  // Set to modeless so that several questions can be open at the same time and show() returns at
  // once.
  dialog->setModal(false);
  std::function<void(TAnswer)> once = AnswerOnce(std::move(answer));
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, withdrawal, refused, read, once, post](int) {
    // Withdrawal is read before the hook is cleared. A dialog closed because its question was
    // withdrawn therefore answers `refused`, whatever it shows.
    bool withdrawn = withdrawal && withdrawal->Withdrawn();
    // Replaces the withdrawal hook with nullptr, so the lambda that still points at this dialog is
    // released.
    if (withdrawal) withdrawal->OnWithdraw(nullptr);
    // The answer is read before deleteLater. The dialog stays valid either way, because
    // deleteLater only deletes it once control returns to the event loop.
    TAnswer given = withdrawn ? refused : read(*dialog);
    dialog->deleteLater();
    // The answer is posted instead of called directly, so the caller's code runs outside the
    // finished signal of a dialog that is being torn down.
    post([once, given] { once(given); });
  });
  if (withdrawal) {
    // The QPointer turns null once the dialog is deleted, so a withdrawal that arrives afterwards
    // does nothing.
    QPointer<TDialog> open(dialog);
    // done() rather than close(): a box without an escape button ignores close().
    withdrawal->OnWithdraw([open] {
      if (open) open->done(QDialog::Rejected);
    });
  }
  dialog->show();
}

// Runs a prompt on the main thread; a prompt asked from another thread waits for it there.
template <class TAnswer, class TShow>
TAnswer OnMainThread(TShow show) {
  QCoreApplication* app = QCoreApplication::instance();
  // With no application, or when already on the main thread, show runs directly; a blocking queued
  // call to its own thread would never return.
  if (!app || QThread::currentThread() == app->thread()) return show();
  TAnswer answer{};
  // BlockingQueuedConnection keeps the calling thread waiting until the lambda has run on the main
  // thread. That keeps the by-reference capture of answer valid.
  QMetaObject::invokeMethod(app, [&] { answer = show(); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace

void PostToQtMainThread(std::function<void()> step) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application no event loop exists, so the step runs at once on the calling thread.
  if (!app) {
    step();
    return;
  }
  // Queued on the application object, so the step runs on the main thread's event loop after the
  // current event, even when called from the main thread.
  QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
}

TQtPrompts::TQtPrompts() : TPrompts(PostToQtMainThread) {}

void TQtPrompts::MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type,
                                 TMsgDlgButtons buttons, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                 std::function<void(TModalResult)> answer) {
  // When RefusedAsWithdrawn reports the question as handled, no box is built.
  if (RefusedAsWithdrawn(withdrawal, answer, ClosedResult(buttons))) return;
  ShowQuestion(
      NewBox(caption, text, type, buttons), withdrawal, ClosedResult(buttons),
      [buttons](const QMessageBox& box) { return ChosenResult(box, buttons); }, std::move(answer), Poster());
}

void TQtPrompts::AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                    std::function<void(TSiteAnswer)> answer) {
  if (RefusedAsWithdrawn(withdrawal, answer, TSiteAnswer{})) return;
  // Each question gets its own form, because ShowQuestion deletes the form once it finishes.
  auto* form = new TWhiteListAskForm;
  form->ShowSite(site);
  ShowQuestion(
      form, withdrawal, TSiteAnswer{}, [](const TWhiteListAskForm& f) { return f.Answer(); }, std::move(answer),
      Poster());
}

void TQtPrompts::PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                                  std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                  std::function<void(TPrintDialogAnswer)> answer) {
  if (RefusedAsWithdrawn(withdrawal, answer, TPrintDialogAnswer{})) return;
  // printers is captured by value because the caller's vector may be gone by the time the dialog
  // finishes.
  ShowQuestion(
      NewPrintDialog(printers, selected), withdrawal, TPrintDialogAnswer{},
      [printers](const QDialog& dialog) { return PrintDialogAnswerOf(dialog, printers); }, std::move(answer), Poster());
}

TModalResult TQtPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) {
  return OnMainThread<TModalResult>([&] {
    // exec() runs a nested event loop until the box closes, and the unique_ptr deletes the box
    // after its result has been read.
    std::unique_ptr<QMessageBox> box(NewBox(caption, text, type, buttons));
    box->exec();
    return ChosenResult(*box, buttons);
  });
}

TPrintDialogAnswer TQtPrompts::PrintDialog(const std::vector<std::string>& printers, const std::string& selected) {
  return OnMainThread<TPrintDialogAnswer>([&] {
    std::unique_ptr<QDialog> dialog(NewPrintDialog(printers, selected));
    dialog->exec();
    return PrintDialogAnswerOf(*dialog, printers);
  });
}

void TQtPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
  auto show = [caption, text, type] {
    // Messages are only shown when an application exists and are always posted to it; without an
    // application they are dropped. The counter is therefore touched only on the main thread. Once
    // kMaxOpenMessageBoxes boxes are open, further messages are dropped without notice.
    static int open = 0;  // main thread only
    if (open >= kMaxOpenMessageBoxes) return;
    auto* box = new QMessageBox(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                                QMessageBox::Ok);
    // Closing the box deletes it, and the destroyed signal then lowers the counter, so the limit
    // counts only boxes that are still open.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    ++open;
    QObject::connect(box, &QObject::destroyed, [] { --open; });
    box->show();
  };
  // Queued even on the main thread: the caller (a handler in a message's hand-over) returns
  // first, and the box never runs inside it.
  if (QCoreApplication::instance()) PostToQtMainThread(show);
}

void LogAndTell(TEventLog& log, TEventType type, const std::string& text) {
  // Written to the event log first, then as one "vlmr4: [type] text" line on standard error.
  log.Log(type, text);
  // One write per entry, so entries from several threads never mix; a closed handle is ignored.
  std::string line = std::string("vlmr4: [") + TEventLog::TypeName(type) + "] " + text + "\n";
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

namespace {

// Confirmation, information and custom boxes all become info entries.
TEventType EntryTypeOf(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtError: return TEventType::etError;
    case TMsgDlgType::mtWarning: return TEventType::etWarning;
    default: return TEventType::etInfo;
  }
}

}  // namespace

TModalResult TNoDesktopPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                           TMsgDlgButtons buttons) {
  LogAndTell(*FLog, EntryTypeOf(type), caption + ": " + text);
  // Nothing is shown: the box counts as answered with its default button, as a person pressing
  // Enter would do.
  return ResultOfButton(DefaultButton(buttons));
}

void TNoDesktopPrompts::MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type,
                                        TMsgDlgButtons buttons, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                        std::function<void(TModalResult)> answer) {
  // TPrompts::MessageDlgAsync is called directly, past TQtPrompts, so no QMessageBox is built.
  LogAndTell(*FLog, EntryTypeOf(type), caption + ": " + text);
  // Answered with the default button, as nobody could see the box.
  TPrompts::MessageDlgAsync(caption, text, type, buttons, std::move(withdrawal), std::move(answer));
}

void TNoDesktopPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
  LogAndTell(*FLog, EntryTypeOf(type), caption + ": " + text);
}

void TNoDesktopPrompts::AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                           std::function<void(TSiteAnswer)> answer) {
  // An empty site is logged with kUnknownWebsite in its place.
  LogAndTell(*FLog, TEventType::etWarning, kNoDesktopSiteQuestion + (site.empty() ? std::string(kUnknownWebsite) : site));
  // The form is still built through TQtPrompts, even though nobody can see it; it waits for its
  // withdrawal.
  TQtPrompts::AskSiteAccessAsync(site, std::move(withdrawal), std::move(answer));
}

TPrintDialogAnswer TNoDesktopPrompts::PrintDialog(const std::vector<std::string>&, const std::string&) {
  LogAndTell(*FLog, TEventType::etWarning, kNoDesktopPrintDialog);
  // Counts as cancelled, so the caller prints nothing.
  return {false, ""};
}

void TNoDesktopPrompts::PrintDialogAsync(const std::vector<std::string>&, const std::string&,
                                         std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                         std::function<void(TPrintDialogAnswer)> answer) {
  LogAndTell(*FLog, TEventType::etWarning, kNoDesktopPrintDialog);
  // An empty answer is used both as the refusal and as the answer itself, so the result is the
  // same whether or not the question was withdrawn.
  PostAnswer(withdrawal, std::move(answer), TPrintDialogAnswer{}, TPrintDialogAnswer{});
}

void InstallProgramPrompts(std::shared_ptr<TEventLog> noDesktopLog) {
  const char* log = std::getenv("VLMR_DIALOG_LOG");
  // An empty VLMR_DIALOG_LOG counts as unset.
  if (log && *log)
    SetPrompts(std::make_shared<TLoggingPrompts>(log, PostToQtMainThread));
  else if (noDesktopLog)
    SetPrompts(std::make_shared<TNoDesktopPrompts>(std::move(noDesktopLog)));
  else
    SetPrompts(std::make_shared<TQtPrompts>());
}
