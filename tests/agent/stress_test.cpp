// Hostile pages and local processes against the real vlmr4: each attack of the table runs
// against a fresh agent (scratch home, vault made in advance, dialogs answered and logged,
// a desktop's limit of 1024 descriptors). While the attack holds what it made the agent hold,
// and again after it has let go, a page that connected before must get its ping answered
// within a second, a new page must get in, and the agent's descriptors, threads and resident
// size must stay within loose bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
    for (size_t i = 0; i < attacks.size(); ++i)
      if (std::string(attacks[i].Name) == GetParam().Name) FPort = kFirstAgentPort + static_cast<int>(i);
    gVault->WriteConfig(FHome.Path(), "Port=\"" + std::to_string(FPort) + "\"");
    std::string settings = FHome.Path() + "/.zentrovar/vlmr/";
    WriteWholeFile(settings + "allow_list", "allowed.test\n");
    WriteWholeFile(settings + "block_list", "blocked.test\n");
    std::filesystem::create_directory(FHome.File("tmp"));
    FTarget.Port = FPort;
    FTarget.AllowedOrigin = "https://allowed.test";
    FTarget.BlockedOrigin = "https://blocked.test";
    FTarget.AgentTempDir = FHome.File("tmp");
    FTarget.ServerTempFolder = settings + "tmp";
    FTarget.DialogLog = FHome.File("dialogs.log");
    FAgent = std::make_unique<TAgentProcess>(
        AgentProgram(), std::vector<std::string>{},
        TAgentVault::Environment(FHome.Path(), {"TMPDIR=" + FTarget.AgentTempDir}),
        TAgentProcess::TOptions{.FileLimit = kDesktopFileLimit});
    ASSERT_TRUE(WaitUntil([&] { return CanConnect(FPort); }, 30s)) << "the agent did not start";
    std::string error;
    ASSERT_TRUE(OpenPage(FWatcher, FPort, FTarget.AllowedOrigin, &error)) << error;
    ASSERT_GE(PingMs(FWatcher), 0);
    FIdle = ReadProcessFigures(FAgent->Pid());
  }

  // The agent serves the page that was there before and a new one, within its bounds.
  void CheckServing(const char* when, long maxResidentKiB) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(FAgent->Running()) << "the agent ended";
    double ms = PingMs(FWatcher, 5000);
    EXPECT_GE(ms, 0) << "no answer to the ping";
    EXPECT_LT(ms, 1000) << "the ping took " << ms << " ms";
    TRawWsClient fresh;
    std::string error;
    bool opened = OpenPage(fresh, FPort, FTarget.AllowedOrigin, &error);
    EXPECT_TRUE(opened) << "a new page could not connect: " << error;
    if (opened) {
      EXPECT_GE(PingMs(fresh), 0) << "the new page got no answer";
    }
    TProcessFigures figures = ReadProcessFigures(FAgent->Pid());
    EXPECT_LT(figures.Descriptors, static_cast<int>(kDesktopFileLimit));
    EXPECT_LE(figures.Threads, kMaxThreads);
    EXPECT_LE(figures.ResidentKiB, maxResidentKiB) << "resident " << figures.ResidentKiB / 1024 << " MiB";
  }

  static TAgentVault* gVault;
  int FPort = 0;
  TScratchDir FHome;
  TAttackTarget FTarget;
  std::unique_ptr<TAgentProcess> FAgent;
  TRawWsClient FWatcher;
  TProcessFigures FIdle;
};
TAgentVault* StressTest::gVault = nullptr;

TEST_P(StressTest, AgentStaysUsableAndBounded) {
  const TAttack& attack = GetParam();
  std::vector<std::string> problems = attack.Run(FTarget, [&] { CheckServing("during the attack", kMaxResidentKiBDuring); });
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  CheckServing("after the attack", kMaxResidentKiBAfter);
  // What the attack made the agent hold is let go.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadProcessFigures(FAgent->Pid()).Descriptors <= FIdle.Descriptors + kDescriptorsAboveIdle;
  }, 20s)) << "descriptors: " << ReadProcessFigures(FAgent->Pid()).Descriptors << ", idle " << FIdle.Descriptors;
  std::error_code ignored;
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(FTarget.ServerTempFolder, ignored); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Attacks, StressTest, ::testing::ValuesIn(AgentAttacks()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
