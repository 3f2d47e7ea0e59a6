// Hostile pages and local processes against the real vlmr4: each attack of the table runs
// against a fresh agent (scratch home, vault made in advance, dialogs answered and logged,
// a desktop's limit of 1024 descriptors). While the attack holds what it made the agent hold,
// and again after it has let go, a page that connected before must get its ping answered
// within a second, a new page must get in, and the agent's descriptors, threads and resident
// size must stay within loose bounds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/printing/payload_test_support.h"
#include "tests/support/agent_attacks.h"
#include "tests/support/agent_process.h"
#include "tests/support/raw_ws_client.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;

// The program under test: this build's, or another named by VLMR4_PROGRAM (to try the attacks
// on an older build).
std::string AgentProgram() {
  const char* other = std::getenv("VLMR4_PROGRAM");
  return other && *other ? other : VLMR4_PATH;
}

// Test names and failure lines show the attack's name.
void PrintTo(const TAttack& attack, std::ostream* out) { *out << attack.Name; }

namespace {

// One port per attack: the agent waits while a port still shows sockets of the one before.
constexpr int kFirstAgentPort = 26150;
constexpr rlim_t kDesktopFileLimit = 1024;
// Loose bounds: far above an idle agent, far below what the faults made of it.
constexpr int kMaxThreads = 64;
constexpr long kMaxResidentKiBDuring = 1024 * 1024;
constexpr long kMaxResidentKiBAfter = 512 * 1024;
constexpr int kDescriptorsAboveIdle = 32;

class StressTest : public ::testing::TestWithParam<TAttack> {
 protected:
  static void SetUpTestSuite() { gVault = new TAgentVault(AgentProgram()); }
  static void TearDownTestSuite() {
    delete gVault;
    gVault = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(gVault->Ok()) << "the installation of the certificates failed";
    const auto& attacks = AgentAttacks();
    // VLMR_STRESS_FIRST_PORT moves the ports, so that two builds can run the table at once.
    const char* first = std::getenv("VLMR_STRESS_FIRST_PORT");
    const int firstPort = first && *first ? std::atoi(first) : kFirstAgentPort;
    int port = firstPort;
    for (size_t i = 0; i < attacks.size(); ++i)
      if (std::string(attacks[i].Name) == GetParam().Name) port = firstPort + static_cast<int>(i);
    try {
      FAgent = std::make_unique<TAttackedAgent>(AgentProgram(), *gVault, port, kDesktopFileLimit, &GetParam());
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    std::string error;
    ASSERT_TRUE(OpenPage(FWatcher, Target().Port, Target().AllowedOrigin, &error)) << error;
    ASSERT_GE(PingMs(FWatcher), 0);
    FIdle = ReadProcessFigures(Pid());
  }
  const TAttackTarget& Target() const { return FAgent->Target; }
  pid_t Pid() const { return FAgent->Process->Pid(); }

  // The agent serves the page that was there before and a new one, within its bounds.
  void CheckServing(const char* when, long maxResidentKiB) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(FAgent->Process->Running()) << "the agent ended";
    double ms = PingMs(FWatcher, 5000);
    EXPECT_GE(ms, 0) << "no answer to the ping";
    EXPECT_LT(ms, 1000) << "the ping took " << ms << " ms";
    TRawWsClient fresh;
    std::string error;
    bool opened = OpenPage(fresh, Target().Port, Target().AllowedOrigin, &error);
    EXPECT_TRUE(opened) << "a new page could not connect: " << error;
    if (opened) {
      EXPECT_GE(PingMs(fresh), 0) << "the new page got no answer";
    }
    TProcessFigures figures = ReadProcessFigures(Pid());
    EXPECT_LT(figures.Descriptors, static_cast<int>(kDesktopFileLimit));
    EXPECT_LE(figures.Threads, kMaxThreads);
    EXPECT_LE(figures.ResidentKiB, maxResidentKiB) << "resident " << figures.ResidentKiB / 1024 << " MiB";
  }

  static TAgentVault* gVault;
  std::unique_ptr<TAttackedAgent> FAgent;
  TRawWsClient FWatcher;
  TProcessFigures FIdle;
};
TAgentVault* StressTest::gVault = nullptr;

TEST_P(StressTest, AgentStaysUsableAndBounded) {
  const TAttack& attack = GetParam();
  std::vector<std::string> problems = attack.Run(Target(), [&] { CheckServing("during the attack", kMaxResidentKiBDuring); });
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  CheckServing("after the attack", kMaxResidentKiBAfter);
  // What the attack made the agent hold is let go.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadProcessFigures(Pid()).Descriptors <= FIdle.Descriptors + kDescriptorsAboveIdle;
  }, 20s)) << "descriptors: " << ReadProcessFigures(Pid()).Descriptors << ", idle " << FIdle.Descriptors;
  std::error_code ignored;
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(Target().ServerTempFolder, ignored); }, 10s));
}

// A job folder on disk when the agent is killed: the next start removes it before it serves.
TEST(KilledAgent, ItsJobFoldersGoAtTheNextStart) {
  TAgentVault vault(AgentProgram());
  ASSERT_TRUE(vault.Ok());
  const char* first = std::getenv("VLMR_STRESS_FIRST_PORT");
  const int port = (first && *first ? std::atoi(first) : kFirstAgentPort) + static_cast<int>(AgentAttacks().size());
  TAttackedAgent agent(AgentProgram(), vault, port, kDesktopFileLimit);
  const std::string temp = agent.Target.AgentTempDir;
  auto jobFolders = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp))
      count += entry.path().filename().string().rfind("pfg", 0) == 0;
    return count;
  };
  TRawWsClient page;
  std::string error;
  ASSERT_TRUE(OpenPage(page, port, agent.Target.AllowedOrigin, &error)) << error;
  // The slow queue holds the job (and its folder) for seconds.
  const std::string message = JobMessage(SinglePayload("raw data", R"({"type":1,"name":"vlmr_slow"})"), "killjob1");
  ASSERT_TRUE(page.SendFrame(TRawWsClient::opBinary, message.data(), message.size()));
  TRawWsClient::TFrame frame;
  page.SetTimeout(20000);
  ASSERT_TRUE(page.ReadMessage(frame));
  ASSERT_NE(frame.Payload.find("Parsing OK"), std::string::npos) << frame.Payload;
  ASSERT_EQ(jobFolders(), 1);
  ::kill(agent.Process->Pid(), SIGKILL);
  agent.Process->Wait();
  ASSERT_EQ(jobFolders(), 1);

  vault.WriteConfig(agent.Home.Path(), "Port=\"" + std::to_string(port + 1) + "\"");
  TAgentProcess again(AgentProgram(), {}, TAgentVault::Environment(agent.Home.Path(), {"TMPDIR=" + temp}),
                      TAgentProcess::TOptions{.FileLimit = kDesktopFileLimit});
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port + 1) || !again.Running(); }, 90s));
  ASSERT_TRUE(again.Running());
  EXPECT_EQ(jobFolders(), 0);
}

// SIGTERM while a long document prints on the print thread: the agent ends within seconds.
TEST(StoppedAgent, SigtermWhileADocumentPrintsEndsItWithinFiveSeconds) {
  TAgentVault vault(AgentProgram());
  ASSERT_TRUE(vault.Ok());
  const char* first = std::getenv("VLMR_STRESS_FIRST_PORT");
  const int port = (first && *first ? std::atoi(first) : kFirstAgentPort) + static_cast<int>(AgentAttacks().size()) + 2;
  TAttackedAgent agent(AgentProgram(), vault, port, kDesktopFileLimit);
  TRawWsClient page;
  std::string error;
  ASSERT_TRUE(OpenPage(page, port, agent.Target.AllowedOrigin, &error)) << error;
  std::string text;
  for (int i = 0; i < 60000; ++i) text += "a line of a long text that takes the print thread a while, " + std::to_string(i) + "\n";
  const std::string metadata = R"([{"file_name":"long.txt","copies":1,"file_type":6}])";
  const std::string message = JobMessage(
      SinglePayload(MakeZip({{"metadata.json", metadata}, {"long.txt", text}}), R"({"type":1,"name":"vlmr_raw"})"), "termjob1");
  ASSERT_TRUE(page.SendFrame(TRawWsClient::opBinary, message.data(), message.size()));
  TRawWsClient::TFrame frame;
  page.SetTimeout(20000);
  ASSERT_TRUE(page.ReadMessage(frame));
  ASSERT_NE(frame.Payload.find("Parsing OK"), std::string::npos) << frame.Payload;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(agent.Process->Running());
  const auto start = std::chrono::steady_clock::now();
  ::kill(agent.Process->Pid(), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !agent.Process->Running(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

INSTANTIATE_TEST_SUITE_P(Attacks, StressTest, ::testing::ValuesIn(AgentAttacks()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
