#include "agent/main_form.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMetaObject>
#include <QMenu>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/config_store.h"
#include "net/connection.h"
#include "base/errors.h"
#include "base/event_log.h"
#include "agent/font_families.h"
#include "agent/form_placement.h"
#include "base/json.h"
#include "net/browser_certificates.h"
#include "net/certificates.h"
#include "net/https_server.h"
#include "printing/default_printer_watcher.h"
#include "printing/jobs/print_turn.h"
#include "printing/print_jobs_watcher.h"
#include "printing/printer.h"
#include "printing/printers_watcher.h"
#include "dispatch/prompts.h"
#include "devices/scanners_watcher.h"
#include "agent/site_manager_form.h"
#include "agent/site_permissions.h"
#include "dispatch/subscriber_manager.h"
#include "ui_main_form.h"
#include "base/utilities.h"

namespace {

const char* const kTrayPictures[] = {
    ":/forms/images/tray_running.png",    // 0 server running
    ":/forms/images/tray_receiving.png",  // 1 receiving data
    ":/forms/images/tray_waiting.png",    // 2 waiting for the port
};

// The folder of the connections' temporary files, in the settings folder.
constexpr const char* kServerTempFolderName = "tmp";

void ShowError(const std::string& caption, const std::string& text) {
  Prompts().MessageDlg(caption, text, TMsgDlgType::mtError, mbOK);
}

// A menu handler's error goes into a box, never into Qt's event loop.
template <class F>
void Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    try {
      ShowError(kDialogCaption, e.what());
    } catch (...) {
    }
  }
}

// One start-up step: its error goes to the event log and the next step runs all the same.
template <class F>
void LoggedStep(TEventLog& log, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log.Error(e.what());
  }
}

// Every server event and every task a handler hands over runs on the main thread, queued; the
// thread that posts never waits for it.
void PostToMainThread(std::function<void()> step) {
  QMetaObject::invokeMethod(qApp, std::move(step), Qt::QueuedConnection);
}

}  // namespace

int PrintVersion() {
  std::cout << GetAppVersion() << std::endl;
  return 0;
}

TMainForm::TMainForm(TCommandLine commandLine, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TMainForm>()), FCommandLine(std::move(commandLine)) {
  InitFormResources();
  ui->setupUi(this);
  PlaceFixedForm(*this, QSize(500, 300));
  ServerPort = kDefaultPort;

  PopupMenu1 = new QMenu(this);
  PopupMenu1->addAction(ui->VersionMenu);
  PopupMenu1->addAction(ui->srvStatusMenu);
  PopupMenu1->addSeparator();  // MenuItem2
  PopupMenu1->addAction(ui->About);
  PopupMenu1->addAction(ui->sitesMgrMenuItm);
  PopupMenu1->addAction(ui->ReconfigCertsItem);
  PopupMenu1->addSeparator();  // MenuItem1
  PopupMenu1->addAction(ui->AutoRestartItem);
  PopupMenu1->addAction(ui->ExitItem);

  TrayIcon1 = new QSystemTrayIcon(QIcon(kTrayPictures[2]), this);
  TrayIcon1->setToolTip(kTrayHint);
  TrayIcon1->setContextMenu(PopupMenu1);

  // A checkable action keeps its own check state; the handler sets it from the settings.
  connect(ui->About, &QAction::triggered, this, [this] { AboutClick(); });
  connect(ui->sitesMgrMenuItm, &QAction::triggered, this, [this] { sitesMgrMenuItmClick(); });
  connect(ui->ReconfigCertsItem, &QAction::triggered, this, [this] { ReconfigCertsItemClick(); });
  connect(ui->AutoRestartItem, &QAction::triggered, this, [this] { AutoRestartItemClick(); });
  connect(ui->ExitItem, &QAction::triggered, this, [this] { ExitItemClick(); });
}

TMainForm::~TMainForm() {
  // The listener goes first: it ends every connection, whose dispatchers use the watchers.
  ListeningThread.reset();
  // The print thread's work uses the watchers too (a printed job is watched): it ends before
  // they go. The program ends it earlier, and does not wait here for a document that hangs.
  PrintTurn().Stop(std::chrono::seconds(5));
}

int TMainForm::FormCreate() {
  try {
    OpenConfig();
    if (!logger) logger = TEventLog::CreateSystemLog("vlmr4");
    if (FCommandLine.HasOption('v', kOptionVersion)) return PrintVersion();
    if (FCommandLine.HasOption('c', kOptionReinstall)) {
      // A failed installation ends with 1, so that the agent that asked for it can tell.
      try {
        InstallCertificatesNow();
        return 0;
      } catch (const std::exception& e) {
        ShowError(kDialogCaption, e.what());
        return 1;
      }
    }
    if (FCommandLine.HasOption('d', kOptionDebug)) logger->Open();
    InstallCertificatesIfMissing();

    std::vector<std::string> changes = ApplyCommandLineConfig();
    if (!changes.empty()) {
      if (FCommandLine.HasOption(kOptionVerbose)) {
        std::string text = std::string(kConfigurationsUpdated) + "\n\n";
        for (const auto& change : changes) text += change + "\n";
        ShowError(kDialogCaption, text);
      }
      return 0;
    }

    try {
      ServerPort = static_cast<uint16_t>(GetConfigInt(kConfigPort, ServerPort) & 0xFFFF);
    } catch (const std::exception& e) {
      logger->Error(std::string("Error trying to change server port: ") + e.what());
    }
    InitTrayIcon();
    CreateWatchers();
    StartServer();
    StartWatchers();
    // The hook posts through the services, so they are filled first.
    FillServices();
    HookDefaultPrinterWatcher();
    // The first "printers_list" is answered from this reading, without waiting for the printer.
    if (TPrinter* printer = Services->Printer) {
      PrintTurn().Take([printer] {
        try {
          printer->Printers();
        } catch (const std::exception&) {
          // The requests that need the list read it again and report what fails.
        }
      });
    }
  } catch (const std::exception& e) {
    ShowError(kDialogCaption, e.what());
    return 0;
  }
  return kRunEventLoop;
}

std::vector<std::string> TMainForm::ApplyCommandLineConfig() {
  std::vector<std::string> changes;
  for (const std::string& key : CommandLineConfigKeys()) {
    std::optional<std::string> value = FCommandLine.GetOptionValue(key);
    if (!value || value->empty()) continue;
    if (EqualsIgnoreCase(*value, "delete")) {
      DeleteConfigValue(key);
      changes.push_back(key + "<deleted>");
    } else {
      SetConfigString(key, *value);
      changes.push_back(key + "=" + *value);
    }
  }
  return changes;
}

void TMainForm::InitTrayIcon() {
  ui->AutoRestartItem->setChecked(GetConfigBool(kConfigAutoRestart, true));
  ui->VersionMenu->setText(QString::fromStdString("Version: " + GetAppVersion()));
  TrayIcon1->show();
}

void TMainForm::ServerStateChanged(uint8_t state) {
  std::string port = std::to_string(ServerPort);
  switch (state) {
    case 0:
      ui->srvStatusMenu->setText(QString::fromStdString("Waiting for port " + port + " to be ready..."));
      TrayIcon1->setIcon(QIcon(kTrayPictures[2]));
      break;
    case 1:
      ui->srvStatusMenu->setText(QString::fromStdString("WebSocket server running on " + port));
      ui->srvStatusMenu->setCheckable(true);
      ui->srvStatusMenu->setChecked(true);
      TrayIcon1->setIcon(QIcon(kTrayPictures[0]));
      break;
    case 2:
      ui->srvStatusMenu->setText("Downloading data...");
      TrayIcon1->setIcon(QIcon(kTrayPictures[1]));
      break;
    default:
      break;
  }
}

bool TMainForm::AcceptConnection(const std::string& origin, std::shared_ptr<TConnection> connection) {
  TSiteAccess decision = CheckSiteAccess(origin);
  bool accepted = decision == saAllow;
  if (decision == saAsk) {
    // A page that goes away while its question is open takes the question with it. The slot is
    // free until the dispatcher takes it: the connection's end can only come after this step
    // has begun, and while the form is open it arrives through the form's own event loop.
    auto withdrawal = std::make_shared<TQuestionWithdrawal>();
    connection->OnEnded = [withdrawal] { withdrawal->Withdraw(); };
    accepted = AskSiteAccess(origin, GetConfigDir(), withdrawal.get());
  }
  if (accepted) {
    TJSON greeting = TJSON::object();
    greeting[kGreetingVersion] = GetAppVersion();
    greeting[kGreetingConnection] = kGreetingConnected;
    connection->SendText(ToWireText(greeting));
    TSubscriberManager::Create(Services, connection);
  }
  return accepted;
}

void TMainForm::showEvent(QShowEvent* event) {
  FormShow();
  QDialog::showEvent(event);
}

void TMainForm::FormShow() {
  ui->lblAbout->setText(QString::fromStdString("Version: " + GetAppVersion() + " \n\n" + kAboutText));
}

// Clicks on the picture, the text and the form close the About box (the labels pass theirs on).
void TMainForm::mousePressEvent(QMouseEvent* event) {
  event->accept();
  done(QDialog::Rejected);
}

void TMainForm::AboutClick() {
  try {
    if (isVisible()) {  // already open: bring it forward instead of a second modal loop
      raise();
      activateWindow();
      return;
    }
    exec();
  } catch (...) {
    // The About box is a courtesy; a failure to show it changes nothing.
  }
}

void TMainForm::sitesMgrMenuItmClick() {
  Guarded([] {
    TSiteManagerForm form;
    form.exec();
  });
}

void TMainForm::ReconfigCertsItemClick() {
  std::string failure;
  try {
    InstallCertificatesNow();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Guarded([&] {
    if (failure.empty())
      Prompts().MessageDlg(kDialogCaption, kCertificatesInstalled, TMsgDlgType::mtInformation, mbOK);
    else
      ShowError(kErrorCaption, kCertificatesError + failure);
  });
}

void TMainForm::AutoRestartItemClick() {
  Guarded([this] {
    // The action toggles its own mark; the stored setting decides it.
    ui->AutoRestartItem->setChecked(GetConfigBool(kConfigAutoRestart, true));
    bool value = !GetConfigBool(kConfigAutoRestart, true);
    SetConfigBool(kConfigAutoRestart, value);
    ui->AutoRestartItem->setChecked(value);
  });
}

void TMainForm::ExitItemClick() {
  ui->ExitItem->setEnabled(false);
  ui->ExitItem->setText(kClosingConnections);
  try {
    StopServer();
  } catch (...) {
  }
  std::fflush(nullptr);
  // At once, without static teardown: nothing may turn 200 into another code on the way out.
  ::_exit(kExitQuit);
}

void TMainForm::StartServer() {
  // The server's storage gets a localhost certificate made at this start in the CA's place;
  // the second storage keeps the CA for the connections' session certificates.
  std::shared_ptr<TCertStorage> serverStorage = OpenVault();
  CAStorage = OpenVault();
  TServerCredentials credentials = InstallLocalhostCertificate(*serverStorage);
  // Every server event runs on the main thread, queued; the network threads never wait for it.
  ListeningThread = std::make_unique<THTTPSServerListeningThread>(ServerPort, credentials, PostToMainThread, logger);
  // Binary messages arrive in a folder of the agent's own, not in the shared temporary one.
  ListeningThread->TempFolder = GetConfigDir() + kServerTempFolderName;
  ListeningThread->OnAccept = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection) {
    return AcceptConnection(origin, connection);
  };
  ListeningThread->OnState = [this](uint8_t state) { ServerStateChanged(state); };
  ListeningThread->Start();
}

void TMainForm::StopServer() {
  if (ListeningThread) ListeningThread->Terminate();
}

void TMainForm::CreateWatchers() {
  // A print-job watcher that cannot reach CUPS ends the start-up.
  PrintJobsWatcher = std::make_unique<TPrintJobsWatcher>(logger);
  PrintersWatcher = std::make_unique<TPrintersWatcher>();
  DefaultPrinterWatcher = std::make_unique<TDefaultPrinterWatcher>();
}

void TMainForm::StartWatchers() {
  LoggedStep(*logger, [this] { PrintJobsWatcher->Start(); });
  LoggedStep(*logger, [this] { PrintersWatcher->Start(); });
  LoggedStep(*logger, [this] {
    ScannersWatcher.reset();  // stays empty when its creation fails
    ScannersWatcher = MakeScannersWatcher ? MakeScannersWatcher() : std::make_unique<TScannersWatcher>();
  });
  LoggedStep(*logger, [this] { DefaultPrinterWatcher->Start(); });
}

void TMainForm::FillServices() {
  Services->Logger = logger;
  Services->CAStorage = CAStorage;
  Services->PrintJobsWatcher = PrintJobsWatcher.get();
  Services->PrintersWatcher = PrintersWatcher.get();
  Services->ScannersWatcher = ScannersWatcher.get();
  Services->Printer = GlobalPrinter();
  // Read once, at the first request, and kept: Qt's font database is slow to ask.
  Services->FontFamilies = [cache = std::shared_ptr<std::vector<std::string>>()]() mutable {
    if (!cache) {
      std::vector<std::string> names;
      for (const QString& family : QFontDatabase::families()) names.push_back(family.toStdString());
      cache = std::make_shared<std::vector<std::string>>(PlainFontFamilies(names));
    }
    return *cache;
  };
  if (TScannersWatcher* scanners = ScannersWatcher.get())
    Services->ScannerNames = [scanners] { return scanners->GetScannerNames(); };
  Services->MakeSessionCertificate = CreateSessionCertificate;
  Services->PostToMainThread = PostToMainThread;
}

void TMainForm::HookDefaultPrinterWatcher() {
  // Read once: a watcher that starts running later is not hooked.
  if (!DefaultPrinterWatcher || !DefaultPrinterWatcher->Running()) {
    logger->Warning(kDefaultPrinterWatcherNotRunning);
    return;
  }
  // The event comes from the watcher's thread; the printer belongs to the main thread. The
  // poster is taken now, so that thread never reads the services while they are filled.
  DefaultPrinterWatcher->OnDefaultPrinterChanged = [this, post = Services->PostToMainThread](const std::string& printerName) {
    if (post) post([this, printerName] { DefaultPrinterChanged(printerName); });
  };
}

void TMainForm::DefaultPrinterChanged(const std::string& /*printerName*/) {
  TPrinter* printer = Services->Printer;
  if (!printer) return;
  // The printer is the print thread's: the list is read again there, between two documents.
  PrintTurn().Take([printer, log = logger] {
    try {
      printer->Refresh();
    } catch (const std::exception& e) {
      if (log) log->Warning(kPrintersRefreshFailed + std::string(e.what()));
    }
  });
}

void TMainForm::InstallCertificatesNow() {
  std::string failure;
  if (!InstallCertificates(&failure)) throw EVelmoraError(failure.empty() ? "the installation did not complete" : failure);
}

void TMainForm::InstallCertificatesIfMissing() {
  struct stat st {};
  if (::stat(GetVaultFileName().c_str(), &st) == 0) return;
  // A failure shows when the vault is opened; the reason goes to the log.
  std::string failure;
  if (!InstallCertificates(&failure)) logger->Error(failure);
}
