// The real vlmr_daemon program with the real vlmr4 and no display (no DISPLAY, no platform
// named): the agent it starts serves offscreen and says that there is no desktop; the agent
// of a second watchdog finds the first one running, writes the box it cannot show to standard
// error and ends with 200, which ends that watchdog's restarting. The agent is started through
// a script that records the start and then becomes the agent.
#include "tests/daemon/daemon_process_fixture.h"
#include "tests/support/agent_process.h"
#include "tests/support/raw_ws_client.h"

namespace {

using namespace daemon_test;

// Records the start as the stub does, then becomes the real agent (same process).
const char* kAgentWrapper = R"SH(#!/bin/sh
d="$VLMR_STUB_DIR"
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
echo "$n $$ $PPID $(date +%s%N) $#" >> "$d/starts"
exec "$VLMR_REAL_AGENT" "$@"
)SH";

class DaemonWithAgentTest : public DaemonProcessTest {
 protected:
  static void SetUpTestSuite() { gVault = new TAgentVault(VLMR4_PATH); }
  static void TearDownTestSuite() {
    delete gVault;
    gVault = nullptr;
  }
  void SetUp() override {
    DaemonProcessTest::SetUp();
    ASSERT_TRUE(gVault->Ok()) << "the installation of the certificates failed";
    WriteWholeFile(AgentDir + "/vlmr4", kAgentWrapper);
    Records2 = Scratch.File("records2");
    std::filesystem::create_directory(Records2);
    Port = FreePort();
    ASSERT_GT(Port, 0);
    gVault->WriteConfig(Home, "Port=\"" + std::to_string(Port) + "\"");
    WriteWholeFile(Home + "/.zentrovar/vlmr/allow_list", "page.test\n");
    std::filesystem::create_directories(Home + "/sane");  // SANE without backends
    WriteWholeFile(Home + "/sane/dll.conf", "");
    // The agent's own environment, with no display and no platform named, no dialog log.
    Env = TAgentVault::Environment(Home, {"VLMR_STUB_DIR=" + Records, "VLMR_REAL_AGENT=" VLMR4_PATH,
                                          "VLMR_DAEMON_AGENT_DIR=" + AgentDir, "VLMR_DAEMON_ROUND_MS=100",
                                          "SANE_CONFIG_DIR=" + Home + "/sane"});
    std::erase_if(Env, [](const std::string& e) {
      for (const char* name : {"QT_QPA_PLATFORM=", "VLMR_DIALOG_LOG=", "DISPLAY=", "WAYLAND_DISPLAY="})
        if (e.rfind(name, 0) == 0) return true;
      return false;
    });
  }
  void TearDown() override {
    if (Second > 0) {
      ::kill(Second, SIGKILL);
      ::waitpid(Second, nullptr, 0);
    }
    for (const auto& s : StartsIn(Records2)) ::kill(s.Pid, SIGKILL);
    DaemonProcessTest::TearDown();
  }

  static TAgentVault* gVault;
  std::string Records2;
  int Port = -1;
  pid_t Second = -1;
};
TAgentVault* DaemonWithAgentTest::gVault = nullptr;

TEST_F(DaemonWithAgentTest, TheAgentServesWithoutADisplayAndASecondOneEndsItsWatchdogsRestarting) {
  // The first watchdog's agent serves offscreen and says that there is no desktop.
  Daemon = Spawn({"-r"}, "one-");
  ASSERT_TRUE(WaitStarts(1));
  pid_t agent = Starts()[0].Pid;
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(Port) || !ProcessAlive(agent); }, 60000ms))
      << ReadWholeFile(Scratch.File("one-stderr"));
  ASSERT_TRUE(ProcessAlive(agent)) << ReadWholeFile(Scratch.File("one-stderr"));
  TRawWsClient page;
  page.SetTimeout(10000);
  TRawWsClient::TFrame greeting;
  ASSERT_TRUE(page.Connect("127.0.0.1", Port) && page.Open("https://page.test") && page.ReadMessage(greeting));
  EXPECT_NE(greeting.Payload.find("\"CONNECTED\""), std::string::npos) << greeting.Payload;
  EXPECT_NE(ReadWholeFile(Scratch.File("one-stderr")).find("vlmr4: [Warning] No desktop: no display answered"),
            std::string::npos)
      << ReadWholeFile(Scratch.File("one-stderr"));

  // A second watchdog of the same user: its agent finds the first one, writes the box it
  // cannot show, and ends with 200, so this watchdog starts it no more.
  SetVar("VLMR_STUB_DIR", Records2);
  Second = Spawn({"-r"}, "two-");
  ASSERT_TRUE(WaitUntil([&] { return !StartsIn(Records2).empty(); }, 15000ms));
  pid_t second = StartsIn(Records2)[0].Pid;
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(second); }, 30000ms));
  std::this_thread::sleep_for(1500ms);  // fifteen rounds
  EXPECT_EQ(StartsIn(Records2).size(), 1u);
  EXPECT_TRUE(ProcessAlive(Second));
  EXPECT_NE(ReadWholeFile(Scratch.File("two-stderr"))
                .find("vlmr4: [Info] Velmora: Another instance of Velmora is already running.\n"),
            std::string::npos)
      << ReadWholeFile(Scratch.File("two-stderr"));
  EXPECT_EQ(ReadWholeFile(Scratch.File("two-stdout")), "");

  // The first agent went on serving, started once.
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(ProcessAlive(agent));
  EXPECT_TRUE(page.SendText(R"({"id":"p1","type":"ping"})"));
  TRawWsClient::TFrame pong;
  EXPECT_TRUE(page.ReadMessage(pong));
}

}  // namespace
