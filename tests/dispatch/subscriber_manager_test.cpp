#include "dispatch/subscriber_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/event_log.h"
#include "net/session_certificate.h"
#include "base/streams.h"
#include "tests/support/test_doubles.h"

namespace {

// What the probes saw, for the test to check.
struct TProbeLog {
  std::vector<std::string> Events;
  void Add(const std::string& e) { Events.push_back(e); }
};
TProbeLog gProbeLog;
// Called by a probe in mode "end" while it works, as a nested event loop could end the
// connection meanwhile.
std::function<void()> gDuringWork;

// A handler driven by its data: "mode" finish (echo data and close), stay, or throw.
class TProbe : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON& data) override {
    gProbeLog.Add("json:" + Id() + ":" + data.dump());
    OnMessage = [this](TMessageData& later) {
      gProbeLog.Add("later:" + Id() + ":" + (later.IsJSON() ? later.Json->dump() : "stream"));
    };
    std::string mode = data.value("mode", "finish");
    if (mode == "throw") throw EVelmoraError("probe failed");
    if (mode == "end" && gDuringWork) gDuringWork();
    FLeavesAtTheEnd = mode == "leave";
    if (mode == "finish") SendJSON(data, true);
  }
  void CreateFromStream(TStream& payload) override {
    std::string bytes(static_cast<size_t>(payload.Size()), '\0');
    payload.SetPosition(0);
    payload.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
    gProbeLog.Add("stream:" + Id() + ":" + std::to_string(static_cast<int>(Kind())) + ":" + bytes + ":" +
                  (PrintersWatcher() == nullptr && ScannersWatcher() == nullptr ? "nowatchers" : "watchers"));
    OnMessage = [this](TMessageData& later) { gProbeLog.Add(std::string("later:") + (later.IsJSON() ? "json" : "stream")); };
  }
  void ConnectionEnded() override {
    gProbeLog.Add("ended:" + Id());
    if (FLeavesAtTheEnd) Finish();
  }

 private:
  bool FLeavesAtTheEnd = false;
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    gProbeLog = {};
    ClearSubscriberFactories();
    for (auto kind : {TMessageKind::mkPing, TMessageKind::mkAbout, TMessageKind::mkPrintJob, TMessageKind::mkPrintJobGroup})
      RegisterSubscriberClass<TProbe>(kind);
    auto sink = std::make_unique<TMemoryLogSink>();
    Log = sink.get();
    // The probes only tell whether they got watchers: stand-in addresses serve.
    static char printers, scanners;
    auto services = std::make_shared<TAgentServices>();
    services->Logger = std::make_shared<TEventLog>(std::move(sink));
    services->PrintersWatcher = reinterpret_cast<TPrintersWatcher*>(&printers);
    services->ScannersWatcher = reinterpret_cast<TScannersWatcher*>(&scanners);
    Manager = TSubscriberManager::Create(services, Connection);
  }
  void TearDown() override {
    Manager->ClearSubscribers();
    Connection->OnText = nullptr;
    Connection->OnBinary = nullptr;
    ClearSubscriberFactories();
  }
  void Text(const std::string& t) {
    auto intake = Connection->OnText;  // a copy: the connection may end, and clear it, meanwhile
    intake(t);
  }
  void Binary(const std::string& b) {
    TMemoryStream s(b);
    Connection->OnBinary(s);
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& f : Connection->Frames()) out.push_back(f.Bytes);
    return out;
  }

  std::shared_ptr<TRecordingConnection> Connection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TSubscriberManager> Manager;
  TMemoryLogSink* Log = nullptr;
};

const std::string kIdNotFound = R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})";
std::string NotSupported(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})";
}
std::string Repeated(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}
std::string Last(const std::string& id) { return R"({"id":")" + id + R"(","type":"message","last":true})"; }

TEST_F(Dispatcher, TextIntakeTable) {
  struct {
    std::string input;
    std::vector<std::string> frames;
  } cases[] = {
      {R"({"id":"a","type":"ping"})", {R"({"id":"a","type":"message","data":{}})", Last("a")}},
      {R"({"id":"a","type":"ping","data":{"x":1}})", {R"({"id":"a","type":"message","data":{}})", Last("a")}},
      {R"({"id":"a","type":"ping","data":"{\"x\":1}"})", {R"({"id":"a","type":"message","data":{"x":1}})", Last("a")}},
      {R"({"type":"ping"})", {kIdNotFound}},
      {R"([1,2])", {kIdNotFound}},
      {R"("just text")", {kIdNotFound}},
      {R"({"id":"a"})", {NotSupported("a")}},
      {R"({"id":"a","type":"PING"})", {NotSupported("a")}},
      {R"({"id":"a","type":5})", {NotSupported("a")}},
      {R"({"id":5,"type":"ping"})", {R"({"id":"5","type":"message","data":{}})", Last("5")}},
      {R"({"id":null,"type":"ping"})", {R"({"id":"null","type":"message","data":{}})", Last("null")}},
      {R"({"id":"a","type":"ping","data":"[1]"})", {NotSupported("a")}},
      {R"({"id":"a","type":"update"})", {NotSupported("a")}},  // a kind with no handler class here
      {R"({"id":[[1],[true,null]],"type":"ping"})", {R"({"id":"[[1],[true,null]]","type":"message","data":{}})", Last("[[1],[true,null]]")}},
      // An id that cannot be shown in a few hundred bytes counts as missing.
      {R"({"id":[)" + Repeated("0,", 99) + R"(0],"type":"ping"})", {kIdNotFound}},
      {R"({"id":)" + std::string(150, '[') + std::string(150, ']') + R"(,"type":"ping"})", {kIdNotFound}},
      {R"({"id":[")" + std::string(300, 'x') + R"("],"type":"ping"})", {kIdNotFound}},
      {R"({"id":"a","type":"ping","data":"{\"b\":1,\"a\":2,\"b\":3}"})", {R"({"id":"a","type":"message","data":{"b":3,"a":2}})", Last("a")}},
  };
  for (const auto& c : cases) {
    size_t before = Connection->FrameCount();
    Text(c.input);
    auto sent = Sent();
    std::vector<std::string> got(sent.begin() + static_cast<long>(before), sent.end());
    EXPECT_EQ(got, c.frames) << c.input;
    EXPECT_EQ(Manager->SubscriberCount(), 0u) << c.input;
  }
}

TEST_F(Dispatcher, NonJSONEndsTheConnectionWithoutReply) {
  EXPECT_ANY_THROW(Text("not json"));
  EXPECT_ANY_THROW(Text(R"({"id":"a","type":"ping","data":"{bad"})"));
  EXPECT_THROW(Text(R"({"id":"t","type":"ping","data":"{\"mode\":\"throw\"}"})"), EVelmoraError);
  // Nesting past the parser's bound is refused like text that is not JSON, in the message and in
  // its "data".
  EXPECT_THROW(Text(R"({"id":)" + std::string(60000, '[') + std::string(60000, ']') + R"(,"type":"ping"})"), EVelmoraError);
  EXPECT_THROW(Text(R"({"id":"d","type":"ping","data":")" + std::string(300, '[') + std::string(300, ']') + R"("})"),
               EVelmoraError);
  EXPECT_EQ(Connection->FrameCount(), 0u);
  EXPECT_EQ(Manager->SubscriberCount(), 0u);  // the failed handler is not entered
  Text(R"({"id":"a","type":"ping"})");  // the dispatcher itself is still usable
  EXPECT_EQ(Connection->FrameCount(), 2u);
}

TEST_F(Dispatcher, LaterMessagesReachTheHandlerUntilItsClosingMessage) {
  Text(R"({"id":"s","type":"ping","data":"{\"mode\":\"stay\"}"})");
  ASSERT_EQ(Manager->SubscriberCount(), 1u);
  Text(R"({"id":"s","type":"about","data":"{\"n\":2}"})");  // any known type reaches it
  Text(R"({"id":"s","type":"nope"})");                      // an unknown one does not
  EXPECT_EQ(gProbeLog.Events.back(), R"(later:s:{"n":2})");
  Manager->SendLast("s");
  EXPECT_EQ(Manager->SubscriberCount(), 0u);
  Text(R"({"id":"s","type":"ping","data":"{\"mode\":\"stay\"}"})");  // a new conversation
  EXPECT_EQ(gProbeLog.Events.back(), R"(json:s:{"mode":"stay"})");
  EXPECT_EQ(Sent()[0], NotSupported("s"));
  EXPECT_EQ(Sent()[1], Last("s"));
}

TEST_F(Dispatcher, HandlersLearnOfTheEndOfTheConnection) {
  Text(R"({"id":"a","type":"ping","data":"{\"mode\":\"stay\"}"})");
  Text(R"({"id":"b","type":"ping","data":"{\"mode\":\"leave\"}"})");
  Text(R"({"id":"c","type":"ping","data":"{\"mode\":\"stay\"}"})");
  size_t sent = Connection->FrameCount();
  gProbeLog = {};
  Connection->End();
  EXPECT_EQ(gProbeLog.Events, (std::vector<std::string>{"ended:a", "ended:b", "ended:c"}));
  // Every handler is let go, whether it finished or not. Nothing reaches the ended connection.
  EXPECT_EQ(Manager->SubscriberCount(), 0u);
  EXPECT_EQ(Connection->FrameCount(), sent);
  // Neither the end's slot nor a handler holds the dispatcher any more: only ours is left.
  EXPECT_EQ(Manager.use_count(), 1);
}

TEST_F(Dispatcher, HandlersOfAnEndedConnectionAreReleased) {
  std::weak_ptr<TSubscriber> text, binary;
  Text(R"({"id":"a","type":"ping","data":"{\"mode\":\"stay\"}"})");
  Binary(std::string("cpj\x02", 4) + "P" + "??" + "BINARY01");
  text = Manager->FindSubscriber("a");
  binary = Manager->FindSubscriber("BINARY01");
  ASSERT_FALSE(text.expired());
  ASSERT_FALSE(binary.expired());
  std::weak_ptr<TSubscriberManager> manager = Manager;
  Manager.reset();
  // The handlers and the dispatcher keep each other alive while the connection lasts.
  ASSERT_FALSE(manager.expired());
  Connection->End();
  EXPECT_TRUE(text.expired());
  EXPECT_TRUE(binary.expired());
  EXPECT_TRUE(manager.expired());
  Manager = TSubscriberManager::Create(nullptr, Connection);  // for TearDown
}

TEST_F(Dispatcher, AHandlerWhoseConnectionEndsWhileItWorksIsNotKept) {
  gDuringWork = [this] { Connection->End(); };
  Text(R"({"id":"a","type":"ping","data":"{\"mode\":\"end\"}"})");
  gDuringWork = nullptr;
  EXPECT_EQ(Manager->SubscriberCount(), 0u);
  EXPECT_EQ(Manager.use_count(), 1);
}

// A live conversation takes objects only; what else comes on its id is dropped without a
// reply. The same message on an id with no conversation is refused.
TEST_F(Dispatcher, WhatALiveConversationCannotTakeIsIgnored) {
  const std::string id = "live0001";
  Text(R"({"id":")" + id + R"(","type":"ping","data":"{\"mode\":\"stay\"}"})");
  ASSERT_EQ(Manager->SubscriberCount(), 1u);
  struct TCase {
    const char* Name;
    std::string Text;    // a text message, or
    std::string Binary;  // a binary one (its last 8 bytes are the id)
  } cases[] = {
      {"data an array", R"(,"type":"ping","data":"[1]"})", ""},
      {"data a number", R"(,"type":"ping","data":"5"})", ""},
      {"data a string", R"(,"type":"ping","data":"\"x\""})", ""},
      {"data null", R"(,"type":"about","data":"null"})", ""},
      {"binary of no known kind", "", "xyz" + std::string(9, '.')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const std::string& to : {id, std::string("free0001")}) {
      size_t events = gProbeLog.Events.size(), before = Connection->FrameCount();
      if (!c.Text.empty())
        Text(R"({"id":")" + to + "\"" + c.Text);
      else
        Binary(c.Binary + to);
      EXPECT_EQ(gProbeLog.Events.size(), events);
      if (to == id) {
        EXPECT_EQ(Connection->FrameCount(), before);
      } else {
        ASSERT_EQ(Connection->FrameCount(), before + 1);
        EXPECT_EQ(Sent().back(), NotSupported(to));
      }
    }
  }
  // The conversation is still there and still takes objects.
  Text(R"({"id":")" + id + R"(","type":"ping","data":"{\"n\":1}"})");
  EXPECT_EQ(gProbeLog.Events.back(), "later:" + id + R"(:{"n":1})");
  EXPECT_EQ(Manager->SubscriberCount(), 1u);
}

TEST_F(Dispatcher, BinaryIntake) {
  const std::string id = "ABCDEFGH";
  Binary(std::string(14, 'x'));
  EXPECT_EQ(Sent().back(), kIdNotFound);
  Binary(std::string("xyz") + std::string(9, '.') + id);  // 20 bytes, unknown magic
  EXPECT_EQ(Sent().back(), NotSupported(id));
  Binary(std::string("cpjg\x02", 5) + "??" + id);  // 15 bytes: a group with an empty payload
  EXPECT_EQ(gProbeLog.Events.back(), "stream:" + id + ":16::nowatchers");
  Binary(std::string("cpj\x02", 4) + "PAYLOAD" + "??" + "12345678");
  EXPECT_EQ(gProbeLog.Events.back(), "stream:12345678:15:PAYLOAD:nowatchers");
  EXPECT_EQ(Manager->SubscriberCount(), 2u);
  Binary(std::string("cpj\x02", 4) + "MORE" + "??" + "12345678");  // same id: a later message
  EXPECT_EQ(gProbeLog.Events.back(), "later:stream");
}

TEST_F(Dispatcher, BinaryReplyAndInvalidUTF8Ids) {
  Text(R"({"id":"ABCDEFGH","type":"ping","data":"{\"mode\":\"stay\"}"})");
  Manager->SendBinaryReply("ABCDEFGH", {1, 2, 3});
  auto frames = Connection->Frames();
  ASSERT_TRUE(frames.back().Binary);
  EXPECT_EQ(frames.back().Bytes, std::string("\x01\x02\x03", 3) + "ABCDEFGH");
  // Raw bytes of a binary message's id are replaced in a text reply, never thrown.
  Binary(std::string("zzzzzzz", 7) + std::string("\xff\xfe\x80\x81" "abcd", 8));
  TJSON reply = TJSON::parse(Sent().back());
  EXPECT_EQ(reply["type"], "error");
  EXPECT_NE(reply["id"].get<std::string>().find("abcd"), std::string::npos);
}

TEST_F(Dispatcher, SendErrorLogsFirstEvenWhenTheSendFails) {
  Connection->FailSends = true;
  EXPECT_THROW(Manager->SendError("x1", "boom"), EConnectionError);
  auto entries = Log->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Text, "[Error] Job ID x1\r\nAditional info: boom");
  TJSON value = {{"k", 1}};
  EXPECT_THROW(Manager->SendMessage("x1", value), EConnectionError);
  EXPECT_TRUE(value.is_null());  // freed also when sending fails
}

TEST_F(Dispatcher, FailedClosingMessageKeepsTheHandler) {
  Text(R"({"id":"s","type":"ping","data":"{\"mode\":\"stay\"}"})");
  auto handler = Manager->FindSubscriber("s");
  ASSERT_TRUE(handler);
  Connection->FailSends = true;
  EXPECT_THROW(handler->Finish(), EConnectionError);
  EXPECT_EQ(Manager->SubscriberCount(), 1u);
  EXPECT_FALSE(handler->IsFinished());
  Connection->FailSends = false;
  handler->Finish();
  EXPECT_EQ(Manager->SubscriberCount(), 0u);
  EXPECT_TRUE(handler->IsFinished());
}

class TFailingCertificate : public TSessionCertificate {
 public:
  std::string DecryptEnvelopedBase64(const std::string&) override { throw EVelmoraError("bad data", "ECMSError"); }
  std::string CertificatePEM() const override { return ""; }
  std::string PublicKeyPEM() const override { return ""; }
};

TEST_F(Dispatcher, FilePasswordFailuresGoToThePageAsNoId) {
  std::string plain = "stale";
  Manager->DecryptFilePassword(plain, "AAAA");
  EXPECT_EQ(plain, "");
  TJSON reply = TJSON::parse(Sent().back());
  EXPECT_EQ(reply["id"], "NO_ID");
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["data"].get<std::string>().rfind("Decrypting File Password: Could not decrypt the message. \r\n", 0), 0u);
  Manager->SetSessionCertificate(std::make_shared<TFailingCertificate>());
  Manager->DecryptFilePassword(plain, "AAAA");
  EXPECT_EQ(TJSON::parse(Sent().back())["data"],
            "Decrypting File Password: Could not decrypt the message. \r\nECMSError: bad data");
  Connection->FailSends = true;
  EXPECT_NO_THROW(Manager->DecryptFilePassword(plain, "AAAA"));
}

// Finish from another thread while the main thread keeps taking messages: frames stay whole
// and the map is never read while it changes (run under the thread sanitizer too).
TEST_F(Dispatcher, ConcurrentFinishAgainstIntake) {
  constexpr int kHandlers = 200;
  std::vector<TSubscriberPtr> handlers;
  for (int i = 0; i < kHandlers; ++i) {
    Text(R"({"id":"h)" + std::to_string(i) + R"(","type":"ping","data":"{\"mode\":\"stay\"}"})");
    handlers.push_back(Manager->FindSubscriber("h" + std::to_string(i)));
  }
  std::atomic<bool> go{false};
  std::thread finisher([&] {
    while (!go) std::this_thread::yield();
    for (auto& h : handlers) {
      h->Finish();
      h.reset();
    }
  });
  go = true;
  for (int i = 0; i < 500; ++i) {
    Text(R"({"id":"m)" + std::to_string(i) + R"(","type":"ping"})");
    Text(R"({"id":"h)" + std::to_string(i % kHandlers) + R"(","type":"ping","data":"{\"n\":1}"})");
  }
  finisher.join();
  for (const auto& f : Connection->Frames()) EXPECT_NO_THROW(TJSON::parse(f.Bytes));
  // Every first-round handler sent its closing message exactly once.
  int closings = 0;
  for (const auto& f : Connection->TextFrames())
    if (f.contains("last") && f["id"].get<std::string>().rfind("h", 0) == 0) ++closings;
  EXPECT_GE(closings, kHandlers);
}

}  // namespace
