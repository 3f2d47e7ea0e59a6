// Conversations against the real vlmr4: serial ports over socat pairs that the test makes
// (bytes written just before the close, bytes sent while the port still opens, paths that are
// no serial ports, devices that go away while the page reads or writes, data the device sends
// after the close), and pages that open a subscription and go away, many times over, with the
// agent's resident size checked afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "base/json.h"
#include "tests/support/agent_attacks.h"
#include "tests/support/agent_process.h"
#include "tests/support/raw_ws_client.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

extern char** environ;

using namespace std::chrono_literals;

// The program under test: this build's, or another named by VLMR4_PROGRAM (to try the cases
// on an older build).
std::string AgentProgram() {
  const char* other = std::getenv("VLMR4_PROGRAM");
  return other && *other ? other : VLMR4_PATH;
}

namespace {

// One socat joining two raw pseudo-terminals, linked at port (the page's end) and at peer (the
// test's end, standing in for the device). Ended with the test whatever happens.
class TSocatPair {
 public:
  TSocatPair(std::string port, std::string peer) : FPort(std::move(port)), FPeer(std::move(peer)) {}
  ~TSocatPair() { End(SIGTERM); }
  // Ends socat with the signal (the device goes away) and waits for it.
  void End(int signal) {
    if (FPid <= 0) return;
    ::kill(FPid, signal);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  // Stops socat (SIGSTOP) or lets it go on (SIGCONT): a stopped one relays nothing.
  void Pause(bool paused) {
    if (FPid > 0) ::kill(FPid, paused ? SIGSTOP : SIGCONT);
  }
  bool Start() {
    std::string a = "pty,rawer,echo=0,link=" + FPort, b = "pty,rawer,echo=0,link=" + FPeer;
    char* argv[] = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};
    if (::posix_spawnp(&FPid, "socat", nullptr, nullptr, argv, environ) != 0) return false;
    return WaitUntil([&] { return std::filesystem::exists(FPort) && std::filesystem::exists(FPeer); }, 10s);
  }
  // Opens the test's end: non-blocking, never the controlling terminal.
  bool OpenPeer() {
    FPeerFd = TUniqueFd(::open(FPeer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(FPeerFd);
  }
  // Bytes the device sends.
  bool Write(const std::string& bytes) { return WriteAll(FPeerFd.Get(), bytes.data(), bytes.size()); }
  // Everything that reached the device so far.
  const std::string& Received() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(FPeerFd.Get(), buffer, sizeof buffer)) > 0) FReceived.append(buffer, static_cast<size_t>(n));
    return FReceived;
  }

 private:
  std::string FPort, FPeer;
  pid_t FPid = -1;
  TUniqueFd FPeerFd;
  std::string FReceived;
};

TJSON SerialSettings(const std::string& port, int baudRate = 115200) {
  return {{"port", port}, {"baud_rate", baudRate}, {"data_bits", 0}, {"flow_control", 0}, {"parity", 0},
          {"stop_bits", 0}};
}

class Conversations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gVault = new TAgentVault(AgentProgram()); }
  static void TearDownTestSuite() {
    delete gVault;
    gVault = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gVault->Ok()) << "the installation of the certificates failed";
    int port = FreePort();
    ASSERT_GT(port, 0);
    try {
      FAgent = std::make_unique<TAttackedAgent>(AgentProgram(), *gVault, port, 4096);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    std::string error;
    ASSERT_TRUE(OpenPage(FPage, FAgent->Target.Port, FAgent->Target.AllowedOrigin, &error)) << error;
  }
  void Send(TRawWsClient& page, const std::string& id, const std::string& type, const TJSON& data) {
    ASSERT_TRUE(page.SendText(ToWireText(TJSON{{"id", id}, {"type", type}, {"data", ToWireText(data)}})));
  }
  void Send(const std::string& id, const TJSON& data) { Send(FPage, id, "serial", data); }
  // The next message of the page, as JSON ("<nothing>" when none came in time).
  TJSON Next(TRawWsClient& page, int timeoutMs = 5000) {
    page.SetTimeout(timeoutMs);
    TRawWsClient::TFrame frame;
    if (!page.ReadMessage(frame)) return "<nothing>";
    return ParseJSON(frame.Payload);
  }
  TJSON Next(int timeoutMs = 5000) { return Next(FPage, timeoutMs); }
  static TJSON Reply(const std::string& id, const TJSON& data) { return {{"id", id}, {"type", "message"}, {"data", data}}; }
  static TJSON Closing(const std::string& id) { return {{"id", id}, {"type", "message"}, {"last", true}}; }
  static TJSON Error(const std::string& id, const std::string& text) {
    return {{"id", id}, {"type", "error"}, {"data", text}};
  }

  static TAgentVault* gVault;
  std::unique_ptr<TAttackedAgent> FAgent;
  TRawWsClient FPage;
  TScratchDir FDir;
};
TAgentVault* Conversations::gVault = nullptr;

// The bytes of the last {"data"} used to be left in the port's buffer when the close came at
// once: the closing message arrived, the device got nothing.
TEST_F(Conversations, SerialDataThenCloseAtOnceReachesTheDevice) {
  TSocatPair pair(FDir.File("ttyVLMRc"), FDir.File("peerVLMRc"));
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.OpenPeer());
  std::string expected;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string id = "close" + std::to_string(round);
    Send(id, SerialSettings(FDir.File("ttyVLMRc")));
    ASSERT_EQ(Next(), Reply(id, {{"result", "Open"}}));
    std::string words = "last words " + std::to_string(round) + "\r\n";
    Send(id, {{"data", words}});
    Send(id, {{"close", true}});
    EXPECT_EQ(Next(), Closing(id));
    expected += words;
    // The port took everything before it closed; socat, the device here, relays it to the
    // test's end a moment later. Bytes lost at the close never come.
    EXPECT_TRUE(WaitUntil([&] { return pair.Received().size() >= expected.size(); }, 3s));
    EXPECT_EQ(pair.Received(), expected);
  }
}

TEST_F(Conversations, SerialDataSentWhileThePortOpensIsServedOnceItIsOpen) {
  std::string port = FDir.File("ttyVLMRlate");
  Send("late", SerialSettings(port));
  Send("late", {{"data", "early\r\n"}});
  Send("late", {{"data", "second\r\n"}});
  std::this_thread::sleep_for(1s);  // the agent is trying meanwhile
  TSocatPair pair(port, FDir.File("peerVLMRlate"));
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.OpenPeer());
  EXPECT_EQ(Next(), Reply("late", {{"result", "Open"}}));
  EXPECT_TRUE(WaitUntil([&] { return pair.Received().size() >= 15; }, 5s));
  EXPECT_EQ(pair.Received(), "early\r\nsecond\r\n");
  Send("late", {{"close", true}});
  EXPECT_EQ(Next(), Closing("late"));

  // A close while the port is still opening ends the attempts and the conversation.
  Send("never", SerialSettings(FDir.File("ttyVLMRnever")));
  Send("never", {{"data", "lost\r\n"}});
  Send("never", {{"close", true}});
  EXPECT_EQ(Next(), Closing("never"));
  EXPECT_EQ(Next(500), "<nothing>");
}

// These used to be tried for 180 s (and "/dev/ptmx" answered "Open").
TEST_F(Conversations, PathsThatAreNoSerialPortsFailAtOnce) {
  std::string file = FDir.File("passwd");
  WriteWholeFile(file, "root:x:0:0::/root:/bin/sh\n");
  int n = 0;
  for (const std::string& port : {file, std::string("/dev/null"), std::string("/dev/ptmx"), FDir.Path()}) {
    SCOPED_TRACE(port);
    std::string id = "bad" + std::to_string(n++);
    auto start = std::chrono::steady_clock::now();
    Send(id, SerialSettings(port));
    EXPECT_EQ(Next(2000), Error(id, "Could not open the port " + port + ". It is not a serial port"));
    EXPECT_EQ(Next(2000), Closing(id));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(ReadWholeFile(file), "root:x:0:0::/root:/bin/sh\n");
}

// A device that went away used to be closed without a word to the page (20 s of silence), and
// the page's next {"data"} ended its whole connection, every other conversation with it. Now
// the page hears it on the id, and the rest goes on.
TEST_F(Conversations, SerialDeviceGoneWhileThePageReadsEndsThatConversationOnly) {
  const std::string port = FDir.File("ttyVLMRgone"), otherPort = FDir.File("ttyVLMRother");
  TSocatPair pair(port, FDir.File("peerVLMRgone")), other(otherPort, FDir.File("peerVLMRother"));
  ASSERT_TRUE(pair.Start() && other.Start());
  ASSERT_TRUE(pair.OpenPeer() && other.OpenPeer());
  Send("gone", SerialSettings(port, 9600));
  ASSERT_EQ(Next(), Reply("gone", {{"result", "Open"}}));
  Send("other", SerialSettings(otherPort, 9600));
  ASSERT_EQ(Next(), Reply("other", {{"result", "Open"}}));
  ASSERT_TRUE(pair.Write("reading\r\n"));
  EXPECT_EQ(Next(), Reply("gone", {{"data", "reading\r\n"}}));

  pair.End(SIGTERM);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Next(3000), Error("gone", "Could not read from port " + port + ". The device is gone"));
  EXPECT_EQ(Next(1000), Closing("gone"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The connection and its other conversation go on.
  EXPECT_GE(PingMs(FPage), 0);
  Send("other", {{"data", "still here\r\n"}});
  EXPECT_TRUE(WaitUntil([&] { return other.Received() == "still here\r\n"; }, 3s));
  ASSERT_TRUE(other.Write("answer\r\n"));
  EXPECT_EQ(Next(), Reply("other", {{"data", "answer\r\n"}}));
}

// The same for a device lost while bytes written to it are still on their way: the connection
// used to end (1006) without a word.
TEST_F(Conversations, SerialDeviceGoneWhileThePageWritesEndsThatConversationOnly) {
  const std::string port = FDir.File("ttyVLMRwrite");
  TSocatPair pair(port, FDir.File("peerVLMRwrite"));
  ASSERT_TRUE(pair.Start());
  Send("write", SerialSettings(port, 9600));
  ASSERT_EQ(Next(), Reply("write", {{"result", "Open"}}));
  // socat stopped relays nothing: most of the bytes wait in the agent when it goes.
  pair.Pause(true);
  Send("write", {{"data", std::string(256 * 1024, 'w')}});
  std::this_thread::sleep_for(300ms);
  pair.End(SIGKILL);
  EXPECT_EQ(Next(3000), Error("write", "Could not write to port " + port + ". The device is gone"));
  EXPECT_EQ(Next(1000), Closing("write"));
  EXPECT_GE(PingMs(FPage), 0);
}

// After {"close": true}, what the device sent while the agent still handed it the last bytes
// used to reach the page before the closing message.
TEST_F(Conversations, SerialDataFromTheDeviceAfterTheCloseIsNotRelayed) {
  const std::string port = FDir.File("ttyVLMRafter");
  TSocatPair pair(port, FDir.File("peerVLMRafter"));
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.OpenPeer());
  Send("after", SerialSettings(port, 9600));
  ASSERT_EQ(Next(), Reply("after", {{"result", "Open"}}));
  // The device reads nothing for now: the last bytes wait in the agent.
  const std::string last(256 * 1024, 'l');
  Send("after", {{"data", last}});
  Send("after", {{"close", true}});
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pair.Write("sent after the close\r\n"));
  std::this_thread::sleep_for(300ms);
  // Now the device takes everything, and the port closes.
  EXPECT_TRUE(WaitUntil([&] { return pair.Received().size() >= last.size(); }, 10s));
  EXPECT_EQ(Next(5000), Closing("after"));
  EXPECT_EQ(pair.Received(), last);
  EXPECT_EQ(Next(300), "<nothing>");
}

// A page that opens a subscription and goes away used to leave its handler, its dispatcher and
// its connection behind: about 73 KiB each time.
TEST_F(Conversations, PagesThatLeaveOpenSubscriptionsLeaveNothingBehind) {
  const pid_t pid = FAgent->Process->Pid();
  auto visit = [&](int count) {
    for (int i = 0; i < count; ++i) {
      TRawWsClient page;
      std::string error;
      ASSERT_TRUE(OpenPage(page, FAgent->Target.Port, FAgent->Target.AllowedOrigin, &error)) << error;
      Send(page, "sub", i % 2 ? "on_printer_creation" : "on_printer_deletion", TJSON::object());
      ASSERT_EQ(Next(page)["id"], "sub");
    }
  };
  // Warm up: the allocator's pools and the server's buffers reach their working size.
  visit(300);
  // The ends of the last connections reach the main thread shortly after the sockets close.
  std::this_thread::sleep_for(500ms);
  long before = ReadProcessFigures(pid).ResidentKiB;
  // More pages, for a measurement by hand: VLMR_CONVERSATION_PAGES=20000.
  const char* asked = std::getenv("VLMR_CONVERSATION_PAGES");
  const int pages = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 2000;
  visit(pages);
  long after = 0;
  // 2000 leaked conversations made about 145 MB; what is left must be far below that.
  EXPECT_TRUE(WaitUntil([&] {
    after = ReadProcessFigures(pid).ResidentKiB;
    return after - before < 16 * 1024;
  }, 10s)) << "resident " << before / 1024 << " MiB before, " << after / 1024 << " MiB after " << pages << " pages";
  RecordProperty("resident_kib_before", static_cast<int>(before));
  RecordProperty("resident_kib_after", static_cast<int>(after));
  std::printf("resident %ld KiB before, %ld KiB after %d pages\n", before, after, pages);
  // The agent still serves.
  EXPECT_GE(PingMs(FPage), 0);
}

}  // namespace
