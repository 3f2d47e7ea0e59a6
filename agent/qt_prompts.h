#pragma once
// The prompts as real Qt dialogs. A prompt asked from another thread is run on the main
// thread, and the asking thread waits for the answer. A box that needs no answer is shown
// without waiting, from any thread.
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

// Installs the prompts for this run: TLoggingPrompts when VLMR_DIALOG_LOG names a file,
// otherwise TQtPrompts.
void InstallProgramPrompts();
