// Hostile pages and local processes against the real vlmr4: each attack of the table runs
// against a fresh agent (scratch home, vault made in advance, dialogs answered and logged,
// a desktop's limit of 1024 descriptors). While the attack holds what it made the agent hold,
// and again after it has let go, a page that connected before must get its ping answered
// within a second, a new page must get in, and the agent's descriptors, threads and resident
// size must stay within loose bounds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  const long during = attack.MaxResidentKiB ? attack.MaxResidentKiB : kMaxResidentKiBDuring;
  const long after = attack.MaxResidentKiB ? attack.MaxResidentKiB : kMaxResidentKiBAfter;
  std::vector<std::string> problems = attack.Run(Target(), [&] { CheckServing("during the attack", during); });
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  CheckServing("after the attack", after);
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
  auto jobFolders = [&] { return static_cast<int>(JobFoldersIn(temp).size()); };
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
  // The killed run's folder goes whole, beside the start-up; only the new run's own is left.
  EXPECT_TRUE(WaitUntil([&] { return jobFolders() == 0 && RunFoldersIn(temp).size() == 1; }, 10s));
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

// ---- the run's private folder, and programs that outlive the agent

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The port of one of these cases: after the attacks' and the killed agent's.
int RunFolderCasePort(int offset) {
  const char* first = std::getenv("VLMR_STRESS_FIRST_PORT");
  const int firstPort = first && *first ? std::atoi(first) : kFirstAgentPort;
  return firstPort + static_cast<int>(AgentAttacks().size()) + 2 + offset;
}

class RunFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gVault = new TAgentVault(AgentProgram()); }
  static void TearDownTestSuite() {
    delete gVault;
    gVault = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(gVault->Ok()) << "the installation of the certificates failed"; }
  static TAgentVault* gVault;
};
TAgentVault* RunFolder::gVault = nullptr;

// The agent again, on the next port, with the same home and temporary folder; it listens.
std::unique_ptr<TAgentProcess> StartAgain(const TAgentVault& vault, TAttackedAgent& agent, int port) {
  vault.WriteConfig(agent.Home.Path(), "Port=\"" + std::to_string(port) + "\"");
  auto again = std::make_unique<TAgentProcess>(
      AgentProgram(), std::vector<std::string>{},
      TAgentVault::Environment(agent.Home.Path(), {"TMPDIR=" + agent.Target.AgentTempDir}),
      TAgentProcess::TOptions{.FileLimit = kDesktopFileLimit});
  EXPECT_TRUE(WaitUntil([&] { return CanConnect(port) || !again->Running(); }, 90s));
  EXPECT_TRUE(again->Running());
  return again;
}

// Another user fills the shared temporary folder with the names the agent uses ("pfg1" and on,
// the converter's and the runs' own prefixes): jobs print as before, in the run's private folder,
// and neither the jobs nor the next start touch the other user's entries.
TEST_F(RunFolder, AnotherUsersNamesInTheTemporaryFolderChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another user";
  const TAgentVault& vault = *gVault;
  const int port = RunFolderCasePort(0);
  TAttackedAgent agent(AgentProgram(), vault, port, kDesktopFileLimit);
  const std::string temp = agent.Target.AgentTempDir;
  ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
  constexpr uid_t kOtherUser = 54321;
  std::vector<std::string> planted;
  for (int i = 1; i <= 1000; ++i) planted.push_back("pfg" + std::to_string(i));
  for (const char* name : {"vlmr_office1", "vlmrrunAAAAAA", "vlmrnewAAAAAA", "vlmrjobsAAAAAA"})
    planted.push_back(name);
  for (const std::string& name : planted) ASSERT_EQ(::mkdir((temp + "/" + name).c_str(), 0755), 0);
  WriteWholeFile(temp + "/vlmrrunAAAAAA/kept", "the other user's");
  for (const std::string& name : planted) ASSERT_EQ(::lchown((temp + "/" + name).c_str(), kOtherUser, kOtherUser), 0);
  const auto untouched = [&] {
    for (const std::string& name : planted) {
      struct stat st {};
      if (::lstat((temp + "/" + name).c_str(), &st) != 0 || st.st_uid != kOtherUser) return false;
    }
    return ReadWholeFile(temp + "/vlmrrunAAAAAA/kept") == "the other user's";
  };

  TRawWsClient page;
  std::string error;
  ASSERT_TRUE(OpenPage(page, port, agent.Target.AllowedOrigin, &error)) << error;
  // The slow queue holds the job, and its folder, for seconds.
  const std::string message = JobMessage(SinglePayload("raw data", R"({"type":1,"name":"vlmr_slow"})"), "plantd01");
  ASSERT_TRUE(page.SendFrame(TRawWsClient::opBinary, message.data(), message.size()));
  std::vector<std::string> story;
  TRawWsClient::TFrame frame;
  page.SetTimeout(30000);
  while (page.ReadMessage(frame)) {
    story.push_back(frame.Payload);
    if (story.size() == 1) {
      // Its folder is in the run's own folder, numbered from the run's first numbers (the
      // start-up's copy of the printer description may take one) whatever the others hold.
      const std::vector<std::string> jobs = JobFoldersIn(temp);
      EXPECT_EQ(jobs.size(), 1u);
      if (!jobs.empty()) {
        const std::string name = std::filesystem::path(jobs[0]).filename().string();
        EXPECT_TRUE(name == "pfg1" || name == "pfg2") << name;
      }
      size_t topLevel = 0;
      for (const auto& entry : std::filesystem::directory_iterator(temp))
        topLevel += entry.path().filename().string().rfind("pfg", 0) == 0;
      EXPECT_EQ(topLevel, 1000u);
    }
    if (frame.Payload.find(R"("last":true)") != std::string::npos) break;
  }
  ASSERT_FALSE(story.empty());
  EXPECT_NE(story.front().find("Parsing OK"), std::string::npos) << story.front();
  EXPECT_NE(story.size() >= 2 ? story[story.size() - 2].find("ClientPrintJob done") : std::string::npos,
            std::string::npos)
      << story.back();
  EXPECT_TRUE(untouched());

  // The next start clears the killed run's folder and nothing of the other user's.
  const std::vector<std::string> killedRun = RunFoldersIn(temp);
  ::kill(agent.Process->Pid(), SIGKILL);
  agent.Process->Wait();
  auto again = StartAgain(vault, agent, port + 1);
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& run : killedRun)
      if (run != temp + "/vlmrrunAAAAAA" && std::filesystem::exists(run)) return false;
    return true;
  }, 10s));
  EXPECT_TRUE(untouched());
}

// The agent killed while LibreOffice converts a page's document: the converter and what it
// started (a stand-in that starts a child, as LibreOffice starts its converter) end with the
// agent, and the next start removes the killed run's folder whole: the job folder, the
// converter's folder with its profile, and the copies of printer descriptions.
TEST_F(RunFolder, AKilledConversionLeavesNothingRunningAndNothingOnDisk) {
  const TAgentVault& vault = *gVault;
  const int port = RunFolderCasePort(2);
  TScratchDir scratch;
  const std::string pids = scratch.File("converter.pids");
  TAttack converting{"KilledConversion", nullptr,
                     {{"libreoffice", "sleep 300 &\necho $$ $! > \"$VLMR_TEST_PIDS.new\"\n"
                                      "mv \"$VLMR_TEST_PIDS.new\" \"$VLMR_TEST_PIDS\"\nwait\n"}},
                     {"VLMR_TEST_PIDS=" + pids}};
  TAttackedAgent agent(AgentProgram(), vault, port, kDesktopFileLimit, &converting);
  const std::string temp = agent.Target.AgentTempDir;
  TRawWsClient page;
  std::string error;
  ASSERT_TRUE(OpenPage(page, port, agent.Target.AllowedOrigin, &error)) << error;
  const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"report.docx","file_type":2,"copies":1}])"},
                                   {"report.docx", "not really a document"}});
  const std::string message = JobMessage(SinglePayload(zip, R"({"type":0})"), "office02");
  ASSERT_TRUE(page.SendFrame(TRawWsClient::opBinary, message.data(), message.size()));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pids); }, 30s)) << "the converter did not start";
  pid_t converter = 0, child = 0;
  ASSERT_EQ(std::sscanf(ReadWholeFile(pids).c_str(), "%d %d", &converter, &child), 2);
  const std::vector<std::string> runs = RunFoldersIn(temp);
  ASSERT_EQ(runs.size(), 1u);
  const std::string run = runs[0];
  bool office = false, job = false, description = false;
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    office |= entry.path().filename().string().rfind("vlmr_office", 0) == 0;
    job |= entry.path().filename().string().rfind("pfg", 0) == 0;
    description |= entry.path().filename().string().rfind("ppd", 0) == 0;
  }
  EXPECT_TRUE(office && job && description)
      << "the converter's folder, the job's folder or the printer's description is not in the run's folder";

  ::kill(agent.Process->Pid(), SIGKILL);
  agent.Process->Wait();
  EXPECT_TRUE(WaitUntil([&] { return Ended(converter) && Ended(child); }, 5s))
      << "still running: " << (Ended(converter) ? "" : "the converter ") << (Ended(child) ? "" : "its child");
  ::kill(child, SIGKILL);
  ::kill(converter, SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(run));

  auto again = StartAgain(vault, agent, port + 1);
  // Only the new run's folder is left in the temporary folder: nothing of the killed run's, no
  // copy of a printer description beside it (Qt's "runtime-..." folder is Qt's own).
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp))
      if (entry.path().filename().string().rfind("runtime-", 0) != 0) names.push_back(entry.path().string());
    return names.size() == 1 && names[0] != run && names[0].rfind(temp + "/vlmrrun", 0) == 0;
  }, 10s));
}

}  // namespace
