/*
 * Fills the site question dialog before it is shown and reads it after it closes, resetting the
 * remember box for each site.
 */
#include "agent/white_list_ask_form.h"

#include "agent/form_placement.h"
#include "ui_white_list_ask_form.h"

TWhiteListAskForm::TWhiteListAskForm(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TWhiteListAskForm>()) {
  InitFormResources();
  ui->setupUi(this);
  PlaceFixedForm(*this, QSize(442, 228));
}

TWhiteListAskForm::~TWhiteListAskForm() = default;

void TWhiteListAskForm::ShowSite(const std::string& site) {
  ui->lblSite->setText(site.empty() ? QString(kUnknownWebsite) : QString::fromStdString(site));
  ui->chkRemember->setChecked(false);
  ui->chkRemember->setEnabled(!site.empty());
}

TSiteAnswer TWhiteListAskForm::Answer() const {
  // Remembering counts only while the box is enabled, so an empty site never asks to be stored.
  return {result() == QDialog::Accepted, ui->chkRemember->isEnabled() && ui->chkRemember->isChecked()};
}
