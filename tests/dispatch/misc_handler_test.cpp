/*
 * Tests the handler for fixed-reply requests (ping, about, update, fonts_list, serial_ports_list,
 * scanner_list, session_certificate) by driving a subscriber manager bound to a recording
 * connection. The fixture clears the handler factories, registers the misc handler, and builds a
 * manager over a shared services object. Ask sends one request and returns only the frames that
 * request added. Reply also checks that the conversation took exactly two frames, a data message
 * and a closing message, and returns the data. NewManager records each connection so TearDown can
 * clear its callbacks.
 */
#include "dispatch/misc_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/net/certificate_test_env.h"
#include "net/session_certificate.h"
#include "dispatch/subscriber_manager.h"
#include "tests/support/test_doubles.h"
#include "base/utilities.h"

namespace {

// The handler only passes these on, so tests use stand-in addresses, never objects.
int gStorageStandIn, gWatcherStandIn;
TCertStorage* StandInStorage() { return reinterpret_cast<TCertStorage*>(&gStorageStandIn); }
TScannersWatcher* StandInWatcher() { return reinterpret_cast<TScannersWatcher*>(&gWatcherStandIn); }

// The certificate and key texts carry the number given at construction, so a test can tell which
// creation answered; the second certificate made replies with "CERT 2" and "KEY 2".
class TFakeSessionCertificate : public TSessionCertificate {
 public:
  explicit TFakeSessionCertificate(int number) : FNumber(number) {}
  std::string DecryptEnvelopedBase64(const std::string&) override { return ""; }
  std::string CertificatePEM() const override { return "CERT " + std::to_string(FNumber); }
  std::string PublicKeyPEM() const override { return "KEY " + std::to_string(FNumber); }

 private:
  int FNumber;
};

class MiscHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSubscriberFactories();
    RegisterMiscHandler();
    FManager = NewManager(FConnection);
  }
  void TearDown() override {
    // Ended connections release their dispatchers, as the server's do.
    for (auto& connection : FConnections) connection->OnText = nullptr, connection->OnBinary = nullptr;
    ClearSubscriberFactories();
  }
  std::shared_ptr<TSubscriberManager> NewManager(std::shared_ptr<TRecordingConnection> connection,
                                                 std::shared_ptr<TCertStorage> storage = nullptr) {
    FConnections.push_back(connection);
    auto services = FServices;
    if (storage) {
      services = std::make_shared<TAgentServices>(*FServices);
      services->CAStorage = storage;
    }
    return TSubscriberManager::Create(services, connection);
  }
  // Sends one request and returns the frames it produced.
  std::vector<TJSON> Ask(const std::string& type, const std::string& id = "1",
                         std::shared_ptr<TSubscriberManager> manager = nullptr,
                         std::shared_ptr<TRecordingConnection> connection = nullptr) {
    // A manager passed in must come with its own connection, because frames are counted on that
    // connection.
    if (!manager) manager = FManager, connection = FConnection;
    size_t before = connection->FrameCount();
    // The request's "data" is sent as the text "{}", not as an object.
    manager->HandleTextMessage(ToWireText(TJSON{{"id", id}, {"type", type}, {"data", "{}"}}));
    std::vector<TJSON> frames = connection->TextFrames();
    // If the connection had recorded 4 frames and the request added 2, this returns frames 4 and 5
    // only.
    return std::vector<TJSON>(frames.begin() + static_cast<long>(before), frames.end());
  }
  // The two frames of a conversation: the reply's data, and the closing message.
  TJSON Reply(const std::string& type, const std::string& id = "1") {
    std::vector<TJSON> frames = Ask(type, id);
    EXPECT_EQ(frames.size(), 2u);
    // Returning early after the failed check keeps the indexing below from running on a short
    // vector.
    if (frames.size() != 2) return nullptr;
    EXPECT_EQ(frames[1].dump(), (TJSON{{"id", id}, {"type", "message"}, {"last", true}}).dump());
    EXPECT_EQ(frames[0]["id"], id);
    EXPECT_EQ(frames[0]["type"], "message");
    return frames[0]["data"];
  }

  // The deleter does nothing because the pointer is the address of an int, which must never be
  // deleted as a TCertStorage.
  std::shared_ptr<TCertStorage> FStorage{StandInStorage(), [](TCertStorage*) {}};
  std::shared_ptr<TAgentServices> FServices = std::make_shared<TAgentServices>(
      TAgentServices{.CAStorage = FStorage, .MakeSessionCertificate = CreateSessionCertificate});
  std::shared_ptr<TRecordingConnection> FConnection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TSubscriberManager> FManager;
  std::vector<std::shared_ptr<TRecordingConnection>> FConnections;
};

TEST_F(MiscHandlerTest, FixedAnswers) {
  EXPECT_EQ(Ask("ping")[0].dump(), R"({"id":"1","type":"message","data":{"pong":null}})");
  EXPECT_EQ(Reply("about").dump(), (TJSON{{"result", GetAppVersion()}}).dump());
  EXPECT_EQ(Reply("update").dump(), R"({"result":"Not implemented yet"})");
  // A second request with the same id after the closing message is served again.
  EXPECT_EQ(Reply("ping").dump(), R"({"pong":null})");
  // Each fixed answer closes its conversation at once, so no handler is left registered.
  EXPECT_EQ(FManager->SubscriberCount(), 0u);
}

TEST_F(MiscHandlerTest, FontsInTheOrderGiven) {
  EXPECT_EQ(Reply("fonts_list").dump(), R"({"result":[]})");  // no font list: none
  FServices->FontFamilies = [] { return std::vector<std::string>{"DejaVu Serif", "DejaVu Sans"}; };
  EXPECT_EQ(Reply("fonts_list").dump(), R"({"result":["DejaVu Serif","DejaVu Sans"]})");
}

TEST_F(MiscHandlerTest, SerialPortsAreTheTtyEntriesOfTheFolder) {
  TScratchDir dev;
  // "tty" counts, but "console" and "xtty1" do not: only names beginning with "tty" are listed.
  for (const char* name : {"ttyS0", "ttyUSB1", "tty", "console", "xtty1"}) WriteWholeFile(dev.File(name), "");
  std::filesystem::create_directories(dev.File("pts/tty9"));  // not searched
  FServices->SerialDeviceDir = dev.Path();
  TJSON result = Reply("serial_ports_list")["result"];
  // Compared as a set because the order of directory entries is not fixed.
  std::set<std::string> ports(result.begin(), result.end());
  EXPECT_EQ(ports, (std::set<std::string>{dev.File("ttyS0"), dev.File("ttyUSB1"), dev.File("tty")}));

  // A folder that does not exist gives an empty list rather than an error.
  FServices->SerialDeviceDir = dev.File("missing");
  EXPECT_EQ(Reply("serial_ports_list").dump(), R"({"result":[]})");
}

TEST_F(MiscHandlerTest, ScannerList) {
  std::vector<std::string> names;
  int asked = 0;
  FServices->ScannerNames = [&] {
    ++asked;
    if (names.empty()) throw std::runtime_error("SANE is not available");
    return names;
  };
  // Without a scanners watcher no scanner is asked.
  EXPECT_EQ(Reply("scanner_list").dump(), R"({"result":[]})");
  EXPECT_EQ(asked, 0);

  FServices->ScannersWatcher = StandInWatcher();
  // The manager is rebuilt after the watcher is set, and only then is ScannerNames called.
  FManager = NewManager(FConnection);
  std::vector<TJSON> frames = Ask("scanner_list", "2");
  ASSERT_EQ(frames.size(), 2u);
  // The exception's message becomes the data of an error frame, which is still followed by the
  // closing message.
  EXPECT_EQ(frames[0].dump(), R"({"id":"2","type":"error","data":"SANE is not available"})");
  EXPECT_EQ(frames[1]["last"], true);

  names = {"test:0", "test:1"};
  EXPECT_EQ(Reply("scanner_list", "3").dump(), R"({"result":["test:0","test:1"]})");
}

TEST_F(MiscHandlerTest, SessionCertificateIsMadeOncePerConnection) {
  TPromptsScope prompts;
  int made = 0;
  TCertStorage* seen = nullptr;
  FServices->MakeSessionCertificate = [&](TCertStorage& ca) {
    seen = &ca;
    // The first call throws, so request 1 fails. Request 2 makes certificate 2, and request 3
    // reuses it. A new connection's manager then makes certificate 3, which brings the count to 3.
    if (++made == 1) throw std::runtime_error("The CA storage holds no certificate");
    return std::make_shared<TFakeSessionCertificate>(made);
  };
  std::vector<TJSON> failed = Ask("session_certificate");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].dump(), R"({"id":"1","type":"error","data":"The CA storage holds no certificate"})");
  EXPECT_EQ(FManager->SessionCertificate(), nullptr);
  // A failure to make the certificate goes only to the page as an error frame; no box is asked.
  EXPECT_TRUE(prompts->Asked().empty());  // nothing on the screen

  EXPECT_EQ(Reply("session_certificate", "2").dump(), R"({"result":{"certificate":"CERT 2","public_key":"KEY 2"}})");
  EXPECT_EQ(Reply("session_certificate", "3").dump(), R"({"result":{"certificate":"CERT 2","public_key":"KEY 2"}})");
  EXPECT_EQ(seen, FStorage.get());

  auto other = std::make_shared<TRecordingConnection>();
  std::vector<TJSON> frames = Ask("session_certificate", "4", NewManager(other), other);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["data"]["result"]["certificate"], "CERT 3");
  EXPECT_EQ(made, 3);
}

// These services have no CAStorage, so the request is answered with an error frame.
TEST_F(MiscHandlerTest, SessionCertificateWithoutStorageIsAnError) {
  auto services = std::make_shared<TAgentServices>();
  services->MakeSessionCertificate = [](TCertStorage&) { return std::make_shared<TFakeSessionCertificate>(1); };
  auto connection = std::make_shared<TRecordingConnection>();
  FConnections.push_back(connection);
  auto manager = TSubscriberManager::Create(services, connection);
  std::vector<TJSON> frames = Ask("session_certificate", "1", manager, connection);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "error");
}

TEST_F(MiscHandlerTest, RealSessionCertificateAndItsPublicKeyForm) {
  SetRSAKeyGenerator(SharedTestKey);
  auto storage = std::make_shared<TCertStorage>();
  storage->Add(CreateCACertificate());
  auto connection = std::make_shared<TRecordingConnection>();
  auto manager = NewManager(connection, storage);
  std::vector<TJSON> first = Ask("session_certificate", "1", manager, connection);
  std::vector<TJSON> second = Ask("session_certificate", "2", manager, connection);
  // The generator is reset before the assertions so that a failing ASSERT, which returns early,
  // cannot leave it set for later tests.
  SetRSAKeyGenerator(nullptr);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  const TJSON& result = first[0]["data"]["result"];
  EXPECT_EQ(result, second[0]["data"]["result"]);
  // The order of the keys is checked as well as their values: "certificate" must come first.
  EXPECT_EQ(result.begin().key(), "certificate");
  EXPECT_EQ(result["certificate"].get<std::string>().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  std::string key = result["public_key"];
  std::vector<std::string> lines;
  // The loop runs while start is at most the size, so a trailing line feed would add an empty last
  // line and fail the END check below.
  for (size_t start = 0, end; start <= key.size(); start = end + 1) {
    end = key.find('\n', start);
    if (end == std::string::npos) end = key.size();
    lines.push_back(key.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "-----BEGIN RSA PUBLIC KEY-----");
  EXPECT_EQ(lines.back(), "-----END RSA PUBLIC KEY-----");  // no line feed after it
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
}

}  // namespace
