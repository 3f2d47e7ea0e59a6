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
#include "daemon/restart_backoff.h"
#include "base/errors.h"
#include "tests/daemon/fake_agent.h"
#include "tests/support/test_doubles.h"

namespace {

// True whenever stat succeeds, so it reports folders as well as files.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The results below show what is read: a missing file or a missing attribute gives true, and only
// "false" in any letter case gives false. Other values such as "no" or "0" leave restarting on,
// and the element's name is not checked.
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
    // Removed before each case so that a case with no file does not see the previous case's
    // content.
    std::filesystem::remove(dir.File("vlmr.config"));
    if (c.Content) WriteWholeFile(dir.File("vlmr.config"), c.Content);
    EXPECT_EQ(IsAutoRestartAt(dir.Path()), c.Expected) << (c.Content ? c.Content : "(no file)");
  }
}

TEST(IsAutoRestartTest, AFileThatCannotBeParsedIsAnError) {
  TScratchDir dir;
  // An empty file, an unclosed tag and plain text must all raise EConfigError rather than fall
  // back to the default of true.
  for (const char* content : {"", "<CONFIG AutoRestart=\"False\"", "not xml"}) {
    WriteWholeFile(dir.File("vlmr.config"), content);
    EXPECT_THROW(IsAutoRestartAt(dir.Path()), EConfigError) << content;
  }
}

TEST(IsAutoRestartTest, UsesTheHomeOfTheDaemonAndMakesOneFolderLevelOnly) {
  TScratchDir home;
  // USER and SUDO_USER are set to values that would point elsewhere, so a pass shows that the home
  // comes from HOME alone.
  TEnvScope scope("HOME", home.Path());
  TEnvScope user("USER", "root");  // the agent's real-user rules must not apply here
  TEnvScope sudo("SUDO_USER", "nobody-here");
  // No ".zentrovar": nothing can be made, and that is no error.
  EXPECT_TRUE(IsAutoRestart());
  // Without ".zentrovar" the call still answers true and creates nothing.
  EXPECT_FALSE(Exists(home.File(".zentrovar")));

  std::filesystem::create_directory(home.File(".zentrovar"));
  EXPECT_TRUE(IsAutoRestart());
  // Once ".zentrovar" exists, the call creates the "vlmr" folder below it, one level only.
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
  // Also used as the test's name by the last argument of INSTANTIATE_TEST_SUITE_P.
  const char* Name;
  // Each IsAutoRestart call takes one character; the sleep hook ends the thread once all are used.
  std::string Rounds;             // per round: T or F (the setting), E (the file cannot be read)
  std::map<int, int> EndsAfter;   // sleep number (from 1) -> exit code the agent ends with then
  // Copied into the agent double. The last case shows that each failed start is logged with
  // "ERROR: " and followed by the error wait.
  int FailStarts;
  // The whole log: the agent double's "start" lines, every sleep, the ERROR lines and "finished"
  // when the thread reports it.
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
  // Set after construction but before Execute, because the sleep hook calls Terminate through it.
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
    // Ends the agent after sleep number N with the given code, so the round after that sleep sees
    // the end.
    if (auto it = c.EndsAfter.find(sleeps); it != c.EndsAfter.end()) {
      agent.Running = false;
      agent.ExitCode = it->second;
    }
    // Terminates in the sleep that uses up the last round, so the loop is meant to stop before
    // IsAutoRestart is asked on an empty deque.
    if (rounds.empty()) self->Terminate();
  };
  // Agent folder, round wait, wait while the setting is false, and error wait. Sleeps of 1000,
  // 10000 and 5000 in the logs show which wait each path uses.
  TCheckerThread thread(TCheckerSettings{"/x", 1000, 10000, 5000}, hooks);
  self = &thread;
  thread.Execute();
  if (thread.Finished()) log.push_back("finished");
  EXPECT_EQ(log, c.Expected);
  // Expected in every case, even when the log shows several starts or none. The process object is
  // created once per Execute and started again on each restart.
  EXPECT_EQ(programs, (std::vector<std::string>{"/x/vlmr4", "--quiet"}));
}

// Traces: in "Code200SeenOnlyOnceTrueAgain" the code 200 set after sleep 1 is ignored in the F
// round (sleep 10000) and ends the loop in the next T round. "ExitCode200EndsTheLoopForGood" stops
// after one sleep although four T rounds remain.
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

// --- the pause before starting an agent that keeps ending soon after its start

using TTime = TRestartBackoff::TTime;
// A time point this many milliseconds after the clock's epoch, so tests can use plain numbers.
TTime At(long long ms) { return TTime{} + std::chrono::milliseconds(ms); }

TEST(RestartBackoffTest, PauseAfterQuickEnds) {
  // Quick-run limit, quick ends allowed before a pause, first pause and largest pause, as the
  // settings test below names them.
  const TBackoffSettings standard{5000, 5, 2000, 60000};
  struct TCase {
    int QuickEnds;
    TBackoffSettings Settings;
    int Expected;
  };
  // The pause is the first pause doubled once per quick end past the threshold, capped at the
  // largest. With the standard settings, 5 gives 2000, 9 gives 2000·2⁴ = 32000, and 10 would give
  // 64000 but yields 60000. With settings {5000, 1, 100, 250}, 3 ends would give 400, capped to
  // 250.
  const TCase cases[] = {
      {0, standard, 0},       {4, standard, 0},      {5, standard, 2000},   {6, standard, 4000},
      {7, standard, 8000},    {9, standard, 32000},  {10, standard, 60000}, {11, standard, 60000},
      {1000000, standard, 60000},
      {1, {5000, 1, 100, 250}, 100}, {2, {5000, 1, 100, 250}, 200}, {3, {5000, 1, 100, 250}, 250},
      {50, {5000, 0, 2000, 60000}, 0},  // 0 quick ends: never a pause
      {40, {5000, 5, 2000, 2147483647}, 2147483647},  // the doubling stops at the limit
  };
  for (const auto& c : cases)
    EXPECT_EQ(TRestartBackoff::PauseAfter(c.QuickEnds, c.Settings), c.Expected)
        << c.QuickEnds << " quick ends, first pause " << c.Settings.FirstPauseMs;
}

TEST(RestartBackoffTest, QuickEndsInARowGrowThePauseAndOneLongRunEndsIt) {
  struct TRun {
    long long Ms;  // how long the run lasted
    int Pause;     // the pause after its end
    const char* Notice;  // what a change reports; nullptr: no change
  };
  // A run counts as quick only when it lasts under the quick-run limit: 4999 ms counts, 5000 ms
  // does not. The eleventh run keeps the 60000 pause, so nothing changes and Ended reports
  // nothing.
  const TRun runs[] = {
      {900, 0, nullptr}, {1000, 0, nullptr}, {20, 0, nullptr}, {4999, 0, nullptr},
      {1000, 2000, "The agent ended within 5 s of its start 5 times in a row: it is started again after a pause of 2 s"},
      {1000, 4000, "The agent ended within 5 s of its start 6 times in a row: it is started again after a pause of 4 s"},
      {1000, 8000, "The agent ended within 5 s of its start 7 times in a row: it is started again after a pause of 8 s"},
      {1000, 16000, "The agent ended within 5 s of its start 8 times in a row: it is started again after a pause of 16 s"},
      {1000, 32000, "The agent ended within 5 s of its start 9 times in a row: it is started again after a pause of 32 s"},
      {1000, 60000, "The agent ended within 5 s of its start 10 times in a row: it is started again after a pause of 60 s"},
      {1000, 60000, nullptr},
      {5000, 0, "The agent ran longer than 5 s: it is started again without a pause"},  // 5 s is not quick
      {10, 0, nullptr}, {10, 0, nullptr}, {10, 0, nullptr}, {10, 0, nullptr},
      {10, 2000, "The agent ended within 5 s of its start 5 times in a row: it is started again after a pause of 2 s"},
  };
  TRestartBackoff backoff({5000, 5, 2000, 60000});
  long long now = 0;
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    // Each run starts and ends on the same clock; the end time minus the start time decides
    // whether it was quick.
    backoff.Started(At(now));
    now += runs[i].Ms;
    bool changed = backoff.Ended(At(now));
    EXPECT_EQ(backoff.PauseMs(), runs[i].Pause);
    EXPECT_EQ(changed, runs[i].Notice != nullptr);
    if (runs[i].Notice) {
      EXPECT_EQ(backoff.Notice(), runs[i].Notice);
    }
    // The pause counts from the end that was seen.
    EXPECT_TRUE(backoff.MayStart(At(now + runs[i].Pause)));
    if (runs[i].Pause > 0) {
      EXPECT_FALSE(backoff.MayStart(At(now + runs[i].Pause - 1)));
    }
    // The next start comes at the earliest allowed moment, as the checker would make it.
    now += runs[i].Pause;
  }
  // An end seen twice, or without a start, counts once.
  EXPECT_FALSE(backoff.Ended(At(now + 10)));
  EXPECT_EQ(backoff.QuickEnds(), 5);
  // Values under a second are shown in ms; 60000 is shown as whole seconds.
  EXPECT_EQ(DurationText(300), "300 ms");
  EXPECT_EQ(DurationText(60000), "60 s");
}

// An agent on a fake clock: each run lasts as long as the test says, then ends with 1.
class TTimedProcess : public TAgentProcess {
 public:
  // Holds references to the test's clock and start list, so both must outlive the process object.
  // Run n lasts lives[n] ms, and runs past the list last 0 ms.
  TTimedProcess(const long long& now, std::vector<long long> lives, std::vector<long long>& starts)
      : FNow(now), FLives(std::move(lives)), FStarts(starts) {}
  void Start() override {
    FStarts.push_back(FNow);
    FRunning = true;
  }
  bool Running() override {
    // The index of the current run is the number of starts so far minus one.
    size_t run = FStarts.size() - 1;
    if (FRunning && FNow - FStarts.back() >= (run < FLives.size() ? FLives[run] : 0)) FRunning = false;
    return FRunning;
  }
  // Zero while running or before any start; after an end it is always 1.
  int ExitCode() override { return Running() || FStarts.empty() ? 0 : 1; }

 private:
  const long long& FNow;
  std::vector<long long> FLives;
  std::vector<long long>& FStarts;
  bool FRunning = false;
};

// The loop with a fake clock: an agent that ends right after every start is started after
// growing pauses, each change reported once; one that then runs long is started again in the
// round that sees its end.
TEST(CheckerBackoffTest, StartsAnAgentThatKeepsEndingAfterGrowingPausesAndAtOnceAfterALongRun) {
  long long now = 0;
  std::vector<long long> starts;
  std::vector<std::string> notices;
  int rounds = 0;
  TCheckerThread* self = nullptr;

  TCheckerHooks hooks;
  hooks.IsAutoRestart = [] { return true; };
  hooks.CreateProcess = [&](const std::string&, const std::vector<std::string>&) {
    // Nine runs that end at once, one of 30 s, then ends at once again.
    return std::make_unique<TTimedProcess>(now, std::vector<long long>{0, 0, 0, 0, 0, 0, 0, 0, 0, 30000}, starts);
  };
  hooks.Now = [&] { return At(now); };
  hooks.Notice = [&](const std::string& line) { notices.push_back(std::to_string(now) + " " + line); };
  hooks.Sleep = [&](int ms) {
    now += ms;
    // 75 rounds of 1000 ms cover the five quick ends after the long run, so the notice at 74000 is
    // reached.
    if (++rounds == 75) self->Terminate();
  };
  TCheckerThread thread(TCheckerSettings{"/x", 1000, 10000, 5000, -1, {5000, 5, 2000, 8000}}, hooks);
  self = &thread;
  thread.Execute();

  // Five quick ends are started again in the next round each; then 2, 4, 8 and 8 s (the
  // limit) pass first, counted from the round that saw the end; after the run of 30 s the next
  // start comes in the same round.
  EXPECT_EQ(starts, (std::vector<long long>{0, 1000, 2000, 3000, 4000, 7000, 12000, 21000, 30000, 39000, 69000, 70000,
                                            71000, 72000, 73000}));
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "5000 The agent ended within 5 s of its start 5 times in a row: it is started again after a pause of 2 s",
                         "8000 The agent ended within 5 s of its start 6 times in a row: it is started again after a pause of 4 s",
                         "13000 The agent ended within 5 s of its start 7 times in a row: it is started again after a pause of 8 s",
                         "69000 The agent ran longer than 5 s: it is started again without a pause",
                         // After it the count starts anew.
                         "74000 The agent ended within 5 s of its start 5 times in a row: it is started again after a pause of 2 s",
                     }));
}

// --- command line and seams

TEST(DaemonCommandLineTest, Parses) {
  using C = TDaemonCommand;
  struct TCase {
    std::vector<std::string> Args;
    C Command;
    bool Background;
  };
  // "-b" alone sets background without a command, help wins over run, and an unknown option or a
  // bare word makes the line invalid. Background is checked only for lines that parse.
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
  // The rejected argument is kept for the error message.
  EXPECT_EQ(ParseDaemonCommandLine({"-r", "-x"}).InvalidOption, "-x");
  EXPECT_EQ(NoCommandMessage("vlmr_daemon"), "No command given, use 'vlmr_daemon -h' for usage.");
}

TEST(DaemonSettingsTest, ProgramDefaultsAndTheirSeams) {
  {
    TEnvScope a("VLMR_DAEMON_AGENT_DIR", "", true), r("VLMR_DAEMON_ROUND_MS", "", true),
        p("VLMR_DAEMON_PAUSED_MS", "", true), e("VLMR_DAEMON_ERROR_MS", "", true),
        q("VLMR_DAEMON_QUICK_RUN_MS", "", true), f("VLMR_DAEMON_FIRST_PAUSE_MS", "", true),
        m("VLMR_DAEMON_MAX_PAUSE_MS", "", true);
    // With every variable empty, each setting takes its default and the agent folder stays empty.
    TCheckerSettings s = CheckerSettingsFromEnvironment();
    EXPECT_EQ(s.AgentDir, "");
    EXPECT_EQ(s.RoundMs, 1000);
    EXPECT_EQ(s.PausedMs, 10000);
    EXPECT_EQ(s.ErrorMs, 5000);
    EXPECT_EQ(s.Backoff.QuickRunMs, 5000);
    EXPECT_EQ(s.Backoff.QuickEndsBeforePause, 5);
    EXPECT_EQ(s.Backoff.FirstPauseMs, 2000);
    EXPECT_EQ(s.Backoff.MaxPauseMs, 60000);
  }
  // "12x" and "-5" are not taken, so the paused and error waits keep 10000 and 5000. The empty
  // largest pause keeps 60000, while well-formed numbers replace their defaults.
  TEnvScope a("VLMR_DAEMON_AGENT_DIR", "/opt/x"), r("VLMR_DAEMON_ROUND_MS", "50"),
      p("VLMR_DAEMON_PAUSED_MS", "12x"), e("VLMR_DAEMON_ERROR_MS", "-5"), q("VLMR_DAEMON_QUICK_RUN_MS", "300"),
      f("VLMR_DAEMON_FIRST_PAUSE_MS", "400"), m("VLMR_DAEMON_MAX_PAUSE_MS", "");
  TCheckerSettings s = CheckerSettingsFromEnvironment();
  EXPECT_EQ(s.AgentDir, "/opt/x");
  EXPECT_EQ(s.RoundMs, 50);
  EXPECT_EQ(s.PausedMs, 10000);
  EXPECT_EQ(s.ErrorMs, 5000);
  EXPECT_EQ(s.Backoff.QuickRunMs, 300);
  EXPECT_EQ(s.Backoff.FirstPauseMs, 400);
  EXPECT_EQ(s.Backoff.MaxPauseMs, 60000);
}

}  // namespace
