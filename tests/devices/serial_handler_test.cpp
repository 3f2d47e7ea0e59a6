#include "devices/serial_handler.h"

#include <QTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "base/descriptor.h"
#include "base/streams.h"
#include "devices/device_handlers.h"
#include "dispatch/subscriber_manager.h"
#include "serial/serial_port.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

using namespace std::chrono_literals;

namespace {

class TFakePortHandler : public TSerialHandler {
 public:
  TFakePortHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id,
                   std::shared_ptr<TFakeSerialLine> line)
      : TSerialHandler(std::move(manager), kind, std::move(id)), FLine(std::move(line)) {}

 protected:
  std::unique_ptr<TSerialPort> CreatePort() override { return std::make_unique<TFakeSerialPort>(FLine); }

 private:
  std::shared_ptr<TFakeSerialLine> FLine;
};

// Builds a complete, valid settings object with the given port; every numeric setting but the baud
// rate is 0, and flow control defaults to 0, the value under which modem lines are served.
TJSON Settings(const std::string& port, int flowControl = 0) {
  return {{"port", port}, {"baud_rate", 9600}, {"data_bits", 0}, {"flow_control", flowControl}, {"parity", 0},
          {"stop_bits", 0}};
}
// Frame shapes the handler is expected to send: Reply wraps a payload as a "message" on an id,
// Closing is the last frame of a conversation, Opened is the reply to a successful open, and
// Received carries bytes read from the device.
TJSON Reply(const std::string& id, const TJSON& data) { return {{"id", id}, {"type", "message"}, {"data", data}}; }
TJSON Closing(const std::string& id) { return {{"id", id}, {"type", "message"}, {"last", true}}; }
TJSON Opened(const std::string& id = "s1") { return Reply(id, {{"result", "Open"}}); }
TJSON Received(const std::string& bytes, const std::string& id = "s1") { return Reply(id, {{"data", bytes}}); }

class SerialHandler : public ::testing::Test {
 protected:
  // Registration order matters: factories are cleared and the device handlers registered before
  // the manager is created. The long open timeout keeps tests that wait for a late port from
  // ending on the timeout instead.
  void SetUp() override {
    EnsureTestApplication();
    ClearSubscriberFactories();
    RegisterDeviceHandlers();
    FServices->SerialOpenTimeout = 30s;
    FManager = TSubscriberManager::Create(FServices, FConnection);
  }
  // Ends the connection, then drops the subscribers and the factories, so the next test starts
  // with no handlers and an empty registry.
  void TearDown() override {
    FConnection->End();
    FManager->ClearSubscribers();
    ClearSubscriberFactories();
  }
  // Later "serial" handlers get a stand-in port on FLine.
  void UseFakePort() {
    // The lambda captures the current FLine by value, so a test that replaces FLine must call
    // UseFakePort again for later handlers to get the new line.
    RegisterSubscriberFactory(TMessageKind::mkSerial, [line = FLine](std::shared_ptr<TSubscriberManager> manager,
                                                                     TMessageKind kind, const std::string& id) {
      return std::make_shared<TFakePortHandler>(std::move(manager), kind, id, line);
    });
  }
  void Send(const TJSON& data, const std::string& id = "s1") {
    // The serial settings or command are encoded to text first and carried as a string inside the
    // envelope, so they are encoded twice, as the page sends them.
    FManager->HandleTextMessage(ToWireText(TJSON{{"id", id}, {"type", "serial"}, {"data", ToWireText(data)}}));
  }
  // One read at the stand-in port.
  void Arrive(const std::string& bytes) {
    ASSERT_NE(FLine->Port, nullptr);
    FLine->Port->Arrive(bytes);
  }
  std::vector<TJSON> Texts() const { return FConnection->TextFrames(); }
  // Yields null when no subscriber has the id or it is not a serial handler, so tests use it to
  // check whether a conversation still exists.
  std::shared_ptr<TSerialHandler> Handler(const std::string& id = "s1") const {
    return std::dynamic_pointer_cast<TSerialHandler>(FManager->FindSubscriber(id));
  }

  // Records the prompts shown to the user; tests check that only ports that can never be serial
  // ports, and the open timeout, prompt.
  TPromptsScope FPrompts;
  std::shared_ptr<TAgentServices> FServices = std::make_shared<TAgentServices>();
  std::shared_ptr<TRecordingConnection> FConnection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TSubscriberManager> FManager;
  std::shared_ptr<TFakeSerialLine> FLine = std::make_shared<TFakeSerialLine>();
};

// Each bad setting must throw kErrorSerialParameters out of the message handling, before any frame
// is sent or any subscriber is kept.
TEST_F(SerialHandler, RefusedSettingsRaiseWithoutAReply) {
  TJSON base = Settings("/dev/ttyVLMRnone");
  std::vector<std::pair<const char*, TJSON>> changes = {
      {"stop_bits", nullptr},  // missing
      {"parity", 5},         {"data_bits", -2}, {"data_bits", 4}, {"stop_bits", 3},   {"parity", -1},
      {"baud_rate", 0},      {"port", ""},      {"flow_control", 4}, {"flow_control", -1}, {"stop_bits", "1"},
  };
  for (const auto& [key, value] : changes) {
    TJSON data = base;
    // A null value in the list stands for removing the key, which is how the missing stop_bits
    // case is built.
    if (value.is_null())
      data.erase(key);
    else
      data[key] = value;
    SCOPED_TRACE(data.dump());
    try {
      Send(data);
      // Reached only when Send returned without throwing, that is, when the bad setting was
      // accepted.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), kErrorSerialParameters);
    }
    EXPECT_EQ(FConnection->FrameCount(), 0u);
    EXPECT_EQ(FManager->SubscriberCount(), 0u);
  }
}

TEST_F(SerialHandler, AcceptedNumbersReachThePortUnchanged) {
  UseFakePort();
  // Any flow-control number but -1 up to 3 is taken; the baud rate is any number but 0.
  Send({{"port", "/dev/fake"}, {"baud_rate", 12345}, {"data_bits", 1}, {"flow_control", -5}, {"parity", 2},
        {"stop_bits", 2}});
  EXPECT_EQ(Texts(), std::vector<TJSON>{Opened()});
  EXPECT_EQ(FLine->Device, "/dev/fake");
  EXPECT_EQ(FLine->BaudRate, 12345);
  EXPECT_EQ(FLine->DataBits, db7bits);
  // Compared as a raw integer because -5 matches no named flow-control value and must reach the
  // port unchanged.
  EXPECT_EQ(static_cast<int32_t>(FLine->FlowControl), -5);
  EXPECT_EQ(FLine->Parity, pEven);
  EXPECT_EQ(FLine->StopBits, sbTwo);
  // With no "end" key in the settings, the receive delimiter is CR LF.
  EXPECT_EQ(Handler()->EndDelimiter(), "\r\n");
}

TEST_F(SerialHandler, APortThatIsThereOpensAtOnce) {
  TPtyPair pty;
  Send(Settings(pty.DevicePath()));
  EXPECT_EQ(Texts(), std::vector<TJSON>{Opened()});
  ASSERT_TRUE(Handler());
  EXPECT_TRUE(Handler()->Opened());
  EXPECT_TRUE(pty.DeviceOpen());
}

TEST_F(SerialHandler, APortThatAppearsLaterIsReportedAsSoonAsItOpens) {
  TPtyPair pty;
  TScratchDir dir;
  std::string link = dir.File("ttyVLMR0");
  // The link does not exist yet, so the handler cannot open it and sends nothing; the port is
  // tried again until it appears.
  Send(Settings(link));
  EXPECT_EQ(FConnection->FrameCount(), 0u);
  // What comes before the port is open waits for it; other work goes on meanwhile.
  Send({{"data", "early "}});
  bool linked = false;
  QObject scope;  // the timer goes with the test, whatever happens
  // After two seconds the link is created pointing at the pseudo-terminal, standing for a device
  // plugged in while the handler keeps trying.
  QTimer::singleShot(2000, &scope, [&] {
    std::filesystem::create_symlink(pty.DevicePath(), link);
    linked = true;
  });
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() > 0; }));
  EXPECT_TRUE(linked);
  EXPECT_EQ(Texts(), std::vector<TJSON>{Opened()});
  Send({{"data", "now"}});
  // The data sent before the open must reach the device before the data sent after it.
  ASSERT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable() == "early now"; }));
}

TEST_F(SerialHandler, MessagesWhileOpeningAreServedInOrderOnceOpen) {
  UseFakePort();
  // The first three open attempts fail and the fourth succeeds, hence the four attempts expected
  // below.
  FLine->FailAttempts = 3;
  FLine->CTS = true;
  Send(Settings("/dev/fake"));
  Send({{"data", "one "}});
  Send({{"rts", true}, {"data", "two "}});
  Send({{"cts", true}});
  Send({{"data", "three"}, {"dtr", false}});
  EXPECT_EQ(FConnection->FrameCount(), 0u);
  // While the port is not open no line change has been made, and no message has been answered.
  EXPECT_TRUE(FLine->Calls.empty());
  ASSERT_TRUE(RunEventsUntil([&] { return FLine->Written == "one two three"; }));
  EXPECT_EQ(FLine->OpenAttempts, 4);
  // The queued messages are served in the order they came; the cts question is answered only once
  // the port is open, after the Open reply.
  EXPECT_EQ(FLine->Calls, (std::vector<std::string>{"rts=1", "cts", "dtr=0"}));
  EXPECT_EQ(Texts(), (std::vector<TJSON>{Opened(), Reply("s1", {{"cts", true}})}));
  // Later messages are served as they come.
  Send({{"data", "!"}});
  ASSERT_TRUE(RunEventsUntil([&] { return FLine->Written == "one two three!"; }));
}

TEST_F(SerialHandler, CloseWhileOpeningStopsTheAttempts) {
  UseFakePort();
  // A negative count keeps every attempt failing, so the port never opens during this test.
  FLine->FailAttempts = -1;
  Send(Settings("/dev/fake"));
  Send({{"data", "never"}});
  ASSERT_TRUE(RunEventsUntil([&] { return FLine->OpenAttempts >= 2; }));
  Send({{"close", true}});
  EXPECT_EQ(Texts(), std::vector<TJSON>{Closing("s1")});
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
  // Once closed, no further open attempts may follow: the count taken here must not grow over the
  // next 300 ms.
  int attempts = FLine->OpenAttempts;
  RunEventsFor(300ms);
  EXPECT_EQ(FLine->OpenAttempts, attempts);
  EXPECT_EQ(FLine->Written, "");
  EXPECT_TRUE(FPrompts->Asked().empty());
}

// An error frame on an id, with the message text as its data.
TJSON ErrorOf(const std::string& id, const std::string& text) { return {{"id", id}, {"type", "error"}, {"data", text}}; }

// What waits for the port counts whole messages, also those without "data"; past a bound the
// conversation ends with its error, and the connection goes on.
TEST_F(SerialHandler, WaitingPastItsBoundEndsTheConversationOnly) {
  TPtyPair pty;
  // A real, open conversation on the same connection; it must survive every case below.
  Send(Settings(pty.DevicePath()), "live");  // another conversation of the page
  ASSERT_EQ(Texts().back(), Opened("live"));
  UseFakePort();
  FLine->FailAttempts = -1;
  const std::string refused = "Could not write to port /dev/fake. Too much waits for the port to open";
  struct TCase {
    const char* Name;
    std::vector<TJSON> Taken;
    TJSON Refused;
  };
  // The first two cases show that members other than "data" count toward the bound; the third
  // takes data 4096 bytes below the bound and then adds 8192, which goes past it; the fourth fills
  // the message count.
  const TCase cases[] = {
      {"a message without data, larger than the bound", {}, {{"pad", std::string(kSerialMaxWaitingBytes, 'x')}}},
      {"members that are no data count", {{{"data", "x"}, {"pad", std::string(kSerialMaxWaitingBytes / 2, 'p')}}},
       {{"pad", std::string(kSerialMaxWaitingBytes / 2, 'q')}}},
      {"data up to the bound", {{{"data", std::string(kSerialMaxWaitingBytes - 4096, 'd')}}}, {{"data", std::string(8192, 'e')}}},
      {"many small messages", std::vector<TJSON>(kSerialMaxWaitingMessages, TJSON{{"rts", true}}), {{"rts", true}}},
  };
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string id = "w" + std::to_string(number++);
    Send(Settings("/dev/fake"), id);
    for (const TJSON& message : c.Taken) Send(message, id);
    ASSERT_TRUE(Handler(id));
    // What was taken so far stays within the byte bound; only the next message goes over it.
    EXPECT_LE(Handler(id)->WaitingBytes(), kSerialMaxWaitingBytes);
    size_t before = FConnection->FrameCount();
    Send(c.Refused, id);
    std::vector<TJSON> texts = Texts();
    // The refused message produces exactly two frames, the error and then the closing message, and
    // the handler is removed.
    ASSERT_EQ(texts.size(), before + 2);
    EXPECT_EQ(texts[before], ErrorOf(id, refused));
    EXPECT_EQ(texts[before + 1], Closing(id));
    EXPECT_FALSE(Handler(id));
  }
  EXPECT_TRUE(FPrompts->Asked().empty());
  EXPECT_EQ(FManager->SubscriberCount(), 1u);
  Send({{"data", "still here"}}, "live");
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable() == "still here"; }));
}

TEST_F(SerialHandler, AConnectionsConversationsShareOneBoundOfWaiting) {
  UseFakePort();
  FLine->FailAttempts = -1;
  const TJSON almostAMebibyte = {{"data", std::string(1000 * 1024, 'm')}};
  // Each waiting message is counted here as its data plus at most 256 bytes of other content, so
  // this many conversations fit under the connection's bound and one more goes past it.
  const size_t fit = kSerialMaxConnectionWaitingBytes / (1000 * 1024 + 256);
  for (size_t i = 0; i < fit; ++i) {
    Send(Settings("/dev/fake"), "c" + std::to_string(i));
    Send(almostAMebibyte, "c" + std::to_string(i));
  }
  EXPECT_EQ(FConnection->FrameCount(), 0u);
  Send(Settings("/dev/fake"), "over");
  Send(almostAMebibyte, "over");
  std::vector<TJSON> expected = {
      ErrorOf("over", "Could not write to port /dev/fake. Too much waits for the ports of this connection to open"),
      Closing("over")};
  EXPECT_EQ(Texts(), expected);
  // The refused conversation is removed; the ones that fit stay and keep waiting.
  EXPECT_EQ(FManager->SubscriberCount(), fit);

  // Another connection has a bound of its own.
  auto otherConnection = std::make_shared<TRecordingConnection>();
  auto other = TSubscriberManager::Create(FServices, otherConnection);
  for (const TJSON& data : {Settings("/dev/fake"), almostAMebibyte})
    other->HandleTextMessage(ToWireText(TJSON{{"id", "o"}, {"type", "serial"}, {"data", ToWireText(data)}}));
  EXPECT_EQ(otherConnection->FrameCount(), 0u);
  EXPECT_EQ(other->SubscriberCount(), 1u);
  otherConnection->End();

  // What a conversation held is given back when it ends.
  Send({{"close", true}}, "c0");
  Send(Settings("/dev/fake"), "again");
  Send(almostAMebibyte, "again");
  // No error follows the closing of c0: the conversation that ended gave back its share, and
  // "again" fits in its place.
  EXPECT_EQ(Texts().back(), Closing("c0"));
  EXPECT_EQ(FManager->SubscriberCount(), fit);
}

TEST_F(SerialHandler, AConnectionHoldsABoundedNumberOfConversations) {
  UseFakePort();
  FLine->FailAttempts = -1;
  // Every attempt fails, so these conversations all stay open and waiting, filling the
  // connection's conversation limit.
  for (size_t i = 0; i < kSerialMaxConnectionConversations; ++i) Send(Settings("/dev/fake"), "p" + std::to_string(i));
  EXPECT_EQ(FConnection->FrameCount(), 0u);
  Send(Settings("/dev/fake"), "one more");
  std::vector<TJSON> expected = {
      ErrorOf("one more", "Could not open the port /dev/fake. Too many serial conversations on this connection"),
      Closing("one more")};
  EXPECT_EQ(Texts(), expected);
  EXPECT_TRUE(FPrompts->Asked().empty());
  EXPECT_EQ(FManager->SubscriberCount(), kSerialMaxConnectionConversations);
  // The id is free, and so is a place once a conversation has ended.
  Send({{"close", true}}, "p0");
  Send(Settings("/dev/fake"), "one more");
  EXPECT_EQ(FManager->SubscriberCount(), kSerialMaxConnectionConversations);
  EXPECT_TRUE(Handler("one more"));
  // Three frames: the error and closing for the refused "one more", then the closing of p0; the
  // new "one more" has not opened, so it has sent nothing yet.
  EXPECT_EQ(FConnection->FrameCount(), 3u);
}

// Written bytes wait in the port's buffer until the event loop hands them to the device:
// closing at once must not lose them.
TEST_F(SerialHandler, EveryWrittenByteReachesTheDeviceBeforeThePortCloses) {
  UseFakePort();
  Send(Settings("/dev/fake"));
  Send({{"data", "last words\r\n"}});
  Send({{"close", true}});
  // The close is in progress while the written bytes still wait to go out, so the handler still
  // exists.
  EXPECT_TRUE(Handler()->Closing());
  Send({{"data", "too late"}});  // the conversation is ending: not written
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 2; }));
  EXPECT_EQ(Texts(), (std::vector<TJSON>{Opened(), Closing("s1")}));
  EXPECT_EQ(FLine->Written, "last words\r\n");
  // Nothing that was written was dropped; everything went to the device before the close.
  EXPECT_EQ(FLine->Dropped, "");
  EXPECT_TRUE(FLine->ClosedAfterOpen);
  EXPECT_EQ(FManager->SubscriberCount(), 0u);

  // The same when the page goes away right after writing.
  FLine = std::make_shared<TFakeSerialLine>();
  UseFakePort();
  Send(Settings("/dev/fake"), "s2");
  Send({{"data", "bye"}}, "s2");
  // Ending the connection removes the subscriber at once, yet the port keeps draining "bye" before
  // it closes.
  FConnection->End();
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
  ASSERT_TRUE(RunEventsUntil([&] { return FLine->ClosedAfterOpen; }));
  EXPECT_EQ(FLine->Written, "bye");
  EXPECT_EQ(FLine->Port, nullptr);  // the handler went with its port
}

TEST_F(SerialHandler, ADeviceThatTakesNothingIsReportedAtTheClose) {
  // How long the close waits for a stalled device to take the pending bytes before it gives up and
  // reports the Timeout error.
  FServices->SerialCloseStall = 300ms;
  UseFakePort();
  Send(Settings("/dev/fake"));
  FLine->Stalled = true;
  Send({{"data", "stuck"}});
  Send({{"close", true}});
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 3; }));
  std::vector<TJSON> expected = {
      Opened(), {{"id", "s1"}, {"type", "error"}, {"data", "Could not write to port /dev/fake. Timeout"}}, Closing("s1")};
  EXPECT_EQ(Texts(), expected);
  EXPECT_EQ(FLine->Written, "");
  // The stalled bytes are dropped at the close, not written.
  EXPECT_EQ(FLine->Dropped, "stuck");
  EXPECT_FALSE(FLine->Active);
}

// Only a missing or busy device is tried again: these fail at once.
TEST_F(SerialHandler, PortsThatCanNeverBeSerialPortsFailAtOnce) {
  TScratchDir dir;
  std::string file = dir.File("regular");
  WriteWholeFile(file, "not a port\n");
  TPtyPair pty;
  // A pseudo-terminal master of our own, reached through its descriptor's link.
  TUniqueFd masterFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(masterFd);
  std::string master = "/proc/self/fd/" + std::to_string(masterFd.Get());
  int n = 0;
  for (const std::string& port : {file, dir.Path(), std::string("/dev/null"), std::string("/dev/zero"),
                                  std::string("/dev/tty"), std::string("/dev/ptmx"), master}) {
    SCOPED_TRACE(port);
    std::string id = "bad" + std::to_string(n++);
    size_t before = FConnection->FrameCount();
    auto start = std::chrono::steady_clock::now();
    Send(Settings(port), id);
    // Allowed up to two seconds to see the error and closing frames, but the check below requires
    // them in under one second, so no retry happens for these paths.
    ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() >= before + 2; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::string message = "Could not open the port " + port + ". It is not a serial port";
    std::vector<TJSON> texts = Texts();
    EXPECT_EQ(texts[before], (TJSON{{"id", id}, {"type", "error"}, {"data", message}}));
    EXPECT_EQ(texts[before + 1], Closing(id));
    ASSERT_FALSE(FPrompts->Asked().empty());
    EXPECT_EQ(FPrompts->Asked().back().Text, message);
    EXPECT_EQ(FManager->SubscriberCount(), 0u);
  }
  // The terminal end of a pseudo-terminal is one, as a socat pair's ends are.
  Send(Settings(pty.DevicePath()), "good");
  EXPECT_EQ(Texts().back(), Opened("good"));
}

TEST_F(SerialHandler, APortThatNeverOpensEndsWithTheTimeoutError) {
  // The port file is never created, so after 300 ms of failed attempts the conversation ends with
  // the Timeout error.
  FServices->SerialOpenTimeout = 300ms;
  TScratchDir dir;
  std::string port = dir.File("ttyNever");
  Send(Settings(port));
  EXPECT_EQ(FManager->SubscriberCount(), 1u);
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() >= 2; }));
  std::string message = "Could not open the port " + port + ". Timeout";
  std::vector<TJSON> expected = {{{"id", "s1"}, {"type", "error"}, {"data", message}}, Closing("s1")};
  EXPECT_EQ(Texts(), expected);
  auto asked = FPrompts->Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Text, message);
  // The prompt shown to the user is of the error type and carries the same text as the error
  // frame.
  EXPECT_EQ(asked[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}

TEST_F(SerialHandler, CloseEndsTheConversationAndWritesNothing) {
  UseFakePort();
  const std::string id = "serial01";  // 8 bytes: a binary message can name it too
  Send(Settings("/dev/fake"), id);
  // A false close is ignored and its data is written; a close that is not a boolean, on the next
  // line, is ignored too.
  Send({{"close", false}, {"data", "kept"}}, id);
  Send({{"close", "yes"}}, id);
  // A binary message on the id is ignored, of a known kind or not, and so is a "data" that is
  // no object.
  TMemoryStream binary(std::string("cpj\x02", 4) + "data" + "xx" + id);
  FManager->HandleBinaryMessage(binary);
  TMemoryStream unknown(std::string("zzzz") + "data" + "xx" + id);
  FManager->HandleBinaryMessage(unknown);
  // The data string parses to a JSON array, not an object, so it is ignored.
  FManager->HandleTextMessage(ToWireText(TJSON{{"id", id}, {"type", "serial"}, {"data", "[\"data\"]"}}));
  // With close true the data in the same message is not written: only "kept" reaches the device.
  Send({{"close", true}, {"data", "dropped"}}, id);
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 2; }));
  EXPECT_EQ(FLine->Written, "kept");
  EXPECT_TRUE(FLine->ClosedAfterOpen);
  EXPECT_EQ(Texts(), (std::vector<TJSON>{Opened(id), Closing(id)}));
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
  // The id is free again.
  Send(Settings("/dev/fake"), id);
  EXPECT_EQ(Texts().back(), Opened(id));
}

TEST_F(SerialHandler, DataBothWaysOverAPseudoTerminal) {
  TPtyPair pty;
  Send(Settings(pty.DevicePath()));
  Send({{"data", "h\xC3\xA9llo \xE2\x82\xAC"}});
  // Ten bytes is the whole string sent, so the wait ends once all of it has arrived.
  ASSERT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable().size() >= 10; }));
  EXPECT_EQ(pty.Received, "h\xC3\xA9llo \xE2\x82\xAC");

  // O, then K CR LF: one message with all four bytes. Then a character split across reads.
  pty.Write("O");
  // "O" alone holds no delimiter, so it stays in the receive buffer and nothing is sent yet.
  ASSERT_TRUE(RunEventsUntil([&] { return Handler()->RxBuffer() == "O"; }));
  pty.Write("K\r\n\xE2\x82");
  ASSERT_TRUE(RunEventsUntil([&] { return Handler()->RxBuffer() == "\xE2\x82"; }));
  // "OK\r\n" goes out as one piece: the held "O" joins the read that brought the delimiter, while
  // the trailing incomplete character stays buffered.
  EXPECT_EQ(Texts().back(), Received("OK\r\n"));
  pty.Write("\xAC\r\n");
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 3; }));
  EXPECT_EQ(Texts().back(), Received("\xE2\x82\xAC\r\n"));
  EXPECT_EQ(Handler()->RxBuffer(), "");
}

TEST_F(SerialHandler, ReceivedDataGoesOutInPiecesHoldingTheDelimiter) {
  struct TCase {
    const char* Name;
    TJSON End;  // null: not given
    std::vector<std::string> Reads;
    std::vector<std::string> Sent;
    std::string Left;
  };
  // Each case lists the reads arriving at the port, the pieces that must go out, and what must be
  // left in the receive buffer afterwards.
  const TCase cases[] = {
      {"piece, delimiter and more in one read", nullptr, {"ab\r\ncd"}, {"ab\r\ncd"}, ""},
      {"delimiter across reads", nullptr, {"abc\r", "\nxyz"}, {"abc\r\nxyz"}, ""},
      {"no delimiter yet", nullptr, {"abc", "def"}, {}, "abcdef"},
      {"a page's delimiter", "#", {"a", "b#c"}, {"ab#c"}, ""},
      {"a character split across reads", nullptr, {"\xE2\x82", "\xAC\r\n"}, {"\xE2\x82\xAC\r\n"}, ""},
      {"the rest of a character waits", nullptr, {"OK\r\n\xF0\x9F", "\x98\x80\r\n"}, {"OK\r\n", "\xF0\x9F\x98\x80\r\n"},
       ""},
      {"empty delimiter: each read as it comes", "", {"A\xE2", "\x82\xAC", "B"}, {"A", "\xE2\x82\xAC", "B"}, ""},
      {"empty delimiter, nothing whole yet", "", {"\xC3"}, {}, "\xC3"},
      {"bytes that are no UTF-8 are replaced", nullptr, {"\xFF(\xC3\r\n"}, {"\xEF\xBF\xBD(\xEF\xBF\xBD\r\n"}, ""},
  };
  UseFakePort();
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string id = "r" + std::to_string(number++);
    TJSON settings = Settings("/dev/fake");
    // A null End leaves out the "end" key, so the CR LF delimiter applies.
    if (!c.End.is_null()) settings["end"] = c.End;
    size_t before = FConnection->FrameCount();
    Send(settings, id);
    for (const std::string& read : c.Reads) Arrive(read);
    std::vector<TJSON> texts = Texts();
    // The frames of this case only, skipping its Opened reply, which is at position before.
    std::vector<TJSON> sent(texts.begin() + static_cast<long>(before) + 1, texts.end());
    std::vector<TJSON> expected;
    // Expected pieces go through the same wire encoding and parse as the recorded frames, so the
    // two compare equal as the page would see them.
    for (const std::string& piece : c.Sent) expected.push_back(TJSON::parse(ToWireText(Received(piece, id))));
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(Handler(id)->RxBuffer(), c.Left);
    // Each case closes its conversation so it does not affect the next one.
    Send({{"close", true}}, id);
  }
}

TEST_F(SerialHandler, TheReceiveBufferIsBounded) {
  UseFakePort();
  Send(Settings("/dev/fake"));
  // Ten bytes under the limit with no delimiter: only the Opened frame has been sent.
  Arrive(std::string(kSerialRxBufferLimit - 10, 'a'));
  EXPECT_EQ(FConnection->FrameCount(), 1u);
  Arrive(std::string(20, 'b'));
  ASSERT_EQ(FConnection->FrameCount(), 2u);
  // The next 20 bytes take the buffer past the limit, so all of it, limit minus 10 plus 20, that
  // is limit plus 10 bytes, goes out in one piece without a delimiter and the buffer empties.
  EXPECT_EQ(Texts().back()["data"]["data"].get<std::string>().size(), kSerialRxBufferLimit + 10);
  EXPECT_EQ(Handler()->RxBuffer(), "");
}

TEST_F(SerialHandler, ModemLinesAreServedOnlyWithoutFlowControl) {
  UseFakePort();
  FLine->CTS = true;
  Send(Settings("/dev/fake", 0));
  // Served in a fixed order; a question is answered with the line's state, not with its value.
  Send({{"dsr", true}, {"dtr", true}, {"cts", false}, {"rts", true}, {"data", "z"}});
  EXPECT_EQ(FLine->Calls, (std::vector<std::string>{"rts=1", "cts", "dtr=1", "dsr"}));
  EXPECT_EQ(Texts(), (std::vector<TJSON>{Opened(), Reply("s1", {{"cts", true}}), Reply("s1", {{"dsr", false}})}));
  EXPECT_TRUE(RunEventsUntil([&] { return FLine->Written == "z"; }));
  // Values of another type are skipped.
  Send({{"rts", 1}, {"cts", "x"}, {"dtr", nullptr}});
  EXPECT_EQ(FLine->Calls.size(), 4u);
  Send({{"close", true}});

  for (int flow : {1, 2, 3, -5}) {
    SCOPED_TRACE(flow);
    // Kept in a local because the lambda below must see this iteration's line even after FLine
    // changes.
    auto line = FLine = std::make_shared<TFakeSerialLine>();
    UseFakePort();
    size_t before = FConnection->FrameCount();
    Send(Settings("/dev/fake", flow));
    Send({{"rts", true}, {"cts", true}, {"dtr", false}, {"dsr", true}, {"data", "w"}});
    // With any flow control but 0, none of the line commands is served and no question is
    // answered; the data is still written.
    EXPECT_TRUE(line->Calls.empty());
    EXPECT_TRUE(RunEventsUntil([&] { return line->Written == "w"; }));
    EXPECT_EQ(FConnection->FrameCount(), before + 1);  // only the Open reply
    Send({{"close", true}});
  }
}

TEST_F(SerialHandler, AFailingLineChangeEndsTheConnection) {
  TPtyPair pty;  // a pseudo-terminal has no modem lines
  Send(Settings(pty.DevicePath()));
  // The pseudo-terminal refuses the rts change, and the ESerialError escapes from message handling
  // rather than ending only this conversation.
  EXPECT_THROW(Send({{"rts", true}}), ESerialError);
}

// A device that goes away ends its own conversation, with the error on its id: the read
// wording when nothing of the page's was under way, the write wording when written bytes had
// not all gone out (or a message was being served). The connection goes on.
TEST_F(SerialHandler, ADeviceThatGoesAwayEndsItsConversationOnly) {
  TPtyPair pty;
  Send(Settings(pty.DevicePath()), "live");
  ASSERT_EQ(Texts().back(), Opened("live"));
  const std::string readGone = "Could not read from port /dev/fake. The device is gone";
  const std::string writeGone = "Could not write to port /dev/fake. The device is gone";
  struct TCase {
    const char* Name;
    std::function<void(const std::string& id)> Lose;
    std::string Error;  // empty: only the closing message
  };
  // Reads FLine when called, so each case fails the port of its own fresh line.
  auto fail = [this] { FLine->Port->Fail(); };
  const TCase cases[] = {
      {"while the page only reads", [&](const std::string&) {
         Arrive("part of a piece");
         fail();
       }, readGone},
      {"with written bytes not out yet", [&](const std::string& id) {
         FLine->Stalled = true;
         Send({{"data", "stuck"}}, id);
         fail();
       }, writeGone},
      {"at a line change", [&](const std::string& id) {
         FLine->GoneAtLineChange = true;
         Send({{"rts", true}, {"data", "never written"}}, id);
       }, writeGone},
      {"while the close waits for the device", [&](const std::string& id) {
         FLine->Stalled = true;
         Send({{"data", "stuck"}}, id);
         Send({{"close", true}}, id);
         fail();
       }, writeGone},
  };
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FLine = std::make_shared<TFakeSerialLine>();
    UseFakePort();
    std::string id = "g" + std::to_string(number++);
    size_t before = FConnection->FrameCount();
    Send(Settings("/dev/fake"), id);
    c.Lose(id);
    std::vector<TJSON> texts = Texts();
    std::vector<TJSON> expected = {Opened(id), ErrorOf(id, c.Error), Closing(id)};
    EXPECT_EQ(std::vector<TJSON>(texts.begin() + static_cast<long>(before), texts.end()), expected);
    EXPECT_FALSE(Handler(id));
    EXPECT_TRUE(RunEventsUntil([&] { return FLine->Port == nullptr; }));  // the handler went with its port
    EXPECT_EQ(FLine->Written, "");
  }
  EXPECT_TRUE(FPrompts->Asked().empty());
  EXPECT_EQ(FManager->SubscriberCount(), 1u);
  Send({{"data", "still here"}}, "live");
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable() == "still here"; }));

  // After the end of the connection the port still drains; its loss lets the handler go.
  FLine = std::make_shared<TFakeSerialLine>();
  UseFakePort();
  Send(Settings("/dev/fake"), "ended");
  FLine->Stalled = true;
  Send({{"data", "stuck"}}, "ended");
  size_t frames = FConnection->FrameCount();
  FConnection->End();
  // The port outlives the ended connection while bytes wait for it.
  ASSERT_NE(FLine->Port, nullptr);
  fail();
  EXPECT_TRUE(RunEventsUntil([&] { return FLine->Port == nullptr; }));
  // The loss of the port after the end sends nothing more to the connection.
  EXPECT_EQ(FConnection->FrameCount(), frames);
}

// The same with real ports over pseudo-terminals whose other end goes away.
TEST_F(SerialHandler, APseudoTerminalThatHangsUpIsReportedOnItsId) {
  TPtyPair reading, writing;
  Send(Settings(reading.DevicePath()), "r");
  Send(Settings(writing.DevicePath()), "w");
  reading.Write("hello\r\n");
  // Three frames: two Opened replies and the received "hello\r\n" on "r".
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 3; }));
  EXPECT_EQ(Texts().back(), Received("hello\r\n", "r"));
  reading.CloseDriver();
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 5; }));
  std::vector<TJSON> texts = Texts();
  EXPECT_EQ(texts[3], ErrorOf("r", "Could not read from port " + reading.DevicePath() + ". The device is gone"));
  EXPECT_EQ(texts[4], Closing("r"));

  // More than the line holds: the rest waits in the port when the other end goes.
  Send({{"data", std::string(256 * 1024, 'w')}}, "w");
  RunEventsFor(100ms);
  // Some bytes must still be waiting in the port, so the hang-up is seen as a write failure, not a
  // read one.
  ASSERT_GT(Handler("w")->Serial()->BytesToWrite(), 0);
  writing.CloseDriver();
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 7; }));
  texts = Texts();
  EXPECT_EQ(texts[5], ErrorOf("w", "Could not write to port " + writing.DevicePath() + ". The device is gone"));
  EXPECT_EQ(texts[6], Closing("w"));
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}

TEST_F(SerialHandler, AWriteThePortRefusesEndsTheConversationOnly) {
  TPtyPair full, live;
  Send(Settings(full.DevicePath()), "full");
  Send(Settings(live.DevicePath()), "live");
  // The other end reads nothing: what the line cannot hold waits in the port, up to its bound.
  Send({{"data", std::string(600 * 1024, 'a')}}, "full");
  // The second write pushes what waits in the port past its bound, since the other end reads
  // nothing.
  Send({{"data", std::string(600 * 1024, 'b')}}, "full");
  std::vector<TJSON> expected = {
      Opened("full"), Opened("live"),
      ErrorOf("full", "Could not write to port " + full.DevicePath() + ". The device does not take the data written to it"),
      Closing("full")};
  EXPECT_EQ(Texts(), expected);
  // The refused conversation closed its device; the "live" one below still works.
  EXPECT_FALSE(full.DeviceOpen());
  Send({{"data", "fine"}}, "live");
  EXPECT_TRUE(RunEventsUntil([&] { return live.ReadAvailable() == "fine"; }));
}

// From {"close": true} on, nothing the device sends reaches the page, also while the close
// waits for the device to take the last bytes.
TEST_F(SerialHandler, NothingTheDeviceSendsAfterTheCloseReachesThePage) {
  UseFakePort();
  Send(Settings("/dev/fake"));
  // Held in the receive buffer since it has no delimiter; it must not be sent when the close
  // starts.
  Arrive("held without a delimiter");
  FLine->Stalled = true;
  Send({{"data", "last words"}});
  Send({{"close", true}});
  ASSERT_TRUE(Handler() && Handler()->Closing());
  Arrive("late\r\n");
  // A full buffer's worth, which would otherwise go out at the limit, must not reach the page
  // either.
  Arrive(std::string(kSerialRxBufferLimit, 'x'));
  RunEventsFor(50ms);
  EXPECT_EQ(Texts(), std::vector<TJSON>{Opened()});
  // Once the device takes data again, the pending bytes drain and the conversation closes.
  FLine->Stalled = false;
  ASSERT_TRUE(RunEventsUntil([&] { return FConnection->FrameCount() == 2; }));
  EXPECT_EQ(Texts(), (std::vector<TJSON>{Opened(), Closing("s1")}));
  EXPECT_EQ(FLine->Written, "last words");
}

TEST_F(SerialHandler, TheEndOfTheConnectionClosesThePort) {
  TPtyPair pty;
  Send(Settings(pty.DevicePath()));
  ASSERT_TRUE(pty.DeviceOpen());
  FConnection->End();
  EXPECT_FALSE(pty.DeviceOpen());
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
  // Only the Opened frame exists; the port was closed without sending anything after the end.
  EXPECT_EQ(Texts(), std::vector<TJSON>{Opened()});  // nothing goes to an ended connection
}

TEST_F(SerialHandler, AnEndedConnectionStopsTheAttemptsToOpen) {
  UseFakePort();
  FLine->FailAttempts = -1;
  Send(Settings("/dev/fake"));
  ASSERT_TRUE(RunEventsUntil([&] { return FLine->OpenAttempts >= 2; }));
  FConnection->End();
  int attempts = FLine->OpenAttempts;
  RunEventsFor(300ms);
  EXPECT_EQ(FLine->OpenAttempts, attempts);
  // The handler and its port are gone, so no attempt can follow.
  EXPECT_EQ(FLine->Port, nullptr);
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}

TEST_F(SerialHandler, AFailedReadStopsTheReportsOfThatPortOnly) {
  UseFakePort();
  Send(Settings("/dev/fake"));
  FLine->FailRead = true;
  // The failed read loses these bytes, and the port's later reads are not reported either.
  Arrive("lost\r\n");
  FLine->FailRead = false;
  Arrive("later\r\n");
  EXPECT_EQ(Texts(), std::vector<TJSON>{Opened()});
  Send({{"data", "still"}});
  // Writes still reach the device after the failed read.
  EXPECT_TRUE(RunEventsUntil([&] { return FLine->Written == "still"; }));
}

}  // namespace
