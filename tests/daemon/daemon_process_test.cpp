// The real vlmr_daemon program against a stub agent: a shell script named vlmr4 that records
// each start (arguments, environment, folder, handles) and exits as the test tells it. Short
// intervals are injected through the program's environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/wait_until.h"
#include "daemon/agent_process.h"
#include "tests/support/test_doubles.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const char* kStub = R"SH(#!/bin/sh
t0=$(date +%s%N)
d="$VLMR_STUB_DIR"
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
cat /proc/$$/environ > "$d/env.$n"
pwd -P > "$d/cwd.$n"
for a in "$@"; do echo "$a"; done > "$d/args.$n"
h="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) $(umask)"
echo "$h" > "$d/handles.$n"
echo "$n $$ $PPID $t0 $#" >> "$d/starts"
code=$(cat "$d/exit.$n" 2>/dev/null || cat "$d/exit" 2>/dev/null || echo stay)
[ "$code" = stay ] && exec sleep 600
echo "$n $(date +%s%N) $code" >> "$d/ends"
exit "$code"
)SH";

struct TStart {
  int Number;
  pid_t Pid, ParentPid;
  long long StartNs;
  int ArgCount;
};


// Alive and not a zombie (an orphan may wait a moment for its reaper).
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string StatField(pid_t pid, int field) {  // fields after the command, counted as in proc(5)
  std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string value;
  for (int i = 3; i <= field; ++i) rest >> value;
  return value;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Home = Scratch.File("home");
    AgentDir = Scratch.File("agent");
    Records = Scratch.File("records");
    Work = Scratch.File("work");
    for (const auto& d : {Home, AgentDir, Records, Work}) std::filesystem::create_directory(d);
    WriteWholeFile(AgentDir + "/vlmr4", kStub);
    ::chmod((AgentDir + "/vlmr4").c_str(), 0755);
    Env = {"PATH=/usr/bin:/bin", "HOME=" + Home, "VLMR_STUB_DIR=" + Records,
           "VLMR_DAEMON_AGENT_DIR=" + AgentDir, "VLMR_DAEMON_ROUND_MS=100",
           "VLMR_DAEMON_PAUSED_MS=300", "VLMR_DAEMON_ERROR_MS=300", "VLMR_MARKER=a b\tc=d"};
  }

  void TearDown() override {
    if (Daemon > 0) {
      ::kill(Daemon, SIGKILL);
      ::waitpid(Daemon, nullptr, 0);
    }
    if (Detached > 0) ::kill(Detached, SIGKILL);
    for (const auto& s : Starts()) ::kill(s.Pid, SIGKILL);
  }

  // Starts the program in Work with Env and the arguments; output to files.
  pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {VLMR_DAEMON_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : Env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Scratch.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, Scratch.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, Work.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  void SetVar(const std::string& name, const std::string& value) {
    for (auto& e : Env)
      if (e.rfind(name + "=", 0) == 0) e = name + "=" + value;
  }

  void StartDaemon() { Daemon = Spawn({"-r"}); }

  // Waits for the program to end; its exit status, or -1 on timeout.
  int WaitExit(pid_t& pid, std::chrono::milliseconds timeout) {
    int status = 0;
    bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<TStart> Starts() const {
    std::vector<TStart> starts;
    std::ifstream in(Records + "/starts");
    TStart s{};
    while (in >> s.Number >> s.Pid >> s.ParentPid >> s.StartNs >> s.ArgCount) starts.push_back(s);
    return starts;
  }
  size_t StartCount() const { return Starts().size(); }
  bool WaitStarts(size_t n, std::chrono::milliseconds timeout = 15000ms) {
    return WaitUntil([&] { return StartCount() >= n; }, timeout);
  }
  void SetExit(const std::string& code) { WriteWholeFile(Records + "/exit", code); }
  void WriteSettings(const std::string& text) {
    std::filesystem::create_directories(Home + "/.zentrovar/vlmr");
    // Renamed into place, as the agent writes it, so the daemon never reads half a file.
    WriteWholeFile(Home + "/.zentrovar/vlmr/new", text);
    std::filesystem::rename(Home + "/.zentrovar/vlmr/new", Home + "/.zentrovar/vlmr/vlmr.config");
  }
  std::string Record(const std::string& name, int n) const {
    return ReadWholeFile(Records + "/" + name + "." + std::to_string(n));
  }

  TScratchDir Scratch;
  std::string Home, AgentDir, Records, Work;
  std::vector<std::string> Env;
  pid_t Daemon = -1;
  pid_t Detached = -1;
};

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
