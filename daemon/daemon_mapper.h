#pragma once
// TDaemonMapper1: the one daemon this program runs, as the command line and the help show it.
#include <vector>

struct TDaemonDef {
  const char* Name;
  const char* DisplayName;
  const char* DaemonClassName;
};

class TDaemonMapper1 {
 public:
  TDaemonMapper1() { FDefs.push_back({"vlmr_daemon", "VLMR Daemon", "TDaemon1"}); }
  const std::vector<TDaemonDef>& DaemonDefs() const { return FDefs; }

 private:
  std::vector<TDaemonDef> FDefs;
};
