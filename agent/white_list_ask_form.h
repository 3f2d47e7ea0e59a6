#pragma once
// TWhiteListAskForm: the modal question "This website is trying to connect to Velmora" with
// Allow (default, Enter) and Block (Escape). A fresh form is made for every question and freed
// afterwards; the answer and the remembering are done by AskSiteAccess (site_permissions.h)
// through the prompt seam, whose Qt side shows this form. Main thread.
#include <QDialog>
#include <memory>
#include <string>

#include "dispatch/prompts.h"

namespace Ui {
class TWhiteListAskForm;
}

class TWhiteListAskForm : public QDialog {
  Q_OBJECT

 public:
  explicit TWhiteListAskForm(QWidget* parent = nullptr);
  ~TWhiteListAskForm() override;

  // Shows the site (an empty one as "Unknown Website", with remembering turned off) and runs
  // the form modally. Allowed only for Allow; Block, Escape and the window's close refuse.
  TSiteAnswer AskSite(const std::string& site);
  // Prepares the controls for a site without showing the form (AskSite does this first).
  void ShowSite(const std::string& site);
  TSiteAnswer Answer() const;

  std::unique_ptr<Ui::TWhiteListAskForm> ui;
};
