#pragma once
// The program's command line and its run: parse, then install/uninstall (nothing to do on this
// system), help, or run the daemon in the foreground or detached until SIGTERM, SIGINT or
// SIGQUIT. Main thread only.
#include <string>
#include <vector>

#include "daemon/checker_thread.h"

enum class TDaemonCommand { dcNone, dcInstall, dcUninstall, dcRun, dcHelp, dcInvalid };

struct TDaemonCommandLine {
  TDaemonCommand Command = TDaemonCommand::dcNone;
  bool Background = false;
  std::string InvalidOption;  // with dcInvalid
};

// arguments without the program name.
TDaemonCommandLine ParseDaemonCommandLine(const std::vector<std::string>& arguments);
std::string DaemonUsageText(const std::string& programName);
std::string NoCommandMessage(const std::string& programName);

// The test seams of the program, from its environment: VLMR_DAEMON_AGENT_DIR (folder of
// "vlmr4"), VLMR_DAEMON_ROUND_MS, VLMR_DAEMON_PAUSED_MS, VLMR_DAEMON_ERROR_MS, and for the
// pauses after quick ends VLMR_DAEMON_QUICK_RUN_MS, VLMR_DAEMON_FIRST_PAUSE_MS and
// VLMR_DAEMON_MAX_PAUSE_MS. Unset or malformed values keep the program's defaults.
TCheckerSettings CheckerSettingsFromEnvironment();

// The whole program; returns its exit code.
int DaemonMain(int argc, char** argv);
