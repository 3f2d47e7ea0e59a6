// The real vlmr4 program: command line, exit codes, the single-instance rule and the wait for
// a busy port. Each test has a scratch home with its settings; the certificate vault is made
// once, in advance, by the agent's own installation in a folder that only root writes, so no
// test installs into the system folder or asks for elevation. Dialogs answer at once and are
// logged (VLMR_DIALOG_LOG).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/wait_until.h"
#include "tests/support/test_doubles.h"

extern char** environ;

namespace {

constexpr int kPortBase = 25720;

struct TRun {
  int ExitCode = -1;
  std::string Output;
};

class TAgentProcess {
 public:
  TAgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, bool captureOutput) {
    std::vector<std::string> argv = {VLMR4_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      FOut = fds[0];
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      int rc = posix_spawn(&FPid, a[0], &actions, nullptr, a.data(), e.data());
      ::close(fds[1]);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) throw std::runtime_error("spawn");
    } else {
      int rc = posix_spawn(&FPid, a[0], &actions, nullptr, a.data(), e.data());
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) throw std::runtime_error("spawn");
    }
  }
  ~TAgentProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) ::close(FOut);
  }
  bool Running() { return FPid > 0 && ::waitpid(FPid, &FStatus, WNOHANG) == 0; }
  // Waits for the end (killing it after the time-out) and returns its exit code.
  TRun Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    TRun run;
    if (FOut >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(FOut, buf, sizeof buf)) > 0) run.Output.append(buf, static_cast<size_t>(n));
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        ADD_FAILURE() << "vlmr4 did not end in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FPid = -1;
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  int FStatus = 0;
};

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}


class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gVaultDir = new TScratchDir();
    ::chmod(gVaultDir->Path().c_str(), 0755);  // root writes, the agent reads
    TScratchDir home;
    WriteConfig(home.Path(), "");
    TAgentProcess install({"-c"}, Environment(home.Path(), {"INSTALL_PKG_SESSION_ID=process-test"}), false);
    gInstallExitCode = install.Wait().ExitCode;
  }
  static void TearDownTestSuite() {
    delete gVaultDir;
    gVaultDir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(gInstallExitCode, 0) << "the installation of the certificates failed";
    WriteConfig(FHome.Path(), "");
  }

  static std::string VaultFile() { return gVaultDir->File("vault.db"); }
  static void WriteConfig(const std::string& home, const std::string& attributes, const std::string& vault = "") {
    std::filesystem::create_directories(home + "/.zentrovar/vlmr");
    WriteWholeFile(home + "/.zentrovar/vlmr/vlmr.config",
                   "<?xml version=\"1.0\"?>\n<CONFIG VaultFileName=\"" + (vault.empty() ? VaultFile() : vault) + "\" " +
                       attributes + " />\n");
  }
  static std::vector<std::string> Environment(const std::string& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"USER=tester", "HOME=" + home, "SUDO_USER=", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "QT_QPA_PLATFORM=offscreen", "VLMR_DIALOG_LOG=" + home + "/dialogs.log"};
    for (const char* keep : {"TMPDIR", "CUPS_SERVER"})
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  TRun Run(const std::vector<std::string>& args, bool capture = false) {
    return TAgentProcess(args, Environment(FHome.Path()), capture).Wait();
  }
  std::unique_ptr<TAgentProcess> Start(const std::vector<std::string>& args = {}) {
    return std::make_unique<TAgentProcess>(args, Environment(FHome.Path()), false);
  }
  std::string Config() const { return ReadWholeFile(FHome.Path() + "/.zentrovar/vlmr/vlmr.config"); }
  std::string Dialogs() const {
    std::error_code ignored;
    return std::filesystem::exists(FHome.File("dialogs.log")) ? ReadWholeFile(FHome.File("dialogs.log")) : "";
  }

  static TScratchDir* gVaultDir;
  static int gInstallExitCode;
  TScratchDir FHome;
};
TScratchDir* ProcessTest::gVaultDir = nullptr;
int ProcessTest::gInstallExitCode = -1;

TEST_F(ProcessTest, VersionIsPrintedAndTheProgramEnds) {
  for (const char* option : {"-v", "--version"}) {
    TRun run = Run({option}, true);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(std::regex_match(run.Output, std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+\n"))) << run.Output;
  }
  EXPECT_EQ(Dialogs(), "");
}

TEST_F(ProcessTest, PortOptionStoresAndEndsWithoutServer) {
  const int port = kPortBase + 1;
  EXPECT_EQ(Run({"--Port=" + std::to_string(port)}).ExitCode, 0);
  EXPECT_NE(Config().find("Port=\"" + std::to_string(port) + "\""), std::string::npos) << Config();
  EXPECT_FALSE(CanConnect(port));
  EXPECT_EQ(Dialogs(), "");

  EXPECT_EQ(Run({"--Port=" + std::to_string(port + 1), "--verbose"}).ExitCode, 0);
  EXPECT_EQ(Dialogs(), "Velmora\tConfigurations updated: \\n\\nPort=" + std::to_string(port + 1) + "\\n\tOK\n");

  EXPECT_EQ(Run({"--Port=delete"}).ExitCode, 0);
  EXPECT_EQ(Config().find("Port="), std::string::npos) << Config();
}

TEST_F(ProcessTest, SecondInstanceEndsWith200) {
  const int port = kPortBase + 3;
  WriteConfig(FHome.Path(), "Port=\"" + std::to_string(port) + "\"");
  auto agent = Start();
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, std::chrono::seconds(30))) << Dialogs();

  EXPECT_EQ(Run({}).ExitCode, 200);
  EXPECT_EQ(Dialogs(), "");
  EXPECT_EQ(Run({"--quiet"}).ExitCode, 200);
  EXPECT_EQ(Dialogs(), "Velmora\tAnother instance of Velmora is already running.\tOK\n");
  EXPECT_EQ(Run({"--Port=8443"}).ExitCode, 200);
  EXPECT_EQ(Config().find("8443"), std::string::npos);
  // The installation does not test for another instance.
  EXPECT_EQ(TAgentProcess({"-c"}, Environment(FHome.Path(), {"INSTALL_PKG_SESSION_ID=process-test"}), false).Wait().ExitCode, 0);
  EXPECT_TRUE(agent->Running());

  // The lock goes with the process, however it ends.
  agent.reset();
  auto next = Start();
  EXPECT_TRUE(WaitUntil([&] { return CanConnect(port); }, std::chrono::seconds(30)));
}

TEST_F(ProcessTest, BusyPortIsWaitedFor) {
  const int port = kPortBase + 4;
  WriteConfig(FHome.Path(), "Port=\"" + std::to_string(port) + "\"");
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  auto agent = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(agent->Running());
  ::close(holder);
  EXPECT_TRUE(WaitUntil([&] { return CanConnect(port); }, std::chrono::seconds(10)));
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(Dialogs(), "");
}

TEST_F(ProcessTest, FailedInstallationEndsWithNonZero) {
  WriteConfig(FHome.Path(), "", "/dev/null/vault.db");
  TAgentProcess install({"-c"}, Environment(FHome.Path(), {"INSTALL_PKG_SESSION_ID=process-test"}), false);
  EXPECT_NE(install.Wait().ExitCode, 0);
  EXPECT_NE(Dialogs().find("Velmora\t"), std::string::npos) << Dialogs();
}

}  // namespace
