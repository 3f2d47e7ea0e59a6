// The watchdog's logic without processes: the "AutoRestart" reading, the checker loop driven
// by a fake agent and a fake clock, the command line and the test seams of the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "daemon/checker_thread.h"
#include "daemon/daemon.h"
#include "daemon/daemon_application.h"
#include "daemon/daemon_config.h"
#include "base/errors.h"
#include "tests/daemon/fake_agent.h"
#include "tests/support/test_doubles.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(IsAutoRestartTest, ReadsTheSettingAnewFromEachFile) {
  struct TCase {
    const char* Content;  // nullptr: no file
    bool Expected;
  };
  const TCase cases[] = {
      {nullptr, true},
      {"<?xml version=\"1.0\"?><CONFIG Port=\"8443\"/>", true},
      {"<CONFIG AutoRestart=\"False\"/>", false},
      {"<CONFIG AutoRestart=\"false\"/>", false},
      {"<CONFIG AutoRestart=\"FALSE\"/>", false},
      {"<CONFIG AutoRestart=\"True\"/>", true},
      {"<CONFIG AutoRestart=\"no\"/>", true},
      {"<CONFIG AutoRestart=\"0\"/>", true},
      {"<OTHER AutoRestart=\"False\"/>", false},
  };
  TScratchDir dir;
  for (const auto& c : cases) {
    std::filesystem::remove(dir.File("vlmr.config"));
    if (c.Content) WriteWholeFile(dir.File("vlmr.config"), c.Content);
    EXPECT_EQ(IsAutoRestartAt(dir.Path()), c.Expected) << (c.Content ? c.Content : "(no file)");
  }
}

TEST(IsAutoRestartTest, AFileThatCannotBeParsedIsAnError) {
  TScratchDir dir;
  for (const char* content : {"", "<CONFIG AutoRestart=\"False\"", "not xml"}) {
    WriteWholeFile(dir.File("vlmr.config"), content);
    EXPECT_THROW(IsAutoRestartAt(dir.Path()), EConfigError) << content;
  }
}

TEST(IsAutoRestartTest, UsesTheHomeOfTheDaemonAndMakesOneFolderLevelOnly) {
  TScratchDir home;
  TEnvScope scope("HOME", home.Path());
  TEnvScope user("USER", "root");  // the agent's real-user rules must not apply here
  TEnvScope sudo("SUDO_USER", "nobody-here");
  // No ".zentrovar": nothing can be made, and that is no error.
  EXPECT_TRUE(IsAutoRestart());
  EXPECT_FALSE(Exists(home.File(".zentrovar")));

  std::filesystem::create_directory(home.File(".zentrovar"));
  EXPECT_TRUE(IsAutoRestart());
  EXPECT_TRUE(Exists(home.File(".zentrovar/vlmr")));
  WriteWholeFile(home.File(".zentrovar/vlmr/vlmr.config"), "<CONFIG AutoRestart=\"False\"/>");
  EXPECT_FALSE(IsAutoRestart());
}

TEST(GetAgentDirTest, IsTheSystemProgramFolder) {
  EXPECT_EQ(GetAgentDir(), "/usr/bin");
  TCheckerThread thread;
  EXPECT_EQ(thread.AgentProgram(), "/usr/bin/vlmr4");
}

// --- the loop

struct TLoopCase {
  const char* Name;
  std::string Rounds;             // per round: T or F (the setting), E (the file cannot be read)
  std::map<int, int> EndsAfter;   // sleep number (from 1) -> exit code the agent ends with then
  int FailStarts;
  std::vector<std::string> Expected;
};

class CheckerLoopTest : public ::testing::TestWithParam<TLoopCase> {};

TEST_P(CheckerLoopTest, Runs) {
  const TLoopCase& c = GetParam();
  std::vector<std::string> log;
  TFakeAgent agent{&log};
  agent.FailStarts = c.FailStarts;
  std::deque<char> rounds(c.Rounds.begin(), c.Rounds.end());
  int sleeps = 0;
  std::vector<std::string> programs;
  TCheckerThread* self = nullptr;

  TCheckerHooks hooks;
  hooks.IsAutoRestart = [&] {
    char r = rounds.front();
    rounds.pop_front();
    if (r == 'E') throw EConfigError("vlmr.config: Error parsing document");
    return r == 'T';
  };
  hooks.CreateProcess = [&](const std::string& program, const std::vector<std::string>& arguments) {
    programs.push_back(program);
    for (const auto& a : arguments) programs.push_back(a);
    return std::make_unique<TFakeProcess>(agent);
  };
  hooks.WriteLine = [&](const std::string& line) { log.push_back(line); };
  hooks.Sleep = [&](int ms) {
    log.push_back("sleep " + std::to_string(ms));
    ++sleeps;
    if (auto it = c.EndsAfter.find(sleeps); it != c.EndsAfter.end()) {
      agent.Running = false;
      agent.ExitCode = it->second;
    }
    if (rounds.empty()) self->Terminate();
  };
  TCheckerThread thread(TCheckerSettings{"/x", 1000, 10000, 5000}, hooks);
  self = &thread;
  thread.Execute();
  if (thread.Finished()) log.push_back("finished");
  EXPECT_EQ(log, c.Expected);
  EXPECT_EQ(programs, (std::vector<std::string>{"/x/vlmr4", "--quiet"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckerLoopTest,
    ::testing::Values(
        TLoopCase{"RunningAgentIsStartedOnce", "TTT", {}, 0,
                  {"start", "sleep 1000", "sleep 1000", "sleep 1000"}},
        TLoopCase{"EndedAgentIsStartedAgain", "TTTT", {{1, 1}, {2, 0}}, 0,
                  {"start", "sleep 1000", "start", "sleep 1000", "start", "sleep 1000", "sleep 1000"}},
        TLoopCase{"ExitCode200EndsTheLoopForGood", "TTTTT", {{1, 200}}, 0,
                  {"start", "sleep 1000", "finished"}},
        TLoopCase{"FalseLeavesTheAgentAloneAndStartsNone", "TFFT", {{2, 1}}, 0,
                  {"start", "sleep 1000", "sleep 10000", "sleep 10000", "start", "sleep 1000"}},
        TLoopCase{"Code200SeenOnlyOnceTrueAgain", "TFT", {{1, 200}}, 0,
                  {"start", "sleep 1000", "sleep 10000", "finished"}},
        TLoopCase{"FalseFromTheStartStartsNothing", "FF", {}, 0, {"sleep 10000", "sleep 10000"}},
        TLoopCase{"UnreadableSettingsWaitFiveSeconds", "ETE", {}, 0,
                  {"ERROR: vlmr.config: Error parsing document", "sleep 5000", "start", "sleep 1000",
                   "ERROR: vlmr.config: Error parsing document", "sleep 5000"}},
        TLoopCase{"FailedStartsRepeatEveryFiveSeconds", "TTT", {}, 2,
                  {"ERROR: Failed to execute \"/x/vlmr4\": No such file or directory", "sleep 5000",
                   "ERROR: Failed to execute \"/x/vlmr4\": No such file or directory", "sleep 5000",
                   "start", "sleep 1000"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- command line and seams

TEST(DaemonCommandLineTest, Parses) {
  using C = TDaemonCommand;
  struct TCase {
    std::vector<std::string> Args;
    C Command;
    bool Background;
  };
  const TCase cases[] = {
      {{}, C::dcNone, false},
      {{"-b"}, C::dcNone, true},
      {{"-r"}, C::dcRun, false},
      {{"--run", "--background"}, C::dcRun, true},
      {{"-b", "-r"}, C::dcRun, true},
      {{"-i"}, C::dcInstall, false},
      {{"--install"}, C::dcInstall, false},
      {{"-u"}, C::dcUninstall, false},
      {{"--uninstall"}, C::dcUninstall, false},
      {{"-h"}, C::dcHelp, false},
      {{"-r", "--help"}, C::dcHelp, false},
      {{"-r", "-x"}, C::dcInvalid, false},
      {{"run"}, C::dcInvalid, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDaemonCommandLine(c.Args);
    std::string shown;
    for (const auto& a : c.Args) shown += a + " ";
    EXPECT_EQ(parsed.Command, c.Command) << shown;
    if (c.Command != C::dcInvalid) {
      EXPECT_EQ(parsed.Background, c.Background) << shown;
    }
  }
  EXPECT_EQ(ParseDaemonCommandLine({"-r", "-x"}).InvalidOption, "-x");
  EXPECT_EQ(NoCommandMessage("vlmr_daemon"), "No command given, use 'vlmr_daemon -h' for usage.");
}

TEST(DaemonSettingsTest, ProgramDefaultsAndTheirSeams) {
  {
    TEnvScope a("VLMR_DAEMON_AGENT_DIR", "", true), r("VLMR_DAEMON_ROUND_MS", "", true),
        p("VLMR_DAEMON_PAUSED_MS", "", true), e("VLMR_DAEMON_ERROR_MS", "", true);
    TCheckerSettings s = CheckerSettingsFromEnvironment();
    EXPECT_EQ(s.AgentDir, "");
    EXPECT_EQ(s.RoundMs, 1000);
    EXPECT_EQ(s.PausedMs, 10000);
    EXPECT_EQ(s.ErrorMs, 5000);
  }
  TEnvScope a("VLMR_DAEMON_AGENT_DIR", "/opt/x"), r("VLMR_DAEMON_ROUND_MS", "50"),
      p("VLMR_DAEMON_PAUSED_MS", "12x"), e("VLMR_DAEMON_ERROR_MS", "-5");
  TCheckerSettings s = CheckerSettingsFromEnvironment();
  EXPECT_EQ(s.AgentDir, "/opt/x");
  EXPECT_EQ(s.RoundMs, 50);
  EXPECT_EQ(s.PausedMs, 10000);
  EXPECT_EQ(s.ErrorMs, 5000);
}

}  // namespace
