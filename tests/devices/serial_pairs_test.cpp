// Serial requests over socat pseudo-terminal pairs: the pairs of tests/env/services/serial.sh,
// and one socat that this test starts itself, seconds after the request, like a device being
// plugged in.
#include <QTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/descriptor.h"
#include "devices/device_handlers.h"
#include "devices/serial_handler.h"
#include "dispatch/misc_handler.h"
#include "dispatch/subscriber_manager.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

std::string SerialDir() {
  const char* dir = std::getenv("VLMR_SERIAL_DIR");
  return dir ? dir : "";
}

// One end of a pair, opened by the test: non-blocking, never the controlling terminal.
class TLineEnd {
 public:
  explicit TLineEnd(const std::string& path) : FFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  bool Ok() const { return static_cast<bool>(FFd); }
  void Write(const std::string& bytes) { ASSERT_TRUE(WriteAll(FFd.Get(), bytes.data(), bytes.size())); }
  // What has arrived so far, all of it.
  const std::string& Read() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(FFd.Get(), buffer, sizeof buffer)) > 0) FReceived.append(buffer, static_cast<size_t>(n));
    return FReceived;
  }

 private:
  TUniqueFd FFd;
  std::string FReceived;
};

// A program the test started, ended with the test whatever happens.
struct TChild {
  pid_t Pid = -1;
  ~TChild() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, nullptr, 0);
  }
};

TJSON Settings(const std::string& port) {
  return {{"port", port}, {"baud_rate", 115200}, {"data_bits", 0}, {"flow_control", 0}, {"parity", 0},
          {"stop_bits", 0}};
}
TJSON Reply(const std::string& id, const TJSON& data) { return {{"id", id}, {"type", "message"}, {"data", data}}; }

class SerialPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApplication();
    ClearSubscriberFactories();
    RegisterMiscHandler();
    RegisterDeviceHandlers();
    FServices->SerialOpenTimeout = 20s;
    FManager = TSubscriberManager::Create(FServices, FConnection);
  }
  void TearDown() override {
    FConnection->End();
    FManager->ClearSubscribers();
    ClearSubscriberFactories();
  }
  void Send(const std::string& type, const TJSON& data, const std::string& id) {
    FManager->HandleTextMessage(ToWireText(TJSON{{"id", id}, {"type", type}, {"data", ToWireText(data)}}));
  }
  // Waits for the next frame and returns it.
  TJSON Next() {
    size_t seen = FSeen;
    if (!RunEventsUntil([&] { return FConnection->FrameCount() > seen; })) return "<nothing>";
    return FConnection->TextFrames()[FSeen++];
  }
  // Reads away what an earlier test left waiting on either end of a pair.
  static void Drain(const std::string& page, const std::string& peer) {
    TLineEnd(page).Read();
    TLineEnd(peer).Read();
  }

  std::shared_ptr<TAgentServices> FServices = std::make_shared<TAgentServices>();
  std::shared_ptr<TRecordingConnection> FConnection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TSubscriberManager> FManager;
  size_t FSeen = 0;
};

TEST_F(SerialPairs, ListedAndDataBothWaysThroughSocat) {
  std::string dir = SerialDir();
  if (dir.empty()) GTEST_SKIP() << "needs tests/env/with-services (socat serial pairs)";
  std::string port = dir + "/ttyVLMR0";
  Drain(port, dir + "/peerVLMR0");

  FServices->SerialDeviceDir = dir;
  Send("serial_ports_list", TJSON::object(), "list");
  TJSON listed = Next();
  Next();  // its closing message
  std::vector<std::string> ports = listed["data"]["result"].get<std::vector<std::string>>();
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{dir + "/ttyVLMR0", dir + "/ttyVLMR1"}));

  TLineEnd device(dir + "/peerVLMR0");
  ASSERT_TRUE(device.Ok());
  Send("serial", Settings(port), "s1");
  EXPECT_EQ(Next(), Reply("s1", {{"result", "Open"}}));

  Send("serial", {{"data", "AT+\xE2\x82\xAC\r\n"}}, "s1");
  EXPECT_TRUE(RunEventsUntil([&] { return device.Read().size() >= 8; }));
  EXPECT_EQ(device.Read(), "AT+\xE2\x82\xAC\r\n");

  // A character split across the line's reads waits for its rest.
  device.Write("O");
  device.Write("K\r\n\xE2\x82");
  EXPECT_EQ(Next(), Reply("s1", {{"data", "OK\r\n"}}));
  device.Write("\xAC\r\n");
  EXPECT_EQ(Next(), Reply("s1", {{"data", "\xE2\x82\xAC\r\n"}}));

  Send("serial", {{"close", true}}, "s1");
  EXPECT_EQ(Next(), (TJSON{{"id", "s1"}, {"type", "message"}, {"last", true}}));

  // The pair is there for the next conversation.
  Send("serial", Settings(port), "s2");
  EXPECT_EQ(Next(), Reply("s2", {{"result", "Open"}}));
  device.Write("again\r\n");
  EXPECT_EQ(Next(), Reply("s2", {{"data", "again\r\n"}}));
  Send("serial", {{"close", true}}, "s2");
  Next();
}

TEST_F(SerialPairs, APortPluggedInSecondsAfterTheRequest) {
  TScratchDir dir;
  std::string port = dir.File("ttyLate"), peer = dir.File("peerLate");
  Send("serial", Settings(port), "late");
  EXPECT_EQ(FConnection->FrameCount(), 0u);

  TChild socat;
  QObject scope;  // the timer goes with the test, whatever happens
  QTimer::singleShot(2000, &scope, [&] {
    std::string a = "pty,rawer,echo=0,link=" + port, b = "pty,rawer,echo=0,link=" + peer;
    char* argv[] = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&socat.Pid, "socat", nullptr, nullptr, argv, environ), 0);
  });
  ASSERT_EQ(Next(), Reply("late", {{"result", "Open"}}));
  TLineEnd device(peer);
  ASSERT_TRUE(device.Ok());
  device.Write("ready\r\n");
  EXPECT_EQ(Next(), Reply("late", {{"data", "ready\r\n"}}));
  Send("serial", {{"close", true}}, "late");
  Next();
}

}  // namespace
