/*
 * Shows the person at the desk the allow and block lists and lets them edit each one. The
 * constructor derives both file paths from the folder, connects every signal through Guarded, and
 * loads both lists. ActiveList and ActiveFile pick the list and the file with the same current-tab
 * test, so each edit rewrites exactly the file of the list it changed. Save writes the whole list
 * each time, not the single change.
 */
#include "agent/site_manager_form.h"

#include <QListWidget>

#include "base/errors.h"
#include "agent/form_placement.h"
#include "dispatch/prompts.h"
#include "agent/site_permissions.h"
#include "ui_site_manager_form.h"
#include "base/utilities.h"

TSiteManagerForm::TSiteManagerForm(const std::string& folder, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TSiteManagerForm>()) {
  InitFormResources();
  ui->setupUi(this);
  PlaceFixedForm(*this, QSize(538, 383));
  // "" stays "", so the names are relative to the working directory. "/cfg" becomes "/cfg/".
  std::string dir = (folder.empty() || folder.back() == '/') ? folder : folder + "/";
  FAllowFile = dir + kAllowListFileName;
  FBlockFile = dir + kBlockListFileName;
  // Each handler goes through Guarded, so an exception becomes an error box instead of passing
  // through Qt's signal dispatch.
  connect(ui->pageControl1, &QTabWidget::currentChanged, this, [this] { Guarded([this] { pageControl1Change(); }); });
  connect(ui->btnAdd, &QPushButton::clicked, this, [this] { Guarded([this] { btnAddClick(); }); });
  connect(ui->deleteBtn, &QPushButton::clicked, this, [this] { Guarded([this] { deleteBtnClick(); }); });
  connect(ui->clearBtn, &QPushButton::clicked, this, [this] { Guarded([this] { clearBtnClick(); }); });
  connect(ui->txtURL, &QLineEdit::returnPressed, this, [this] { Guarded([this] { btnAddClick(); }); });
  // Runs after the connections are made, so the label is set from the allowed tab even when
  // setCurrentWidget does not emit currentChanged.
  Guarded([this] { FormCreate(); });
}

TSiteManagerForm::~TSiteManagerForm() = default;

template <class F>
void TSiteManagerForm::Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    // Shown without waiting: the form stays open for correcting the entry.
    Prompts().MessageDlgAsync(kDialogCaption, e.what(), TMsgDlgType::mtError, mbOK, nullptr, [](TModalResult) {});
  }
}

void TSiteManagerForm::FormCreate() {
  // Missing lists are created empty; the older list names are taken over only by the check.
  for (auto [file, list] : {std::pair{FAllowFile, ui->allowedLst}, std::pair{FBlockFile, ui->blockedLst}}) {
    // Cleared first, so each load shows only what the file holds.
    list->clear();
    for (const auto& entry : LoadListFile(file)) list->addItem(QString::fromStdString(entry));
  }
  ui->pageControl1->setCurrentWidget(ui->allowedTab);
  UpdateSitesLabel();
}

void TSiteManagerForm::pageControl1Change() { UpdateSitesLabel(); }

void TSiteManagerForm::UpdateSitesLabel() {
  ui->Label1->setText(ui->pageControl1->currentWidget() == ui->allowedTab ? kAllowedSitesLabel : kBlockedSitesLabel);
}

QListWidget& TSiteManagerForm::ActiveList() const {
  return ui->pageControl1->currentWidget() == ui->allowedTab ? *ui->allowedLst : *ui->blockedLst;
}

std::string TSiteManagerForm::ActiveFile() const {
  return ui->pageControl1->currentWidget() == ui->allowedTab ? FAllowFile : FBlockFile;
}

void TSiteManagerForm::Save() {
  QListWidget& list = ActiveList();
  std::vector<std::string> entries;
  // Written in the order shown, which is the order in which entries were added.
  for (int i = 0; i < list.count(); ++i) entries.push_back(list.item(i)->text().toStdString());
  WriteSiteList(ActiveFile(), entries);
}

void TSiteManagerForm::btnAddClick() {
  std::string site = SiteTextOf(ui->txtURL->text().toStdString());
  // An empty entry would match every page without an origin of its own.
  if (site.empty()) throw EVelmoraError(kEmptySiteError);
  // Duplicates are not checked; an entry that is already listed is added again.
  ActiveList().addItem(QString::fromStdString(site));
  Save();
  // Cleared only after Save succeeds, so a failed save leaves the text there to correct.
  ui->txtURL->clear();
}

void TSiteManagerForm::deleteBtnClick() {
  QListWidget& list = ActiveList();
  QList<QListWidgetItem*> selected = list.selectedItems();
  if (selected.isEmpty()) return;
  // Only the first selected item is removed. takeItem takes it out of the list, and delete frees
  // it.
  delete list.takeItem(list.row(selected.first()));
  Save();
}

void TSiteManagerForm::clearBtnClick() {
  ActiveList().clear();
  Save();
}
