#include "agent/qt_prompts.h"

#include "agent/white_list_ask_form.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QMetaObject>
#include <QThread>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/descriptor.h"

namespace {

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
  return QMessageBox::NoIcon;
}

TModalResult ShowBox(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons) {
  QMessageBox box(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text));
  QMessageBox::StandardButtons shown;
  for (const auto& b : kButtons)
    if (buttons & b.Own) shown |= b.Qt;
  if (!shown) shown = QMessageBox::Ok;
  box.setStandardButtons(shown);
  for (const auto& b : kButtons)
    if (b.Own == DefaultButton(buttons)) box.setDefaultButton(b.Qt);
  int chosen = box.exec();
  for (const auto& b : kButtons)
    if (chosen == b.Qt) return ResultOfButton(b.Own);
  // Closed with Escape or the window button.
  return (buttons & mbCancel) ? TModalResult::mrCancel : TModalResult::mrNone;
}

TPrintDialogAnswer ShowPrintDialog(const std::vector<std::string>& printers, const std::string& selected) {
  QDialog dialog;
  dialog.setObjectName("PrintDialog");
  dialog.setWindowTitle(QString::fromUtf8(kPrintDialogCaption));
  auto* box = new QComboBox(&dialog);
  box->setObjectName("printerBox");
  for (const std::string& name : printers) box->addItem(QString::fromStdString(name));
  int at = box->findText(QString::fromStdString(selected), Qt::MatchFixedString);  // names ignore letter case
  box->setCurrentIndex(at >= 0 ? at : 0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setEnabled(!printers.empty());
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QFormLayout(&dialog);
  layout->addRow(QObject::tr("Printer:"), box);
  layout->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted || box->currentIndex() < 0) return {false, ""};
  return {true, printers[static_cast<size_t>(box->currentIndex())]};
}

// Runs a prompt on the main thread; a prompt asked from another thread waits for it there.
template <class TAnswer, class TShow>
TAnswer OnMainThread(TShow show) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return show();
  TAnswer answer{};
  QMetaObject::invokeMethod(app, [&] { answer = show(); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace

TModalResult TQtPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) {
  return OnMainThread<TModalResult>([&] { return ShowBox(caption, text, type, buttons); });
}

void TQtPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  auto show = [caption, text, type] {
    static int open = 0;  // main thread only
    if (open >= kMaxOpenMessageBoxes) return;
    auto* box = new QMessageBox(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    ++open;
    QObject::connect(box, &QObject::destroyed, [] { --open; });
    box->show();
  };
  // Queued even on the main thread: the caller (a handler in a message's hand-over) returns
  // first, and the box never runs inside it.
  QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
}

TSiteAnswer TQtPrompts::AskSiteAccess(const std::string& site, TQuestionWithdrawal* withdrawal) {
  return OnMainThread<TSiteAnswer>([&] {
    TWhiteListAskForm form;
    if (withdrawal) withdrawal->OnWithdraw([&form] { form.reject(); });
    TSiteAnswer answer = form.AskSite(site);
    if (withdrawal) withdrawal->OnWithdraw(nullptr);
    return answer;
  });
}

TPrintDialogAnswer TQtPrompts::PrintDialog(const std::vector<std::string>& printers, const std::string& selected) {
  return OnMainThread<TPrintDialogAnswer>([&] { return ShowPrintDialog(printers, selected); });
}

void LogAndTell(TEventLog& log, TEventType type, const std::string& text) {
  log.Log(type, text);
  // One write per entry, so entries from several threads never mix; a closed handle is ignored.
  std::string line = std::string("vlmr4: [") + TEventLog::TypeName(type) + "] " + text + "\n";
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

namespace {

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
  return ResultOfButton(DefaultButton(buttons));
}

void TNoDesktopPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
  LogAndTell(*FLog, EntryTypeOf(type), caption + ": " + text);
}

TSiteAnswer TNoDesktopPrompts::AskSiteAccess(const std::string& site, TQuestionWithdrawal* withdrawal) {
  LogAndTell(*FLog, TEventType::etWarning, kNoDesktopSiteQuestion + (site.empty() ? std::string(kUnknownWebsite) : site));
  return TQtPrompts::AskSiteAccess(site, withdrawal);
}

TPrintDialogAnswer TNoDesktopPrompts::PrintDialog(const std::vector<std::string>&, const std::string&) {
  LogAndTell(*FLog, TEventType::etWarning, kNoDesktopPrintDialog);
  return {false, ""};
}

void InstallProgramPrompts(std::shared_ptr<TEventLog> noDesktopLog) {
  const char* log = std::getenv("VLMR_DIALOG_LOG");
  if (log && *log)
    SetPrompts(std::make_shared<TLoggingPrompts>(log));
  else if (noDesktopLog)
    SetPrompts(std::make_shared<TNoDesktopPrompts>(std::move(noDesktopLog)));
  else
    SetPrompts(std::make_shared<TQtPrompts>());
}
