#pragma once
// What the watchdog reads about the agent: where its program lies and whether the user wants
// it kept running. Free routines, callable from any thread of the daemon.
#include <string>

inline constexpr const char* kAgentProgramName = "vlmr4";
inline constexpr const char* kAgentArgument = "--quiet";
// The agent's exit code after "Quit" and when another instance already runs.
inline constexpr int kAgentQuitExitCode = 200;

// The folder of the agent program.
std::string GetAgentDir();

// The setting "AutoRestart" (default true) of "vlmr.config" in the settings folder of the
// user the daemon runs as (HOME, not the agent's real-user rules). The file is read anew on
// every call; the settings folder is created when missing, one level only, failures ignored.
// Raises EConfigError when the file exists but cannot be read or parsed.
bool IsAutoRestart();
// The same for an explicit settings folder (with or without a trailing "/").
bool IsAutoRestartAt(const std::string& folder);
