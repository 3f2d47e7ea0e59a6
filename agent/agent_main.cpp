#include "agent/agent_main.h"

#include <QApplication>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "agent/display_platform.h"
#include "base/event_log.h"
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
#include "printing/jobs/print_turn.h"
#include "printing/printing_handlers.h"

namespace {

// The GUI application with the arguments it is given; Qt keeps referring to both, so they
// live as long as the application.
struct TGuiApplication {
  std::vector<std::string> Arguments;
  std::vector<char*> Argv;
  int Argc = 0;
  std::unique_ptr<QApplication> App;
  bool WithoutDesktop = false;
};

// The GUI application is made only when the program goes on to show something: "-v" needs
// none. The platforms are named on its command line rather than in the environment, which
// the programs the agent starts inherit; offscreen comes last, so no display means no desktop
// rather than an aborted process.
std::unique_ptr<TGuiApplication> CreateApplication(int argc, char** argv) {
  auto gui = std::make_unique<TGuiApplication>();
  const char* requested = std::getenv("QT_QPA_PLATFORM");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  gui->Arguments.assign(argv, argv + argc);
  gui->Arguments.insert(gui->Arguments.begin() + (argc > 0 ? 1 : 0),
                        {"-platform", PlatformsToTry(requested, wayland && *wayland)});
  for (std::string& a : gui->Arguments) gui->Argv.push_back(a.data());
  gui->Argc = static_cast<int>(gui->Argv.size());
  gui->Argv.push_back(nullptr);

  QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  gui->App = std::make_unique<QApplication>(gui->Argc, gui->Argv.data());
  // Qt has taken the user's locale for everything; numbers in names, settings, messages and the
  // libraries' files are read and written with "." whatever the desk's language.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("vlmr4");
  QApplication::setApplicationDisplayName(kDialogCaption);
  // The agent lives in the tray: closing the About box or a form must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  gui->WithoutDesktop = IsWithoutDesktop(QGuiApplication::platformName().toStdString(), requested);
  return gui;
}

// The prompts for the application made; without a desktop they write to the log.
void InstallPromptsFor(const TGuiApplication& gui, const std::shared_ptr<TEventLog>& logger) {
  InstallProgramPrompts(gui.WithoutDesktop ? logger : nullptr);
}

}  // namespace

int AgentMain(int argc, char** argv) {
  TCommandLine commandLine(argc, argv);
  std::unique_ptr<TGuiApplication> gui;
  std::unique_ptr<TInstanceLock> lock;
  // One event log for the whole run: the boxes of an agent without a desktop go there too.
  std::shared_ptr<TEventLog> logger = TEventLog::CreateSystemLog("vlmr4");
  if (!commandLine.HasOption('c', kOptionReinstall)) {
    if (TInstanceLock::Acquire(GetConfigDir() + kInstanceLockFileName, lock) == TInstanceLock::TResult::lrHeldByOther) {
      if (commandLine.HasOption('q', kOptionQuiet)) {
        // Without a desktop the box is logged, and the end is still 200: the watchdog stops.
        gui = CreateApplication(argc, argv);
        InstallPromptsFor(*gui, logger);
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

  gui = CreateApplication(argc, argv);
  InstallPromptsFor(*gui, logger);
  if (gui->WithoutDesktop) LogAndTell(*logger, TEventType::etWarning, kNoDesktop);
  RegisterMiscHandler();
  RegisterDeviceHandlers();
  RegisterPrintingHandlers();
  // The printer of every printing path; released before Qt goes, whichever way this returns.
  SetGlobalPrinter(std::make_unique<TCUPSPrinter>());
  struct TGlobalPrinterRelease {
    ~TGlobalPrinterRelease() { SetGlobalPrinter(nullptr); }
  } releasePrinter;

  TMainForm form(commandLine);
  form.logger = logger;
  int code = form.FormCreate();
  if (code != kRunEventLoop) return code;
  gui->App->exec();
  // The print thread uses the form's watchers and the global printer: it ends before they go. A
  // document that does not give up within the wait is not waited for.
  if (!PrintTurn().Stop(std::chrono::seconds(3))) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}
