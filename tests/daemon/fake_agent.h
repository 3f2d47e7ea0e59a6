#pragma once
// A scripted stand-in for the agent's process object: the test sets its state directly.
#include <string>
#include <vector>

#include "daemon/agent_process.h"
#include "base/errors.h"

struct TFakeAgent {
  std::vector<std::string>* Log;
  bool Running = false;
  int ExitCode = 0;
  int FailStarts = 0;  // the next starts that fail
};

class TFakeProcess : public TAgentProcess {
 public:
  explicit TFakeProcess(TFakeAgent& agent) : FAgent(agent) {}
  void Start() override {
    if (FAgent.FailStarts > 0) {
      --FAgent.FailStarts;
      throw EVelmoraError("Failed to execute \"/x/vlmr4\": No such file or directory");
    }
    FAgent.Log->push_back("start");
    FAgent.Running = true;
    FAgent.ExitCode = 0;
  }
  bool Running() override { return FAgent.Running; }
  int ExitCode() override { return FAgent.ExitCode; }

 private:
  TFakeAgent& FAgent;
};
