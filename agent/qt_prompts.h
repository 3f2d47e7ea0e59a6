#pragma once
// The prompts as real Qt dialogs. Questions are shown without waiting: each box or form is
// modeless, its answer comes from its finished signal, posted to Qt's queue, and it deletes
// itself afterwards; many questions can be open at once, none waits for another. A box that
// needs no answer is shown without waiting, from any thread.
#include <functional>
#include <memory>

#include "base/event_log.h"
#include "dispatch/prompts.h"

// At most this many answer-less boxes are open at once; further ones are not shown (whoever
// caused them, a page sending bad requests, already has its error).
inline constexpr int kMaxOpenMessageBoxes = 8;

// Runs a step on the Qt main thread later, queued (at once while no application exists).
void PostToQtMainThread(std::function<void()> step);

class TQtPrompts : public TPrompts {
 public:
  TQtPrompts();
  // A QMessageBox with the buttons asked for; a withdrawn box closes as ClosedResult.
  void MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                       std::shared_ptr<TQuestionWithdrawal> withdrawal,
                       std::function<void(TModalResult)> answer) override;
  // A fresh TWhiteListAskForm for each question.
  void AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                          std::function<void(TSiteAnswer)> answer) override;
  // A dialog with the printers in a list box ("printerBox") and OK / Cancel; Escape and the
  // window's close cancel. An empty list leaves only Cancel to choose.
  void PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                        std::shared_ptr<TQuestionWithdrawal> withdrawal,
                        std::function<void(TPrintDialogAnswer)> answer) override;
  void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) override;
  // The same box and dialog run modally; a question asked from another thread is run on the
  // main thread, and the asking thread waits for the answer.
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) override;
};

// The prompts of an agent without a desktop (Qt runs offscreen because no display answered):
// a box nobody could see is written to the event log and to standard error instead, and
// answered with its default button; the print dialog is not shown and counts as cancelled, so
// no job goes to a printer nobody chose. The ask form stays, unseen, as with a desktop nobody
// sits at: the page waits for its answer, and the site is refused when the page goes.
class TNoDesktopPrompts : public TQtPrompts {
 public:
  explicit TNoDesktopPrompts(std::shared_ptr<TEventLog> log) : FLog(std::move(log)) {}
  void MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                       std::shared_ptr<TQuestionWithdrawal> withdrawal,
                       std::function<void(TModalResult)> answer) override;
  void AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                          std::function<void(TSiteAnswer)> answer) override;
  void PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                        std::shared_ptr<TQuestionWithdrawal> withdrawal,
                        std::function<void(TPrintDialogAnswer)> answer) override;
  void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) override;
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) override;

 private:
  std::shared_ptr<TEventLog> FLog;
};

inline constexpr const char* kNoDesktop =
    "No desktop: no display answered, so the agent runs without one. Its boxes are written to this "
    "log instead, and a site on neither list waits for an answer until its page goes, then is refused.";
inline constexpr const char* kNoDesktopSiteQuestion = "No desktop to answer whether this site may connect: ";
inline constexpr const char* kNoDesktopPrintDialog =
    "No desktop to show the print dialog on: the file is not printed";

// An entry of the event log that also goes to standard error, for whoever started the agent.
void LogAndTell(TEventLog& log, TEventType type, const std::string& text);

// Installs the prompts for this run: TLoggingPrompts when VLMR_DIALOG_LOG names a file,
// otherwise TNoDesktopPrompts when a log for an agent without a desktop is given, otherwise
// TQtPrompts.
void InstallProgramPrompts(std::shared_ptr<TEventLog> noDesktopLog = nullptr);
