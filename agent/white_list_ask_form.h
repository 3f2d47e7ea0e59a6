#pragma once
// TWhiteListAskForm: the question "This website is trying to connect to Velmora" with Allow
// (default, Enter) and Block (Escape). A fresh form is made for every question and shown
// without waiting (modeless, many at once); the prompt seam's Qt side (qt_prompts.h) shows it,
// reads its answer when it closes and deletes it. The remembering is done by AskSiteAccess
// (site_permissions.h). Main thread.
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

  // Puts the site on the form (an empty one as "Unknown Website", with remembering turned
  // off), before it is shown.
  void ShowSite(const std::string& site);
  // Once closed: Allowed only for Allow; Block, Escape and the window's close refuse.
  TSiteAnswer Answer() const;

  std::unique_ptr<Ui::TWhiteListAskForm> ui;
};
