#pragma once
// What hostile pages and other local processes have done to the agent, one attack each,
// against a vlmr4 running on this machine. The stress test checks the agent while each attack
// holds what it made the agent hold and after it has let go; the benchmark times pings from
// another client meanwhile. One thread runs an attack; it may take tens of seconds.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/raw_ws_client.h"
#include "tests/support/test_doubles.h"

struct TAttackTarget {
  int Port = 0;
  std::string AllowedOrigin;  // its site is on the allow list
  std::string BlockedOrigin;  // its site is on the block list
  std::string AgentTempDir;   // the agent's TMPDIR, where names are planted
  std::string ServerTempFolder;  // the agent's folder of binary messages
  std::string DialogLog;         // the agent's VLMR_DIALOG_LOG
};

struct TAttack {
  const char* Name;
  // Runs the attack and calls duringAttack once while it holds what it made the agent hold;
  // returns what the agent did against its expected behaviour (empty: nothing).
  std::function<std::vector<std::string>(const TAttackTarget& target, const std::function<void()>& duringAttack)> Run;
  // Stand-in programs the agent finds first on its PATH (name, shell script), and more of its
  // environment ("NAME=value").
  std::vector<std::pair<std::string, std::string>> StandIns = {};
  std::vector<std::string> Environment = {};
  // The agent's resident size, during and after the attack, stays below this (0: the stress
  // test's own loose bound).
  long MaxResidentKiB = 0;
  // Runs before the agent starts, its home and folders made (e.g. to mount a small file system
  // on one of them); returns what went wrong (empty: nothing).
  std::function<std::string(const TAttackTarget& target)> Prepare = nullptr;
};

const std::vector<TAttack>& AgentAttacks();

// A fresh agent to attack: a scratch home whose lists allow "allowed.test" and block
// "blocked.test", a TMPDIR of its own, started on the port with the descriptor limit and the
// further environment (e.g. a locale). Raises
// std::runtime_error when it does not listen within 90 s.
class TAttackedAgent {
 public:
  // With an attack, its stand-ins and environment are the agent's; extraEnv is added after them.
  TAttackedAgent(const std::string& program, const TAgentVault& vault, int port, rlim_t fileLimit,
                 const TAttack* attack = nullptr, std::vector<std::string> extraEnv = {});
  ~TAttackedAgent();
  TScratchDir Home;
  TAttackTarget Target;
  std::unique_ptr<TAgentProcess> Process;
};

// The runs' private folders ("vlmrrun...") in an agent's temporary folder, and the job folders
// ("pfg...") in them.
std::vector<std::string> RunFoldersIn(const std::string& tempDir);
std::vector<std::string> JobFoldersIn(const std::string& tempDir);

// Connects, upgrades with the origin and reads the greeting; false with the reason in *error.
bool OpenPage(TRawWsClient& client, int port, const std::string& origin, std::string* error = nullptr);
// One "ping" on an open page: milliseconds until its reply, or -1 when none came in time (its
// closing message is read too).
double PingMs(TRawWsClient& client, int timeoutMs = 5000);
