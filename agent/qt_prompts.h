#pragma once
// The prompts as real Qt dialogs. A prompt asked from another thread is run on the main
// thread, and the asking thread waits for the answer.
#include "dispatch/prompts.h"

class TQtPrompts : public TPrompts {
 public:
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  // A fresh TWhiteListAskForm for each question.
  TSiteAnswer AskSiteAccess(const std::string& site) override;
};

// Installs the prompts for this run: TLoggingPrompts when VLMR_DIALOG_LOG names a file,
// otherwise TQtPrompts.
void InstallProgramPrompts();
