#include "agent/agent_main.h"

#include <QApplication>

#include "agent/command_line.h"
#include "base/config_store.h"
#include "base/job_folders.h"
#include "base/utilities.h"
#include "devices/device_handlers.h"
#include "agent/instance_lock.h"
#include "agent/main_form.h"
#include "dispatch/misc_handler.h"
#include "dispatch/prompts.h"
#include "agent/qt_prompts.h"
#include "printing/cups_printer.h"
#include "printing/printing_handlers.h"

namespace {

// The GUI application is made only when the program goes on to show something: without a
// display Qt would end the process, and "-v" or a second start need none.
std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv) {
  QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("vlmr4");
  QApplication::setApplicationDisplayName(kDialogCaption);
  // The agent lives in the tray: closing the About box or a form must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  return app;
}

}  // namespace

int AgentMain(int argc, char** argv) {
  TCommandLine commandLine(argc, argv);
  std::unique_ptr<QApplication> app;
  std::unique_ptr<TInstanceLock> lock;
  if (!commandLine.HasOption('c', kOptionReinstall)) {
    if (TInstanceLock::Acquire(GetConfigDir() + kInstanceLockFileName, lock) == TInstanceLock::TResult::lrHeldByOther) {
      if (commandLine.HasOption('q', kOptionQuiet)) {
        app = CreateApplication(argc, argv);
        InstallProgramPrompts();
        Prompts().MessageDlg(kDialogCaption, kAnotherInstance, TMsgDlgType::mtInformation, mbOK);
      }
      return kExitQuit;
    }
  }
  if (commandLine.HasOption('v', kOptionVersion)) return PrintVersion();
  // Job folders that a crash or a kill of an earlier run left go before any job comes in.
  if (!commandLine.HasOption('c', kOptionReinstall)) {
    try {
      StartJobFolderRegistry(GetTempDir());
    } catch (const std::exception&) {
      // Without a registry jobs still print; only the clearing after a crash is lost.
    }
  }
  // A run that ends on its own leaves no registry (its jobs have removed their folders).
  struct TRegistryStop {
    ~TRegistryStop() { StopJobFolderRegistry(); }
  } stopRegistry;

  app = CreateApplication(argc, argv);
  InstallProgramPrompts();
  RegisterMiscHandler();
  RegisterDeviceHandlers();
  RegisterPrintingHandlers();
  // The printer of every printing path; released before Qt goes, whichever way this returns.
  SetGlobalPrinter(std::make_unique<TCUPSPrinter>());
  struct TGlobalPrinterRelease {
    ~TGlobalPrinterRelease() { SetGlobalPrinter(nullptr); }
  } releasePrinter;

  TMainForm form(commandLine);
  int code = form.FormCreate();
  if (code != kRunEventLoop) return code;
  app->exec();
  return 0;
}
