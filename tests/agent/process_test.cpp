// The real vlmr4 program: command line, exit codes, the single-instance rule, the wait for a
// busy port, and a page's requests as the running program answers them. Each test has a
// scratch home with its settings; the certificate vault is made once, in advance, by the
// agent's own installation in a folder that only root writes, so no test installs into the
// system folder or asks for elevation. Dialogs answer at once and are logged (VLMR_DIALOG_LOG),
// except where a test needs the real boxes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/utilities.h"
#include "tests/support/agent_process.h"
#include "tests/support/raw_ws_client.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

namespace {

constexpr int kPortBase = 25720;
// The tests of a running agent with a page.
constexpr int kPagePortBase = 26000;
constexpr const char* kPageOrigin = "https://page.test";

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

  static void WriteConfig(const std::string& home, const std::string& attributes, const std::string& vault = "") {
    gVault->WriteConfig(home, attributes, vault);
  }
  static std::vector<std::string> Environment(const std::string& home, std::vector<std::string> extra = {}) {
    return TAgentVault::Environment(home, std::move(extra));
  }
  // The program's end (a failure when it had to be killed).
  static TRun Finish(TAgentProcess&& process) {
    TRun run = process.Wait();
    EXPECT_FALSE(run.TimedOut) << "vlmr4 did not end in time";
    return run;
  }
  static TRun RunWith(const std::vector<std::string>& args, const std::vector<std::string>& env, bool capture = false) {
    return Finish(TAgentProcess(VLMR4_PATH, args, env, {.CaptureOutput = capture}));
  }
  static std::vector<std::string> Without(std::vector<std::string> env, const std::string& name) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    return env;
  }
  TRun Run(const std::vector<std::string>& args, bool capture = false) {
    return RunWith(args, Environment(FHome.Path()), capture);
  }
  std::unique_ptr<TAgentProcess> Start(const std::vector<std::string>& args = {}) {
    return std::make_unique<TAgentProcess>(VLMR4_PATH, args, Environment(FHome.Path()), TAgentProcess::TOptions{});
  }
  // An agent on port that serves the page's origin without asking; env: its environment.
  std::unique_ptr<TAgentProcess> StartServing(int port, std::vector<std::string> env = {}) {
    WriteConfig(FHome.Path(), "Port=\"" + std::to_string(port) + "\"");
    WriteWholeFile(FHome.Path() + "/.zentrovar/vlmr/allow_list", "page.test\n");
    // SANE without backends: the scanner list is not what these tests look at.
    std::filesystem::create_directories(FHome.File("sane"));
    WriteWholeFile(FHome.File("sane/dll.conf"), "");
    if (env.empty()) env = Environment(FHome.Path());
    env.push_back("SANE_CONFIG_DIR=" + FHome.File("sane"));
    auto agent = std::make_unique<TAgentProcess>(VLMR4_PATH, std::vector<std::string>{}, env, TAgentProcess::TOptions{});
    EXPECT_TRUE(WaitUntil([&] { return CanConnect(port) || !agent->Running(); }, std::chrono::seconds(30)));
    return agent;
  }
  // Opens a page's connection and reads the greeting.
  static bool OpenPage(TRawWsClient& page, int port) {
    TRawWsClient::TFrame greeting;
    page.SetTimeout(10000);
    return page.Connect("127.0.0.1", port) && page.Open(kPageOrigin) && page.ReadMessage(greeting) &&
           greeting.Payload.find("\"CONNECTED\"") != std::string::npos;
  }
  // Every message up to the closing one of id (none more when it does not come in time).
  static std::vector<TJSON> ReadUntilLast(TRawWsClient& page, const std::string& id) {
    std::vector<TJSON> got;
    TRawWsClient::TFrame frame;
    while (page.ReadMessage(frame)) {
      got.push_back(TJSON::parse(frame.Payload));
      if (got.back()["id"] == id && got.back().contains("last")) break;
    }
    return got;
  }
  // Sends a request and returns the messages of its id, the closing one last.
  static std::vector<TJSON> Ask(TRawWsClient& page, const std::string& request) {
    if (!page.SendText(request)) return {};
    std::string id = TJSON::parse(request)["id"];
    std::vector<TJSON> got = ReadUntilLast(page, id);
    std::erase_if(got, [&](const TJSON& message) { return message["id"] != id; });
    return got;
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

// Also with no display at all (no DISPLAY, no QT_QPA_PLATFORM): printing needs none.
TEST_F(ProcessTest, VersionIsPrintedAndTheProgramEnds) {
  for (bool display : {true, false}) {
    std::vector<std::string> env = Environment(FHome.Path());
    if (!display) env = Without(env, "QT_QPA_PLATFORM");
    for (const char* option : {"-v", "--version"}) {
      SCOPED_TRACE(std::string(option) + (display ? "" : " without a display"));
      TRun run = RunWith({option}, env, true);
      EXPECT_EQ(run.ExitCode, 0);
      EXPECT_TRUE(std::regex_match(run.Output, std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+\n"))) << run.Output;
    }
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
  EXPECT_EQ(RunWith({"-c"}, Environment(FHome.Path(), {"INSTALL_PKG_SESSION_ID=process-test"})).ExitCode, 0);
  EXPECT_TRUE(agent->Running());

  // The lock goes with the process, however it ends.
  agent.reset();
  auto next = Start();
  EXPECT_TRUE(WaitUntil([&] { return CanConnect(port); }, std::chrono::seconds(30)));
}

// With no display (no DISPLAY, no platform named) and no dialog log, boxes nobody can see are
// written to standard error and the log instead; the program ends as it would after the box.
TEST_F(ProcessTest, WithoutADisplayBoxesAreWrittenInsteadOfShown) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  std::vector<std::string> bare = Without(Without(Environment(FHome.Path()), "QT_QPA_PLATFORM"), "VLMR_DIALOG_LOG");
  auto runBare = [&](const std::vector<std::string>& args) {
    return Finish(TAgentProcess(VLMR4_PATH, args, bare, {.CaptureOutput = true, .CaptureErrors = true}));
  };
  const std::string changed = "vlmr4: [Error] Velmora: Configurations updated: \n\nPort=" + std::to_string(port) + "\n";
  TRun verbose = runBare({"--Port=" + std::to_string(port), "--verbose"});
  EXPECT_EQ(verbose.ExitCode, 0);
  EXPECT_NE(verbose.Output.find(changed), std::string::npos) << verbose.Output;

  auto agent = Start();
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, std::chrono::seconds(30))) << Dialogs();
  const std::string another = "vlmr4: [Info] Velmora: Another instance of Velmora is already running.\n";
  struct TCase {
    std::vector<std::string> Args;
    bool Box;
  };
  for (const TCase& c : {TCase{{"--quiet"}, true}, TCase{{"-q"}, true}, TCase{{}, false}}) {
    SCOPED_TRACE(c.Args.empty() ? "no option" : c.Args[0]);
    TRun second = runBare(c.Args);
    EXPECT_EQ(second.ExitCode, 200);
    EXPECT_EQ(second.Output.find(another) != std::string::npos, c.Box) << second.Output;
  }
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(Dialogs(), "");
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
  EXPECT_NE(RunWith({"-c"}, Environment(FHome.Path(), {"INSTALL_PKG_SESSION_ID=process-test"})).ExitCode, 0);
  EXPECT_NE(Dialogs().find("Velmora\t"), std::string::npos) << Dialogs();
}

// A reply and its closing message are two frames; the second must not wait for the page's
// delayed acknowledgement of the first (about 40 ms). A loose bound, far above the real time.
TEST_F(ProcessTest, PingIsAnsweredWithoutWaitingForTheDelayedAcknowledgement) {
  const int port = kPagePortBase;
  auto agent = StartServing(port);
  TRawWsClient page;
  ASSERT_TRUE(OpenPage(page, port)) << page.Error() << Dialogs();
  std::vector<double> milliseconds;
  for (int i = 0; i < 21; ++i) {
    auto sent = std::chrono::steady_clock::now();
    std::vector<TJSON> got = Ask(page, R"({"id":"p)" + std::to_string(i) + R"(","type":"ping"})");
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"].dump(), R"({"pong":null})");
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  EXPECT_LT(milliseconds[milliseconds.size() / 2], 20.0);
}

// After an agent ends with a page connected, its port shows TIME_WAIT; and another user's UDP
// socket on the same port number: neither keeps the next agent from listening at once.
TEST_F(ProcessTest, RestartWithAConnectedPageListensAtOnce) {
  const int port = kPagePortBase + 1;
  auto agent = StartServing(port);
  {
    TRawWsClient page;
    ASSERT_TRUE(OpenPage(page, port)) << page.Error();
    ASSERT_EQ(Ask(page, R"({"id":"1","type":"ping"})").size(), 2u);
    agent.reset();  // killed with the page connected: the agent's end closes first
    EXPECT_TRUE(page.WaitClosed(5000));
  }
  std::string netstat = RunProcess({"/usr/bin/netstat", "-ant"}, true).Output;
  EXPECT_TRUE(std::regex_search(netstat, std::regex(":" + std::to_string(port) + " .*TIME_WAIT"))) << netstat;
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto start = std::chrono::steady_clock::now();
  auto next = StartServing(port);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  TRawWsClient page;
  ASSERT_TRUE(OpenPage(page, port)) << page.Error();
  EXPECT_EQ(Ask(page, R"({"id":"2","type":"ping"})").size(), 2u);
  ::close(udp);
}

// With the real boxes (offscreen, nobody to click): a bad scan request gets its error and its
// box, and the next request on the same connection is answered all the same.
TEST_F(ProcessTest, ABadRequestsBoxDoesNotHoldUpItsConnection) {
  const int port = kPagePortBase + 2;
  auto agent = StartServing(port, Without(Environment(FHome.Path()), "VLMR_DIALOG_LOG"));
  TRawWsClient page;
  ASSERT_TRUE(OpenPage(page, port)) << page.Error();
  ASSERT_TRUE(page.SendText(R"({"id":"s1","type":"scan_job","data":"{}"})"));
  ASSERT_TRUE(page.SendText(R"({"id":"p1","type":"ping"})"));
  std::vector<std::string> got;
  for (const TJSON& message : ReadUntilLast(page, "p1")) got.push_back(message.dump());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":"s1","type":"error","data":"Scanner name is required"})",
                                           R"({"id":"s1","type":"message","last":true})",
                                           R"({"id":"p1","type":"message","data":{"pong":null}})",
                                           R"({"id":"p1","type":"message","last":true})"}));
  EXPECT_TRUE(agent->Running());
}

}  // namespace
