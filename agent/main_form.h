#pragma once
// TMainForm: the agent's hidden main form. It carries the tray icon and its menu, serves as
// the About box, runs the start-up (FormCreate), owns the server, the CA storage, the watchers
// and the event log, and decides for every new connection whether it may proceed.
// Main thread only: the server's events reach it through queued calls.
#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "dispatch/agent_services.h"

namespace Ui {
class TMainForm;
}
class QMenu;
class QSystemTrayIcon;
class TCertStorage;
class TConnection;
class TEventLog;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TScannersWatcher;
class TSiteManagerForm;
class TDefaultPrinterWatcher;
class THTTPSServerListeningThread;

inline constexpr const char* kGreetingVersion = "version";
inline constexpr const char* kGreetingConnection = "connection";
inline constexpr const char* kGreetingConnected = "CONNECTED";
inline constexpr const char* kTrayHint = "Velmora";
inline constexpr const char* kAboutText =
    "Velmora lets web pages on this computer print, list printers, scan and use serial ports "
    "over a secure connection to this computer only.";
inline constexpr const char* kCertificatesInstalled =
    "The Velmora certificates have been installed. Please restart any open browser window to apply the changes.";
inline constexpr const char* kCertificatesError = "Error while trying to install certificates: ";
inline constexpr const char* kErrorCaption = "Velmora - Error";
inline constexpr const char* kClosingConnections = "Closing active connections...";
inline constexpr const char* kConfigurationsUpdated = "Configurations updated: ";
inline constexpr const char* kDefaultPrinterWatcherNotRunning =
    "Default printer watcher is not running. Can't update default printer changes";
inline constexpr const char* kPrintersRefreshFailed = "Could not refresh printers information. Reason: ";
inline constexpr int kExitQuit = 200;
// FormCreate's result when the event loop is to run.
inline constexpr int kRunEventLoop = -1;

// Writes the version and a line end to standard output; the program's exit code (0).
int PrintVersion();

class TMainForm : public QDialog {
  Q_OBJECT

 public:
  explicit TMainForm(TCommandLine commandLine, QWidget* parent = nullptr);
  ~TMainForm() override;

  // The start-up. Returns the exit code when the program is to end at once (version,
  // certificates, a settings change, an error), or kRunEventLoop.
  int FormCreate();
  std::vector<std::string> ApplyCommandLineConfig();
  void InitTrayIcon();
  void ServerStateChanged(uint8_t state);
  // The accept decision for a new connection: done gets it once, on the main thread, at once
  // for a site on a list, after the ask form's answer for any other (the page is greeted and
  // given its dispatcher first). Raises, before asking, on errors, ending that connection.
  void AcceptConnection(const std::string& origin, std::shared_ptr<TConnection> connection,
                        std::function<void(bool accepted)> done);

  // Menu and form handlers; none lets an exception out.
  void AboutClick();
  void sitesMgrMenuItmClick();
  void ReconfigCertsItemClick();
  void AutoRestartItemClick();
  [[noreturn]] void ExitItemClick();
  // The default printer changed: the printer list is read again, the selection kept. Main
  // thread; a failure is logged as a warning.
  void DefaultPrinterChanged(const std::string& printerName);

  uint16_t ServerPort = 24443;
  std::shared_ptr<TEventLog> logger;
  std::shared_ptr<TCertStorage> CAStorage;
  // Owned here and only asked to stop: it never frees itself.
  std::unique_ptr<THTTPSServerListeningThread> ListeningThread;
  // The watchers, owned by the form; empty until made (the scanners watcher stays empty when
  // its creation failed).
  std::unique_ptr<TPrintJobsWatcher> PrintJobsWatcher;
  std::unique_ptr<TPrintersWatcher> PrintersWatcher;
  std::unique_ptr<TScannersWatcher> ScannersWatcher;
  std::unique_ptr<TDefaultPrinterWatcher> DefaultPrinterWatcher;
  // How the scanners watcher is made; a test makes it fail.
  std::function<std::unique_ptr<TScannersWatcher>()> MakeScannersWatcher;

  // Handed to every connection's dispatcher; filled in during the start-up.
  std::shared_ptr<TAgentServices> Services = std::make_shared<TAgentServices>();

  std::unique_ptr<Ui::TMainForm> ui;
  QMenu* PopupMenu1 = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void FormShow();
  void CreateWatchers();
  void StartServer();
  void StartWatchers();
  void FillServices();
  void HookDefaultPrinterWatcher();
  void StopServer();
  // Raises when the installation (or its elevated run) failed.
  void InstallCertificatesNow();
  void InstallCertificatesIfMissing();

  TCommandLine FCommandLine;
  // The site manager while it is open (it deletes itself when closed).
  QPointer<TSiteManagerForm> FSiteManager;
};
