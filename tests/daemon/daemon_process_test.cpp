// The real vlmr_daemon program against a stub agent (tests/daemon/daemon_process_fixture.h).
// Short intervals are injected through the program's environment.
#include <signal.h>
#include <sys/wait.h>

#include "daemon/agent_process.h"
#include "tests/daemon/daemon_process_fixture.h"

namespace {

using namespace daemon_test;

TEST_F(DaemonProcessTest, StartsTheAgentOnceWithItsOwnEnvironmentFolderAndArguments) {
  StartDaemon();
  ASSERT_TRUE(WaitStarts(1));
  std::this_thread::sleep_for(500ms);  // several rounds with the agent running
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].ParentPid, Daemon);
  EXPECT_EQ(Record("args", 1), "--quiet\n");
  EXPECT_EQ(starts[0].ArgCount, 1);
  std::string expectedEnv;
  for (const auto& e : Env) expectedEnv += e + '\0';
  EXPECT_EQ(Record("env", 1), expectedEnv);
  EXPECT_EQ(Record("cwd", 1), std::filesystem::canonical(Work).string() + "\n");
  // The settings folder is made one level only: with no ".zentrovar" nothing appears.
  EXPECT_FALSE(std::filesystem::exists(Home + "/.zentrovar"));
  // The agent does not inherit the blocked stop signals.
  std::string status = ReadWholeFile("/proc/" + std::to_string(starts[0].Pid) + "/status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // Nor the daemon's ignored SIGPIPE.
  size_t ignored = status.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  unsigned long long ignoredMask = std::stoull(status.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(ignoredMask & (1ull << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(ReadWholeFile(Scratch.File("stdout")), "");
}

TEST_F(DaemonProcessTest, RestartsAfterEveryEndUntilExitCode200) {
  SetExit("1");
  WriteWholeFile(Records + "/exit.3", "0");
  WriteWholeFile(Records + "/exit.4", "200");
  StartDaemon();
  ASSERT_TRUE(WaitStarts(4));
  std::this_thread::sleep_for(600ms);  // six rounds: no fifth start
  EXPECT_EQ(StartCount(), 4u);
  // Finished, but the daemon goes on running until it is stopped.
  EXPECT_TRUE(ProcessAlive(Daemon));
  ::kill(Daemon, SIGTERM);
  EXPECT_EQ(WaitExit(Daemon, 10000ms), 0);
}

TEST_F(DaemonProcessTest, AnAgentKilledBySignalIsRestarted) {
  StartDaemon();
  ASSERT_TRUE(WaitStarts(1));
  ::kill(Starts()[0].Pid, SIGKILL);
  ASSERT_TRUE(WaitStarts(2));
  EXPECT_NE(Starts()[1].Pid, Starts()[0].Pid);
}

TEST_F(DaemonProcessTest, AutoRestartFalseLeavesTheAgentAloneUntilTrueAgain) {
  WriteSettings("<CONFIG AutoRestart=\"True\"/>");
  StartDaemon();
  ASSERT_TRUE(WaitStarts(1));
  pid_t first = Starts()[0].Pid;
  WriteSettings("<?xml version=\"1.0\"?>\n<CONFIG Port=\"8443\" AutoRestart=\"False\"/>\n");
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(ProcessAlive(first));
  ::kill(first, SIGKILL);
  std::this_thread::sleep_for(1000ms);  // three paused rounds
  EXPECT_EQ(StartCount(), 1u);
  WriteSettings("<CONFIG AutoRestart=\"true\"/>");
  ASSERT_TRUE(WaitStarts(2, 10000ms));
}

TEST_F(DaemonProcessTest, StopSignalsEndTheDaemonAndLeaveTheAgentRunning) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(Records + "/starts");
    std::filesystem::remove(Records + "/count");
    SetVar("VLMR_DAEMON_ROUND_MS", "3000");  // a long round: the stop does not wait for it
    StartDaemon();
    ASSERT_TRUE(WaitStarts(1));
    pid_t agent = Starts()[0].Pid;
    std::this_thread::sleep_for(100ms);
    auto t0 = TClock::now();
    ::kill(Daemon, sig);
    EXPECT_EQ(WaitExit(Daemon, 10000ms), 0);
    EXPECT_LT(TClock::now() - t0, 1500ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ProcessAlive(agent));
    // The agent obeys the same signals itself.
    ::kill(agent, sig);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(agent); }, 10000ms));
  }
}

TEST_F(DaemonProcessTest, AMissingProgramIsReportedEveryErrorWait) {
  std::filesystem::remove(AgentDir + "/vlmr4");
  SetVar("VLMR_DAEMON_ROUND_MS", "20");  // an error waits the error interval, not the round
  SetVar("VLMR_DAEMON_ERROR_MS", "400");
  StartDaemon();
  std::this_thread::sleep_for(1500ms);  // errors at 0, 0.4, 0.8 and 1.2 s
  ::kill(Daemon, SIGTERM);
  EXPECT_EQ(WaitExit(Daemon, 10000ms), 0);
  auto lines = Lines(ReadWholeFile(Scratch.File("stdout")));
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 5u);
  for (const auto& line : lines)
    EXPECT_EQ(line, "ERROR: Failed to execute \"" + AgentDir + "/vlmr4\": No such file or directory");
}

TEST_F(DaemonProcessTest, AnUnreadableSettingsFileIsAnErrorOfTheRound) {
  WriteSettings("<CONFIG AutoRestart=\"False\"");
  StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadWholeFile(Scratch.File("stdout"))).size() >= 2; }, 10000ms));
  EXPECT_EQ(StartCount(), 0u);
  auto lines = Lines(ReadWholeFile(Scratch.File("stdout")));
  EXPECT_EQ(lines[0].rfind("ERROR: " + Home + "/.zentrovar/vlmr/vlmr.config: ", 0), 0u) << lines[0];
  WriteSettings("<CONFIG/>");
  ASSERT_TRUE(WaitStarts(1, 10000ms));
}

TEST_F(DaemonProcessTest, BackgroundDetachesWithNullHandlesInTheRootFolder) {
  // The detached daemon's own file mask is 0; the agent gets the one the daemon started with.
  mode_t ownMask = ::umask(027);
  pid_t launcher = Spawn({"-r", "-b"});
  ::umask(ownMask);
  pid_t launcherPid = launcher;
  EXPECT_EQ(WaitExit(launcher, 10000ms), 0);
  ASSERT_TRUE(WaitStarts(1));
  TStart start = Starts()[0];
  Detached = start.ParentPid;
  EXPECT_NE(Detached, launcherPid);
  EXPECT_EQ(StatField(Detached, 6), std::to_string(Detached));  // leads its own session
  EXPECT_EQ(Record("cwd", 1), "/\n");
  EXPECT_EQ(Record("handles", 1), "/dev/null /dev/null /dev/null 0027\n");
  std::string daemonStatus = ReadWholeFile("/proc/" + std::to_string(Detached) + "/status");
  EXPECT_NE(daemonStatus.find("Umask:\t0000\n"), std::string::npos) << daemonStatus;
  ::kill(Detached, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(Detached); }, 10000ms));
  Detached = -1;
  EXPECT_TRUE(ProcessAlive(start.Pid));
}

TEST_F(DaemonProcessTest, CommandLine) {
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Stdout, Stderr;  // expected to contain
  };
  const std::string program = VLMR_DAEMON_PATH;
  const std::string noCommand = "No command given, use '" + program + " -h' for usage.\n";
  const TCase cases[] = {
      {{}, 1, "", noCommand},
      {{"-b"}, 1, "", noCommand},
      {{"-x"}, 1, "", "Invalid option: -x\n" + noCommand},
      {{"-h"}, 0, "Usage: " + program + " command [options]\n", ""},
      {{"--help"}, 0, "  -r --run ", ""},
      {{"-i"}, 0, "", ""},
      {{"--install"}, 0, "", ""},
      {{"-u"}, 0, "", ""},
      {{"--uninstall"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.Args) shown += a + " ";
    SCOPED_TRACE(shown);
    pid_t pid = Spawn(c.Args);
    EXPECT_EQ(WaitExit(pid, 10000ms), c.ExitCode);
    std::string out = ReadWholeFile(Scratch.File("stdout")), err = ReadWholeFile(Scratch.File("stderr"));
    if (c.Stdout.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.Stdout), std::string::npos) << out;
    }
    EXPECT_EQ(err, c.Stderr);
  }
  EXPECT_EQ(StartCount(), 0u);
}

// A stand-in agent that aborts at once, as one without a display used to: after five quick
// ends each start waits twice as long as the one before, up to the limit, each change reported
// once; a run that lasts ends the pauses, and its end is followed by a start in the next round.
TEST_F(DaemonProcessTest, AnAgentThatAbortsAtOnceIsStartedAfterGrowingPauses) {
  SetExit("abort");
  SetVar("VLMR_DAEMON_ROUND_MS", "50");
  Env.insert(Env.end(), {"VLMR_DAEMON_QUICK_RUN_MS=1000", "VLMR_DAEMON_FIRST_PAUSE_MS=200",
                         "VLMR_DAEMON_MAX_PAUSE_MS=1600"});
  StartDaemon();
  ASSERT_TRUE(WaitStarts(9, 30000ms));
  auto starts = Starts();
  std::vector<long long> gaps;  // ms from each start to the next
  for (size_t i = 1; i < 9; ++i) gaps.push_back((starts[i].StartNs - starts[i - 1].StartNs) / 1000000);
  std::string shown;
  for (long long g : gaps) shown += std::to_string(g) + " ";
  SCOPED_TRACE("gaps in ms: " + shown);
  // Five quick ends bring no pause yet (the notices below say when the first one came).
  for (size_t i = 0; i < 4; ++i) EXPECT_LT(gaps[i], 1000);
  const long long pauses[] = {200, 400, 800, 1600};
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(gaps[4 + i], pauses[i]);

  // A run that lasts longer than a quick one (the tenth start, after the limit of 1.6 s). Its
  // end is followed by a start in the next round; had the count gone on, 1.6 s would pass first.
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(starts[8].Pid); }, 10000ms));  // it has read its orders
  SetExit("stay");
  ASSERT_TRUE(WaitStarts(10, 10000ms));
  std::this_thread::sleep_for(1300ms);
  auto t0 = TClock::now();
  ::kill(Starts()[9].Pid, SIGKILL);
  ASSERT_TRUE(WaitStarts(11, 10000ms));
  EXPECT_LT(TClock::now() - t0, 1400ms);

  const std::string quick = "The agent ended within 1 s of its start ";
  EXPECT_EQ(Lines(ReadWholeFile(Scratch.File("stdout"))),
            (std::vector<std::string>{quick + "5 times in a row: it is started again after a pause of 200 ms",
                                      quick + "6 times in a row: it is started again after a pause of 400 ms",
                                      quick + "7 times in a row: it is started again after a pause of 800 ms",
                                      quick + "8 times in a row: it is started again after a pause of 1600 ms",
                                      "The agent ran longer than 1 s: it is started again without a pause"}));
}

TEST(SpawnedProcessTest, ReadsExitCodesAndTakesASignalEndAsZero) {
  TSpawnedProcess quick("/bin/sh", {"-c", "exit 7"});
  EXPECT_EQ(quick.ExitCode(), 0);
  EXPECT_FALSE(quick.Running());
  quick.Start();
  ASSERT_TRUE(WaitUntil([&] { return !quick.Running(); }, 10000ms));
  EXPECT_EQ(quick.ExitCode(), 7);

  TSpawnedProcess slow("/bin/sleep", {"30"});
  slow.Start();
  EXPECT_TRUE(slow.Running());
  EXPECT_EQ(slow.ExitCode(), 0);
  ::kill(slow.Pid(), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !slow.Running(); }, 10000ms));
  EXPECT_EQ(slow.ExitCode(), 0);

  TSpawnedProcess notThere("/nonexistent/vlmr4", {});
  EXPECT_THROW(notThere.Start(), std::exception);
  EXPECT_FALSE(notThere.Running());
}

}  // namespace
