// The real vlmr4 program: command line, exit codes, the single-instance rule and the wait for
// a busy port. Each test has a scratch home with its settings; the certificate vault is made
// once, in advance, by the agent's own installation in a folder that only root writes, so no
// test installs into the system folder or asks for elevation. Dialogs answer at once and are
// logged (VLMR_DIALOG_LOG).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/agent_process.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

namespace {

constexpr int kPortBase = 25720;

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gVault = new TAgentVault(VLMR4_PATH); }
  static void TearDownTestSuite() {
    delete gVault;
    gVault = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gVault->Ok()) << "the installation of the certificates failed";
    WriteConfig(FHome.Path(), "");
  }

  static std::string VaultFile() { return gVault->VaultFile(); }
  static void WriteConfig(const std::string& home, const std::string& attributes, const std::string& vault = "") {
    gVault->WriteConfig(home, attributes, vault);
  }
  static std::vector<std::string> Environment(const std::string& home, std::vector<std::string> extra = {}) {
    return TAgentVault::Environment(home, std::move(extra));
  }
  static TRun Finish(TAgentProcess& process) {
    TRun run = process.Wait();
    EXPECT_FALSE(run.TimedOut) << "vlmr4 did not end in time";
    return run;
  }
  TRun Run(const std::vector<std::string>& args, bool capture = false) {
    TAgentProcess process(VLMR4_PATH, args, Environment(FHome.Path()), {.CaptureOutput = capture});
    return Finish(process);
  }
  std::unique_ptr<TAgentProcess> Start(const std::vector<std::string>& args = {}) {
    return std::make_unique<TAgentProcess>(VLMR4_PATH, args, Environment(FHome.Path()), TAgentProcess::TOptions{});
  }
  std::string Config() const { return ReadWholeFile(FHome.Path() + "/.zentrovar/vlmr/vlmr.config"); }
  std::string Dialogs() const {
    std::error_code ignored;
    return std::filesystem::exists(FHome.File("dialogs.log")) ? ReadWholeFile(FHome.File("dialogs.log")) : "";
  }

  static TAgentVault* gVault;
  TScratchDir FHome;
};
TAgentVault* ProcessTest::gVault = nullptr;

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
  TAgentProcess install(VLMR4_PATH, {"-c"}, Environment(FHome.Path(), {"INSTALL_PKG_SESSION_ID=process-test"}), {});
  EXPECT_EQ(Finish(install).ExitCode, 0);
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
  TAgentProcess install(VLMR4_PATH, {"-c"}, Environment(FHome.Path(), {"INSTALL_PKG_SESSION_ID=process-test"}), {});
  EXPECT_NE(Finish(install).ExitCode, 0);
  EXPECT_NE(Dialogs().find("Velmora\t"), std::string::npos) << Dialogs();
}

}  // namespace
