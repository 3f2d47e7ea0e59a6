#include "agent/qt_prompts.h"

#include "agent/white_list_ask_form.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <cstdlib>
#include <utility>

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

}  // namespace

TModalResult TQtPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return ShowBox(caption, text, type, buttons);
  TModalResult result = TModalResult::mrNone;
  QMetaObject::invokeMethod(
      app, [&] { result = ShowBox(caption, text, type, buttons); }, Qt::BlockingQueuedConnection);
  return result;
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
  QCoreApplication* app = QCoreApplication::instance();
  TSiteAnswer answer;
  auto ask = [&] {
    TWhiteListAskForm form;
    if (withdrawal) withdrawal->OnWithdraw([&form] { form.reject(); });
    answer = form.AskSite(site);
    if (withdrawal) withdrawal->OnWithdraw(nullptr);
  };
  if (!app || QThread::currentThread() == app->thread())
    ask();
  else
    QMetaObject::invokeMethod(app, ask, Qt::BlockingQueuedConnection);
  return answer;
}

void InstallProgramPrompts() {
  const char* log = std::getenv("VLMR_DIALOG_LOG");
  if (log && *log)
    SetPrompts(std::make_shared<TLoggingPrompts>(log));
  else
    SetPrompts(std::make_shared<TQtPrompts>());
}
