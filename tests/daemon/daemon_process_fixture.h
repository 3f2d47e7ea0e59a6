#pragma once
// The fixture of the tests that run the real vlmr_daemon program: a scratch home, an agent
// folder with a stub "vlmr4" (a shell script that records each start, its arguments,
// environment, folder and handles, and exits as the test tells it), the program started with
// an environment of the test's own and its output in files.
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
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

namespace daemon_test {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

inline const char* kStub = R"SH(#!/bin/sh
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
[ "$code" = abort ] && kill -s ABRT $$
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
inline bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline std::string StatField(pid_t pid, int field) {  // fields after the command, counted as in proc(5)
  std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string value;
  for (int i = 3; i <= field; ++i) rest >> value;
  return value;
}

inline std::vector<std::string> Lines(const std::string& text) {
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

  // Starts the program in Work with Env and the arguments; output to the files output +
  // "stdout" and output + "stderr" of the scratch folder.
  pid_t Spawn(const std::vector<std::string>& arguments, const std::string& output = "") {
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
    posix_spawn_file_actions_addopen(&actions, 1, Scratch.File(output + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, Scratch.File(output + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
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

  std::vector<TStart> Starts() const { return StartsIn(Records); }
  static std::vector<TStart> StartsIn(const std::string& records) {
    std::vector<TStart> starts;
    std::ifstream in(records + "/starts");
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

}  // namespace daemon_test
