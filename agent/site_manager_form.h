#pragma once
// TSiteManagerForm: the person at the desk edits "allow_list" and "block_list". Each handler
// works on the active tab's list and saves that list file at once. Opened modally from the tray
// menu and freed when it closes. Main thread; a handler's error is shown in a box and the form
// stays open.
#include <QDialog>
#include <memory>
#include <string>

#include "base/config_store.h"

namespace Ui {
class TSiteManagerForm;
}
class QListWidget;

inline constexpr const char* kAllowedSitesLabel = "Authorized Sites with permanent access";
inline constexpr const char* kBlockedSitesLabel = "Banned Sites";
inline constexpr const char* kEmptySiteError = "Please enter the address of a site";

class TSiteManagerForm : public QDialog {
  Q_OBJECT

 public:
  explicit TSiteManagerForm(const std::string& folder = GetConfigDir(), QWidget* parent = nullptr);
  ~TSiteManagerForm() override;

  void UpdateSitesLabel();
  void btnAddClick();
  void deleteBtnClick();
  void clearBtnClick();
  void pageControl1Change();

  std::unique_ptr<Ui::TSiteManagerForm> ui;

 private:
  void FormCreate();
  QListWidget& ActiveList() const;
  std::string ActiveFile() const;
  void Save();
  // Runs a handler; its error is shown, not raised into Qt.
  template <class F>
  void Guarded(F&& handler);

  std::string FAllowFile, FBlockFile;
};
