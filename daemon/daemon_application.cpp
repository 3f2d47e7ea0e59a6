#include "daemon/daemon_application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "daemon/daemon.h"
#include "daemon/daemon_mapper.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/event_log.h"

namespace {

bool ParseMilliseconds(const char* name, int& value) {
  const char* text = std::getenv(name);
  if (!text || !*text) return false;
  std::optional<int> v = ParseDecimal<int>(text);
  if (!v || *v < 0 || *v > 24 * 3600 * 1000) return false;
  value = *v;
  return true;
}

// Detaches from the terminal: the parent ends at once with 0, the child goes on in a new
// session with file mask 0 in "/". Its standard handles point at /dev/null rather than being
// closed, so no later file or socket of the daemon or the agent lands on descriptors 0 to 2.
void Detach() {
  pid_t pid = ::fork();
  if (pid < 0) throw EVelmoraError(std::string("Cannot fork: ") + std::strerror(errno));
  if (pid > 0) ::_exit(0);
  ::setsid();
  ::umask(0);
  if (::chdir("/") != 0) throw EVelmoraError(std::string("Cannot change to \"/\": ") + std::strerror(errno));
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) throw EVelmoraError(std::string("Cannot open \"/dev/null\": ") + std::strerror(errno));
  for (int target = 0; target <= 2; ++target)
    if (fd != target) ::dup2(fd, target);
  if (fd > 2) ::close(fd);
}

int RunDaemon(bool background) {
  TCheckerSettings settings = CheckerSettingsFromEnvironment();
  // The agent, and what it starts, get the file mask the daemon was started with, not the
  // detached daemon's 0 (which would leave every file they make writable by everyone).
  mode_t startMask = ::umask(0);
  ::umask(startMask);
  settings.AgentFileMask = static_cast<int>(startMask);
  if (background) Detach();

  // Blocked before any thread exists, so every thread inherits the mask and only sigwait
  // below receives the stop signals. A reader of standard output that goes away must not
  // end the daemon.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&stopSignals, sig);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  TDaemon1 daemon(settings);
  daemon.Start();
  int sig = 0;
  while (::sigwait(&stopSignals, &sig) != 0) {
  }
  daemon.Stop();
  daemon.ShutDown();
  return 0;
}

}  // namespace

TDaemonCommandLine ParseDaemonCommandLine(const std::vector<std::string>& arguments) {
  TDaemonCommandLine result;
  bool help = false, install = false, uninstall = false, run = false;
  for (const auto& a : arguments) {
    if (a == "-h" || a == "--help") help = true;
    else if (a == "-i" || a == "--install") install = true;
    else if (a == "-u" || a == "--uninstall") uninstall = true;
    else if (a == "-r" || a == "--run") run = true;
    else if (a == "-b" || a == "--background") result.Background = true;
    else {
      result.Command = TDaemonCommand::dcInvalid;
      result.InvalidOption = a;
      return result;
    }
  }
  result.Command = help        ? TDaemonCommand::dcHelp
                   : install   ? TDaemonCommand::dcInstall
                   : uninstall ? TDaemonCommand::dcUninstall
                   : run       ? TDaemonCommand::dcRun
                               : TDaemonCommand::dcNone;
  return result;
}

std::string DaemonUsageText(const std::string& programName) {
  std::string text = "Usage: " + programName + " command [options]\n";
  TDaemonMapper1 mapper;
  for (const auto& def : mapper.DaemonDefs())
    text += std::string(def.DisplayName) + " (" + def.Name + "): keeps the agent running.\n";
  text +=
      "Commands:\n"
      "  -i --install      Install the daemon (nothing to do on this system)\n"
      "  -u --uninstall    Uninstall the daemon (nothing to do on this system)\n"
      "  -r --run          Run the daemon\n"
      "Options:\n"
      "  -b --background   With --run: detach and run in the background\n"
      "  -h --help         Show this help\n";
  return text;
}

std::string NoCommandMessage(const std::string& programName) {
  return "No command given, use '" + programName + " -h' for usage.";
}

TCheckerSettings CheckerSettingsFromEnvironment() {
  TCheckerSettings settings;
  if (const char* dir = std::getenv("VLMR_DAEMON_AGENT_DIR"); dir && *dir) settings.AgentDir = dir;
  ParseMilliseconds("VLMR_DAEMON_ROUND_MS", settings.RoundMs);
  ParseMilliseconds("VLMR_DAEMON_PAUSED_MS", settings.PausedMs);
  ParseMilliseconds("VLMR_DAEMON_ERROR_MS", settings.ErrorMs);
  ParseMilliseconds("VLMR_DAEMON_QUICK_RUN_MS", settings.Backoff.QuickRunMs);
  ParseMilliseconds("VLMR_DAEMON_FIRST_PAUSE_MS", settings.Backoff.FirstPauseMs);
  ParseMilliseconds("VLMR_DAEMON_MAX_PAUSE_MS", settings.Backoff.MaxPauseMs);
  return settings;
}

int DaemonMain(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] ? argv[0] : "vlmr_daemon";
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  TDaemonCommandLine commandLine = ParseDaemonCommandLine(arguments);
  switch (commandLine.Command) {
    case TDaemonCommand::dcHelp:
      std::fputs(DaemonUsageText(program).c_str(), stdout);
      return 0;
    case TDaemonCommand::dcInstall:
    case TDaemonCommand::dcUninstall:
      return 0;
    case TDaemonCommand::dcNone:
      std::fprintf(stderr, "%s\n", NoCommandMessage(program).c_str());
      return 1;
    case TDaemonCommand::dcInvalid:
      std::fprintf(stderr, "Invalid option: %s\n%s\n", commandLine.InvalidOption.c_str(),
                   NoCommandMessage(program).c_str());
      return 1;
    case TDaemonCommand::dcRun:
      break;
  }
  try {
    return RunDaemon(commandLine.Background);
  } catch (const std::exception& e) {
    // The program's own failures go to the system log, and to standard error while it has one.
    TEventLog::CreateSystemLog("vlmr_daemon")->Error(e.what());
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
