#pragma once
// The prompts as real Qt dialogs. A prompt asked from another thread is run on the main
// thread, and the asking thread waits for the answer. A box that needs no answer is shown
// without waiting, from any thread.
#include <memory>

#include "base/event_log.h"
#include "dispatch/prompts.h"

// At most this many answer-less boxes are open at once; further ones are not shown (whoever
// caused them, a page sending bad requests, already has its error).
inline constexpr int kMaxOpenMessageBoxes = 8;

class TQtPrompts : public TPrompts {
 public:
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) override;
  // A fresh TWhiteListAskForm for each question.
  TSiteAnswer AskSiteAccess(const std::string& site, TQuestionWithdrawal* withdrawal) override;
  // A modal dialog with the printers in a list box ("printerBox") and OK / Cancel; Escape and
  // the window's close cancel. An empty list leaves only Cancel to choose.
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
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) override;
  TSiteAnswer AskSiteAccess(const std::string& site, TQuestionWithdrawal* withdrawal) override;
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
