#include "daemon/daemon_config.h"

#include <sys/stat.h>

#include "base/config_store.h"
#include "base/utilities.h"

std::string GetAgentDir() { return "/usr/bin"; }

bool IsAutoRestartAt(const std::string& folder) {
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // One level only: a missing parent is not made, and a failure just means no file.
  ::mkdir(dir.c_str(), 0700);
  TConfigStore store(dir + kConfigFileName);
  return store.GetBool(kConfigAutoRestart, true);
}

bool IsAutoRestart() { return IsAutoRestartAt(ExpandPath("~/.zentrovar/vlmr/")); }
