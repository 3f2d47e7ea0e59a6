// The TLS WebSocket server over real sockets: a generated certificate, a test main thread and
// a raw client that controls every byte the page sends.
#include "net/https_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/event_log.h"
#include "base/json.h"
#include "tests/support/wait_until.h"
#include "tests/support/main_thread_executor.h"
#include "tests/support/raw_ws_client.h"
#include "base/streams.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_doubles.h"
#include "base/utilities.h"

using namespace std::chrono_literals;

namespace {

// gcc names the sanitizers with macros; the slow or memory-keeping ones change a few checks.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTSan = true;
#else
constexpr bool kUnderTSan = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
// Its quarantine keeps freed blocks (OpenSSL's per-record buffers) resident on purpose.
constexpr bool kUnderASan = true;
#else
constexpr bool kUnderASan = false;
#endif

bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port of the test range (25000-25499, or VLMR_TEST_PORTS "first-last") that nothing uses
// (netstat shows nothing and it binds).
int FreePort() {
  static std::mt19937 random(static_cast<unsigned>(::getpid()));
  int first = 25000, last = 25499;
  if (const char* range = std::getenv("VLMR_TEST_PORTS")) std::sscanf(range, "%d-%d", &first, &last);
  std::string netstat = RunProcess({"/usr/bin/netstat", "-an"}, true).Output;
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = first + static_cast<int>(random() % static_cast<unsigned>(last - first + 1));
    if (!NetstatShowsListener(netstat, port) && CanBind(port)) return port;
  }
  throw std::runtime_error("no free port in " + std::to_string(first) + "-" + std::to_string(last));
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The names in a folder, without "." and "..".
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A listening socket that keeps a port busy.
struct TPortHolder {
  int Fd;
  explicit TPortHolder(int port) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(Fd, 4) != 0)
      throw std::runtime_error("cannot hold port");
  }
  ~TPortHolder() { Release(); }
  void Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
};

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Sockets and files of the temporary folder that a child process would inherit.
std::vector<std::string> InheritableDescriptors(const std::string& tempDir) {
  std::vector<std::string> found;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    char target[512] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    if (what.rfind("socket:", 0) == 0 || what.rfind(tempDir, 0) == 0) found.push_back(what);
  }
  return found;
}

const TTestCertificates& Certificates() {
  static const TTestCertificates certificates = MakeTestCertificates();
  return certificates;
}

TServerCredentials Credentials() {
  return {Certificates().ServerPEM, Certificates().CAPEM, Certificates().ServerKeyPEM};
}

// Pages from this origin are admitted when the test says so, not in the accept question.
constexpr const char* kLaterOrigin = "https://later.test";

class HTTPSServerTest : public ::testing::Test {
 protected:
  struct TBinary {
    std::string Content;
    std::string Path;
    unsigned Mode = 0, FolderMode = 0;  // of the file and its folder while it was handed over
  };

  void SetUp() override {
    auto sink = std::make_unique<TMemoryLogSink>();
    FSink = sink.get();
    FLog = std::make_shared<TEventLog>(std::move(sink));
  }

  void TearDown() override { StopServer(); }

  // Starts the server with the main form's shape of handlers: the accept decision installs
  // per-connection handlers that answer "echo:" + text and "bin:" + size.
  void StartServer(bool waitServing = true) {
    Locked([&] { FListenerStates.clear(); });
    FPort = FreePort();
    FServer = std::make_unique<THTTPSServerListeningThread>(FPort, Credentials(), FMain.Poster(), FLog);
    FServer->PortWaitPause = [] { std::this_thread::sleep_for(50ms); };
    FServer->TempFolder = TempFolder;
    if (Limits) FServer->Limits = *Limits;
    FServer->OnState = [this](uint8_t state) {
      std::lock_guard<std::mutex> lock(FLock);
      FListenerStates.push_back(state);
    };
    FServer->OnLog = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(FLock);
      FLogTexts.push_back(text);
    };
    FServer->OnAccept = [this](const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection,
                               TAcceptCompletion done) {
      EXPECT_TRUE(FMain.IsCurrent());
      if (WhileDeciding) WhileDeciding(connection);
      bool accept = Decide ? Decide(origin) : true;
      {
        std::lock_guard<std::mutex> lock(FLock);
        FOrigins.push_back(origin);
        FConnections.push_back(connection);
      }
      if (!accept) {
        done(false);
        return;
      }
      std::weak_ptr<THTTPSServerThread> weak = connection;
      connection->OnState = [this](uint8_t state) {
        std::lock_guard<std::mutex> lock(FLock);
        FStates.push_back(state);
      };
      connection->OnText = [this, weak](const std::string& text) {
        EXPECT_TRUE(FMain.IsCurrent());
        {
          std::lock_guard<std::mutex> lock(FLock);
          FTexts.push_back(text);
        }
        if (OnTextStep) OnTextStep(text);
        if (auto c = weak.lock()) c->SendText("echo:" + text);
      };
      if (Prepare) connection->OnTextPrepare = Prepare;
      connection->OnEnded = [this, weak] {
        EXPECT_TRUE(FMain.IsCurrent());
        auto c = weak.lock();
        EXPECT_TRUE(c && c->OnText);  // told before the slots are cleared
        std::lock_guard<std::mutex> lock(FLock);
        FEnded.push_back(c.get());
      };
      connection->OnBinary = [this, weak](TStream& message) {
        auto c = weak.lock();
        TBinary binary;
        binary.Path = c->TempFilePath();
        binary.Mode = ModeOf(binary.Path);
        binary.FolderMode = ModeOf(FolderOf(binary.Path));
        int64_t size = message.Size();
        if (size <= (1 << 20)) {
          binary.Content.resize(static_cast<size_t>(size));
          message.ReadBuffer(binary.Content.data(), size);
        }
        {
          std::lock_guard<std::mutex> lock(FLock);
          FBinaries.push_back(binary);
        }
        c->SendText("bin:" + std::to_string(size));
      };
      if (origin == kLaterOrigin) {
        std::lock_guard<std::mutex> lock(FLock);
        FLater.push_back({connection, done});  // answered by the test, later
        return;
      }
      connection->SendText("greeting");
      done(true);
    };
    FServer->Start();
    if (waitServing) {
      ASSERT_TRUE(WaitUntil([this] {
        return Locked([&] { return !FListenerStates.empty() && FListenerStates.back() == 1; });
      }));
    }
  }

  void StopServer() {
    FServer.reset();
    FMain.Run([] { return 0; });  // lets queued steps of the ended connections run
  }

  template <class F>
  auto Locked(F fn) -> decltype(fn()) {
    std::lock_guard<std::mutex> lock(FLock);
    return fn();
  }

  // Connects, upgrades with the given origin and reads the greeting.
  void OpenAccepted(TRawWsClient& client, const std::string& origin = "https://page.test") {
    ASSERT_TRUE(client.Connect("127.0.0.1", FPort)) << client.Error();
    ASSERT_TRUE(client.Open(origin));
    TRawWsClient::TFrame frame;
    ASSERT_TRUE(client.ReadMessage(frame));
    ASSERT_EQ(frame.Payload, "greeting");
  }

  std::string ReadText(TRawWsClient& client) {
    TRawWsClient::TFrame frame;
    if (!client.ReadMessage(frame)) return "<none>";
    return frame.Payload;
  }

  std::shared_ptr<THTTPSServerThread> Connection(size_t i) {
    return Locked([&] { return FConnections.at(i); });
  }

  // The server closes the page's connection with a close frame of this code and reason.
  static void ExpectClosedWith(TRawWsClient& page, int code, const std::string& reason) {
    TRawWsClient::TFrame close;
    page.SetTimeout(5000);
    page.ReadClose(close);
    EXPECT_EQ(close.Opcode, TRawWsClient::opClose);
    EXPECT_EQ(close.CloseCode(), code);
    EXPECT_EQ(close.Payload.substr(2), reason);
  }

  std::string LogText() {
    std::string text;
    for (const auto& entry : FSink->Entries()) text += entry.Text + "\n";
    return text;
  }

  bool LogHas(const std::string& part) {
    for (const auto& entry : FSink->Entries())
      if (entry.Text.find(part) != std::string::npos) return true;
    return false;
  }

  TScratchDir FTemp;
  TEnvScope FTempEnv{"TEMP", FTemp.Path()};
  TTestMainThread FMain;
  TMemoryLogSink* FSink = nullptr;
  std::shared_ptr<TEventLog> FLog;
  std::unique_ptr<THTTPSServerListeningThread> FServer;
  int FPort = 0;

  std::function<bool(const std::string&)> Decide;
  // Runs during the accept question, before Decide (the question is open while it runs).
  std::function<void(const std::shared_ptr<THTTPSServerThread>&)> WhileDeciding;
  std::function<void(const std::string&)> OnTextStep;
  std::function<std::function<void()>(const std::string&)> Prepare;
  std::optional<TServerLimits> Limits;
  std::string TempFolder;

  std::mutex FLock;
  std::vector<uint8_t> FListenerStates, FStates;
  std::vector<std::string> FLogTexts, FOrigins, FTexts;
  std::vector<TBinary> FBinaries;
  // The accept questions of pages from kLaterOrigin, waiting for the test to answer them.
  struct TLater {
    std::shared_ptr<THTTPSServerThread> Connection;
    TAcceptCompletion Done;
  };
  std::vector<TLater> FLater;
  std::vector<std::shared_ptr<THTTPSServerThread>> FConnections;
  std::vector<THTTPSServerThread*> FEnded;
};

TEST(HTTPSServerPeer, OnlyAddressesOfThisMachine) {
  const std::vector<std::string> local = {"192.168.1.20", "10.0.0.5"};
  struct TCase {
    const char* Address;
    bool Allowed;
  } cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true},     {"192.168.1.20", true}, {"10.0.0.5", true},
      {"192.168.1.21", false}, {"10.0.0.50", false}, {"128.0.0.1", false},   {"", false},
      {"not-an-address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalPeerAddress(c.Address, local), c.Allowed) << c.Address;
}

TEST(HTTPSServerCredentials, UnusableCertificateIsReported) {
  TTestMainThread main;
  TServerCredentials bad = Credentials();
  bad.PrivateKeyPEM = MakeTestCertificates().ServerKeyPEM;  // another key
  EXPECT_THROW(THTTPSServerListeningThread(25000, bad, main.Poster()), EVelmoraError);
  bad.CertificatePEM = "not a certificate";
  EXPECT_THROW(THTTPSServerListeningThread(25000, bad, main.Poster()), EVelmoraError);
}

TEST_F(HTTPSServerTest, OriginIsTakenByItsExactNameAndTrimmed) {
  StartServer();
  struct TCase {
    std::string Headers;
    bool Upgraded;
    std::string Origin;
  } cases[] = {
      {"Origin: https://a.test\r\n", true, "https://a.test"},
      {"Origin:    https://b.test   \r\n", true, "https://b.test"},
      {"X-First: 1\r\nOrigin: https://c.test\r\nOrigin: https://second.test\r\n", true, "https://c.test"},
      {"origin: https://d.test\r\n", false, ""},
      {"ORIGIN: https://e.test\r\n", false, ""},
      {"Origin:   \r\n", false, ""},
      {"", false, ""},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    TRawWsClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", FPort)) << client.Error();
    std::string head = client.Upgrade(c.Headers);
    if (c.Upgraded) {
      EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << c.Headers << head;
      ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return FOrigins.size() == asked + 1; }); }));
      EXPECT_EQ(Locked([&] { return FOrigins.back(); }), c.Origin);
      ++asked;
    } else {
      EXPECT_EQ(head, "") << c.Headers;  // closed after the headers, no upgrade
      EXPECT_TRUE(client.WaitClosed(2000));
    }
  }
  EXPECT_EQ(Locked([&] { return FOrigins.size(); }), asked);
}

TEST_F(HTTPSServerTest, RefusedPageGetsOnly403AndTheConnectionDrops) {
  Decide = [](const std::string& origin) { return origin == "https://good.test"; };
  StartServer();

  TRawWsClient good;
  OpenAccepted(good, "https://good.test");  // the accepted one gets its greeting

  // Refused, the page answers the close: the server drops TCP right after.
  TRawWsClient refused;
  ASSERT_TRUE(refused.Connect("127.0.0.1", FPort));
  ASSERT_TRUE(refused.Open("https://evil.test"));
  TRawWsClient::TFrame frame;
  ASSERT_TRUE(refused.ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, TRawWsClient::opClose);
  EXPECT_EQ(frame.CloseCode(), 403);
  refused.SendClose(1000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(refused.WaitClosed(3000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Refused, and the page never answers: dropped within a few seconds all the same.
  TRawWsClient silent;
  ASSERT_TRUE(silent.Connect("127.0.0.1", FPort));
  ASSERT_TRUE(silent.Open("https://evil.test"));
  ASSERT_TRUE(silent.ReadFrame(frame));
  EXPECT_EQ(frame.CloseCode(), 403);
  EXPECT_TRUE(silent.WaitClosed(6000));

  // The accepted connection is unaffected.
  ASSERT_TRUE(good.SendText("still here"));
  EXPECT_EQ(ReadText(good), "echo:still here");
}

// While the accept question is open the connection still reads: a page that sends at once is
// served after the answer, and a page that leaves ends the connection meanwhile, so that its
// OnEnded can tell whoever waits for the page (the ask form).
TEST_F(HTTPSServerTest, TheConnectionReadsWhileTheAcceptQuestionIsOpen) {
  std::promise<void> sent;
  std::shared_future<void> sentFuture = sent.get_future().share();
  WhileDeciding = [&](const std::shared_ptr<THTTPSServerThread>&) { sentFuture.wait_for(5s); };
  StartServer();
  TRawWsClient early;
  ASSERT_TRUE(early.Connect("127.0.0.1", FPort));
  ASSERT_TRUE(early.Open());
  ASSERT_TRUE(early.SendText("before the answer"));
  sent.set_value();
  EXPECT_EQ(ReadText(early), "greeting");
  EXPECT_EQ(ReadText(early), "echo:before the answer");

  for (bool closeFrame : {false, true}) {
    SCOPED_TRACE(closeFrame ? "close frame" : "TCP end");
    std::atomic<bool> endedDuringQuestion{false};
    std::atomic<THTTPSServerThread*> asked{nullptr};
    WhileDeciding = [&](const std::shared_ptr<THTTPSServerThread>& connection) {
      asked = connection.get();
      endedDuringQuestion = WaitUntil([&] { return connection->Ended(); });
    };
    TRawWsClient leaving;
    ASSERT_TRUE(leaving.Connect("127.0.0.1", FPort));
    ASSERT_TRUE(leaving.Open());
    if (closeFrame) {
      ASSERT_TRUE(leaving.SendClose(1001));
      EXPECT_TRUE(leaving.WaitClosed(5000));
    } else {
      leaving.Close();
    }
    // Its OnEnded, set when the question was answered, runs on the main thread after it.
    EXPECT_TRUE(WaitUntil([&] {
      return Locked([&] { return std::find(FEnded.begin(), FEnded.end(), asked.load()) != FEnded.end(); });
    }));
    EXPECT_TRUE(endedDuringQuestion);
  }
}

// The accept question is answered later (as after an ask form): meanwhile the page gets and
// is handed nothing, while other pages are served; a page that leaves before its answer is
// ended, and the late answer changes nothing; an answer dropped without a call refuses.
TEST_F(HTTPSServerTest, TheAcceptAnswerMayComeLater) {
  StartServer();
  auto waiting = [&] { return Locked([&] { return FLater.size(); }); };
  // Takes the oldest waiting question.
  auto takeLater = [&] {
    std::lock_guard<std::mutex> lock(FLock);
    TLater later = FLater.front();
    FLater.erase(FLater.begin());
    return later;
  };
  // Greets and admits, on the main thread, where the answer belongs.
  auto admit = [&](TLater& later) {
    FMain.Run([&] {
      later.Connection->SendText("greeting");
      later.Done(true);
      return 0;
    });
  };

  TRawWsClient later;
  ASSERT_TRUE(later.Connect("127.0.0.1", FPort));
  ASSERT_TRUE(later.Open(kLaterOrigin));
  ASSERT_TRUE(later.SendText("sent before the answer"));
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 1; }));
  TRawWsClient other;
  OpenAccepted(other);
  ASSERT_TRUE(other.SendText("meanwhile"));
  EXPECT_EQ(ReadText(other), "echo:meanwhile");
  later.SetTimeout(300);
  TRawWsClient::TFrame frame;
  EXPECT_FALSE(later.ReadFrame(frame)) << frame.Payload;
  EXPECT_TRUE(Locked([&] { return FTexts; }) == std::vector<std::string>{"meanwhile"});
  TLater question = takeLater();
  admit(question);
  FMain.Run([&] {
    question.Done(false);  // a second answer changes nothing
    return 0;
  });
  later.SetTimeout(5000);
  EXPECT_EQ(ReadText(later), "greeting");
  EXPECT_EQ(ReadText(later), "echo:sent before the answer");

  TRawWsClient leaving;
  ASSERT_TRUE(leaving.Connect("127.0.0.1", FPort));
  ASSERT_TRUE(leaving.Open(kLaterOrigin));
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 1; }));
  question = takeLater();
  THTTPSServerThread* left = question.Connection.get();
  leaving.Close();
  ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return std::count(FEnded.begin(), FEnded.end(), left) == 1; }); }));
  admit(question);
  EXPECT_EQ(Locked([&] { return std::count(FEnded.begin(), FEnded.end(), left); }), 1);

  TRawWsClient dropped;
  ASSERT_TRUE(dropped.Connect("127.0.0.1", FPort));
  ASSERT_TRUE(dropped.Open(kLaterOrigin));
  ASSERT_TRUE(WaitUntil([&] { return waiting() == 1; }));
  question = takeLater();
  question = TLater();  // the last copy of its completion goes unanswered
  ASSERT_TRUE(dropped.ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, TRawWsClient::opClose);
  EXPECT_EQ(frame.CloseCode(), 403);

  ASSERT_TRUE(other.SendText("still served"));
  EXPECT_EQ(ReadText(other), "echo:still served");
}

TEST_F(HTTPSServerTest, BinaryFragmentsAreDeliveredOnceWhole) {
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);

  // Three fragments: one delivery after the third, states 2 (per chunk read) then 1.
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opBinary, "abc", 3, false));
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opContinuation, "def", 3, false));
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opContinuation, "ghi", 3, true));
  EXPECT_EQ(ReadText(client), "bin:9");  // sent from inside the delivery, before the state 1
  ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return !FStates.empty() && FStates.back() == 1; }); }));
  std::string path;
  Locked([&] {
    ASSERT_EQ(FBinaries.size(), 1u);
    EXPECT_EQ(FBinaries[0].Content, "abcdefghi");
    path = FBinaries[0].Path;
    ASSERT_GE(FStates.size(), 2u);
    EXPECT_EQ(FStates.back(), 1);
    for (size_t i = 0; i + 1 < FStates.size(); ++i) EXPECT_EQ(FStates[i], 2);
    FStates.clear();
  });
  // Private to the user while it was handed over, and gone after the message.
  Locked([&] {
    EXPECT_EQ(FBinaries[0].Mode, 0600u);
    EXPECT_EQ(FBinaries[0].FolderMode, 0700u);
  });
  EXPECT_NE(path.rfind(FTemp.Path() + "/", 0), std::string::npos) << path;
  EXPECT_TRUE(WaitUntil([&] { return ModeOf(path) == 0; })) << path;

  // An empty final fragment ends the message it belongs to.
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opBinary, "xyz", 3, false));
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opContinuation, "", 0, true));
  EXPECT_EQ(ReadText(client), "bin:3");
  ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return !FStates.empty() && FStates.back() == 1; }); }));

  // A message left empty by its final fragment delivers nothing; the states still show.
  Locked([&] { FStates.clear(); });
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opBinary, "", 0, true));
  ASSERT_TRUE(client.SendText("sync"));
  EXPECT_EQ(ReadText(client), "echo:sync");
  Locked([&] {
    EXPECT_EQ(FBinaries.size(), 2u);
    EXPECT_EQ(FBinaries.back().Content, "xyz");
    EXPECT_EQ(FStates, (std::vector<uint8_t>{2, 1}));
  });
}

TEST_F(HTTPSServerTest, TextFragmentsAreDeliveredAsOneMessage) {
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opText, "{\"id\":", 6, false));
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opPing, "p", 1, true));  // control frames may interleave
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opContinuation, "\"a\",", 4, false));
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opContinuation, "\"x\":1}", 6, true));
  EXPECT_EQ(ReadText(client), "echo:{\"id\":\"a\",\"x\":1}");
  Locked([&] { EXPECT_EQ(FTexts, (std::vector<std::string>{"{\"id\":\"a\",\"x\":1}"})); });
}

TEST_F(HTTPSServerTest, TemporaryFilesArePrivateAndGoWithTheirMessage) {
  // Names planted in the shared temporary folder (links to nowhere) change nothing.
  for (int i = 1; i <= 50; ++i) ::symlink("/nonexistent", FTemp.File("tmpfile" + std::to_string(i)).c_str());
  StartServer();
  TRawWsClient first, second;
  OpenAccepted(first);
  OpenAccepted(second);
  // No file before a binary message arrives.
  Locked([&] {
    for (auto& c : FConnections) EXPECT_EQ(c->TempFilePath(), "");
  });

  // Two messages under way at once have a file each, in a folder of the server's own.
  ASSERT_TRUE(first.SendFrame(TRawWsClient::opBinary, "one", 3, false));
  ASSERT_TRUE(second.SendFrame(TRawWsClient::opBinary, "two", 3, false));
  std::vector<std::string> paths;
  ASSERT_TRUE(WaitUntil([&] {
    paths.clear();
    Locked([&] {
      for (auto& c : FConnections)
        if (!c->TempFilePath().empty()) paths.push_back(c->TempFilePath());
    });
    return paths.size() == 2;
  }));
  EXPECT_NE(paths[0], paths[1]);
  const std::string folder = FolderOf(paths[0]);
  EXPECT_EQ(FolderOf(paths[1]), folder);
  EXPECT_NE(folder, FTemp.Path());
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(Entries(folder).size(), 2u);
  // The listening socket, the accepted ones and the files are all close-on-exec.
  EXPECT_EQ(InheritableDescriptors(FTemp.Path()), std::vector<std::string>{});

  ASSERT_TRUE(first.SendFrame(TRawWsClient::opContinuation, "!", 1, true));
  ASSERT_TRUE(second.SendFrame(TRawWsClient::opContinuation, "!!", 2, true));
  EXPECT_EQ(ReadText(first), "bin:4");
  EXPECT_EQ(ReadText(second), "bin:5");
  Locked([&] {
    ASSERT_EQ(FBinaries.size(), 2u);
    for (auto& b : FBinaries) {
      EXPECT_EQ(FolderOf(b.Path), folder);
      EXPECT_EQ(b.Mode, 0600u);
    }
  });
  // Removed once handed over, and with a message cut off by the connection's end.
  EXPECT_TRUE(WaitUntil([&] { return Entries(folder).empty(); }));
  ASSERT_TRUE(first.SendFrame(TRawWsClient::opBinary, "part", 4, false));
  ASSERT_TRUE(WaitUntil([&] { return Entries(folder).size() == 1; }));
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return FServer->ConnectionCount() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return Entries(folder).empty(); }));

  // The private folder goes with the server.
  StopServer();
  EXPECT_EQ(ModeOf(folder), 0u);
}

TEST_F(HTTPSServerTest, ConfiguredTemporaryFolderIsMadePrivateAndClearedAtStart) {
  TempFolder = FTemp.File("own");
  ASSERT_EQ(::mkdir(TempFolder.c_str(), 0755), 0);
  WriteWholeFile(TempFolder + "/tmpfile1", "left by an earlier run");
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);
  EXPECT_EQ(ModeOf(TempFolder), 0700u);
  EXPECT_EQ(Entries(TempFolder), std::vector<std::string>{});
  ASSERT_TRUE(client.SendFrame(TRawWsClient::opBinary, "abc", 3, true));
  EXPECT_EQ(ReadText(client), "bin:3");
  Locked([&] { EXPECT_EQ(FolderOf(FBinaries.at(0).Path), TempFolder); });
  StopServer();
  EXPECT_EQ(ModeOf(TempFolder), 0700u);  // kept, empty
  EXPECT_EQ(Entries(TempFolder), std::vector<std::string>{});
}

TEST_F(HTTPSServerTest, FailingMessageEndsOnlyItsOwnConnection) {
  // The dispatcher raises on text that is not JSON; that ends the connection it came on.
  OnTextStep = [](const std::string& text) {
    TJSON parsed = TJSON::parse(text);
    (void)parsed;
  };
  StartServer();
  TRawWsClient bad, good;
  OpenAccepted(bad);
  OpenAccepted(good);
  ASSERT_TRUE(bad.SendText("this is not JSON"));
  EXPECT_TRUE(bad.WaitClosed(3000));
  ASSERT_TRUE(good.SendText("{}"));
  EXPECT_EQ(ReadText(good), "echo:{}");
  EXPECT_TRUE(WaitUntil([&] { return LogHas("ended:"); }));

  // The ended connection let go of its handlers, and later sends are dropped quietly.
  auto ended = Locked([&] { return FConnections[0]; });
  ASSERT_TRUE(WaitUntil([&] { return ended->Ended(); }));
  // The slots are cleared on the main thread after the end is known, so that is waited for too.
  EXPECT_TRUE(WaitUntil([&] { return FMain.Run([&] { return !ended->OnText && !ended->OnBinary && !ended->OnEnded; }); }));
  EXPECT_EQ(Locked([&] { return FEnded; }), std::vector<THTTPSServerThread*>{ended.get()});
  EXPECT_NO_THROW(ended->SendText("late"));

  // A text message over 64 MiB ends its connection too, without holding it all first (too
  // slow to check under the thread sanitizer, and nothing in it is about threads).
  if (kUnderTSan) return;
  TRawWsClient huge;
  OpenAccepted(huge);
  std::string chunk(1 << 20, 'a');
  bool sent = huge.SendFrame(TRawWsClient::opText, chunk.data(), chunk.size(), false);
  for (int i = 1; sent && i < 64; ++i)
    sent = huge.SendFrame(TRawWsClient::opContinuation, chunk.data(), chunk.size(), false);
  if (sent) huge.SendFrame(TRawWsClient::opContinuation, "a", 1, true);
  EXPECT_TRUE(huge.WaitClosed(10000));
  ASSERT_TRUE(good.SendText("{\"after\":1}"));
  EXPECT_EQ(ReadText(good), "echo:{\"after\":1}");
}

TEST_F(HTTPSServerTest, SendFromAnotherThreadDuringALongMainThreadStep) {
  std::atomic<bool> inStep{false};
  OnTextStep = [&](const std::string& text) {
    if (text != "long") return;
    inStep = true;
    std::this_thread::sleep_for(600ms);
    inStep = false;
  };
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);
  auto connection = Locked([&] { return FConnections[0]; });
  ASSERT_TRUE(client.SendText("long"));
  ASSERT_TRUE(WaitUntil([&] { return inStep.load(); }));

  // Many frames from two threads while the main thread is busy: each is whole, none waits for it.
  auto sender = [&](const std::string& tag) {
    for (int i = 0; i < 50; ++i) connection->SendText(tag + std::to_string(i) + std::string(3000, 'x'));
  };
  auto start = std::chrono::steady_clock::now();
  std::thread a(sender, "a"), b(sender, "b");
  a.join();
  b.join();
  EXPECT_TRUE(inStep.load()) << "the sends waited for the main thread";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Each sender's frames arrive whole and in its own order.
  int next[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    std::string text = ReadText(client);
    ASSERT_TRUE(!text.empty() && (text[0] == 'a' || text[0] == 'b')) << text.substr(0, 20);
    size_t digits = text.find('x');
    ASSERT_NE(digits, std::string::npos);
    EXPECT_EQ(text.size() - digits, 3000u);
    int& expected = next[text[0] - 'a'];
    EXPECT_EQ(std::stoi(text.substr(1, digits - 1)), expected);
    ++expected;
  }
  EXPECT_EQ(next[0], 50);
  EXPECT_EQ(next[1], 50);
  EXPECT_EQ(ReadText(client), "echo:long");

  // A frame over the queue limit waits until it is written, and arrives whole.
  std::vector<uint8_t> big(6 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  std::thread bigSender([&] { EXPECT_NO_THROW(connection->SendBinary(big)); });
  TRawWsClient::TFrame frame;
  ASSERT_TRUE(client.ReadMessage(frame));
  bigSender.join();
  EXPECT_EQ(frame.Opcode, TRawWsClient::opBinary);
  EXPECT_TRUE(frame.Payload == std::string(big.begin(), big.end()));
}

TEST_F(HTTPSServerTest, LargeBinaryMessageStreamsToTheFile) {
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);

  const size_t chunk = size_t(1) << 20;
  const size_t chunks = kUnderTSan ? 32 : 320;  // several hundred MiB; less under the slow sanitizer
  std::string data(chunk, '\0');
  for (size_t i = 0; i < chunk; ++i) data[i] = static_cast<char>(i * 7);
  long before = ResidentKiB();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      long now = ResidentKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  bool sent = true;
  for (size_t i = 0; sent && i < chunks; ++i)
    sent = client.SendFrame(i == 0 ? TRawWsClient::opBinary : TRawWsClient::opContinuation, data.data(), chunk,
                            i + 1 == chunks);
  ASSERT_TRUE(sent);
  client.SetTimeout(60000);
  EXPECT_EQ(ReadText(client), "bin:" + std::to_string(chunk * chunks));
  done = true;
  watch.join();
  if (!kUnderASan) {
    EXPECT_LT(peak - before, 48 * 1024) << "resident memory grew by " << (peak - before) / 1024 << " MiB";
  }
}

TEST_F(HTTPSServerTest, ServesTheChainAndNamesAndNothingBelowTLS12) {
  StartServer();
  WriteWholeFile(FTemp.File("ca.pem"), Certificates().CAPEM);
  const std::string target = "127.0.0.1:" + std::to_string(FPort);
  TProcessResult r = RunProcess({"/usr/bin/openssl", "s_client", "-connect", target, "-servername", "localhost",
                                 "-showcerts", "-CAfile", FTemp.File("ca.pem"), "-verify_hostname", "localhost",
                                 "-verify_return_error"},
                                true);
  ASSERT_TRUE(r.Started);
  EXPECT_NE(r.Output.find("0 s:CN = localhost"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("1 s:CN = Velmora Test CA"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Verified peername: localhost"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Verification: OK"), std::string::npos) << r.Output;

  TProcessResult old = RunProcess({"/usr/bin/openssl", "s_client", "-connect", target, "-tls1_1"}, true);
  EXPECT_FALSE(old.Ok());
  EXPECT_EQ(old.Output.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(HTTPSServerTest, TLSErrorsAreLoggedAndEndOnlyThatConnection) {
  StartServer();
  TRawWsClient plain;
  ASSERT_TRUE(plain.ConnectTcp("127.0.0.1", FPort));
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://page.test\r\n\r\n";
  ASSERT_EQ(::send(plain.Fd(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return !FLogTexts.empty(); }); }));
  EXPECT_EQ(Locked([&] { return FLogTexts[0].rfind("[ERROR] SSL Error. Code: ", 0); }), 0u);
  EXPECT_NE(Locked([&] { return FLogTexts[0].find(", IsFatal: true, Remote: false"); }), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return FServer->ConnectionCount() == 0; }));
  TRawWsClient good;
  OpenAccepted(good);
}

TEST_F(HTTPSServerTest, WaitsForTheBusyPortThenServes) {
  int port = FreePort();
  TPortHolder holder(port);
  FServer = std::make_unique<THTTPSServerListeningThread>(port, Credentials(), FMain.Poster(), FLog);
  FServer->PortWaitPause = [] { std::this_thread::sleep_for(50ms); };
  FServer->OnState = [this](uint8_t state) { Locked([&] { FListenerStates.push_back(state); }); };
  FServer->Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Locked([&] { return FListenerStates; }), std::vector<uint8_t>{0});
  holder.Release();
  ASSERT_TRUE(WaitUntil([&] { return Locked([&] { return FListenerStates.size() == 2; }); }));
  EXPECT_EQ(Locked([&] { return FListenerStates; }), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(FMain.Run([&] { return FServer->State(); }), 1);
}

TEST_F(HTTPSServerTest, FailedBindIsLoggedAndStateStaysZero) {
  int port = FreePort();
  TPortHolder holder(port);
  SetNetstatPath("/bin/true");  // the port looks free, so the bind meets the holder
  FServer = std::make_unique<THTTPSServerListeningThread>(port, Credentials(), FMain.Poster(), FLog);
  FServer->PortWaitPause = [] { std::this_thread::sleep_for(50ms); };
  FServer->OnState = [this](uint8_t state) { Locked([&] { FListenerStates.push_back(state); }); };
  FServer->OnLog = [this](const std::string& text) { Locked([&] { FLogTexts.push_back(text); }); };
  FServer->Start();
  bool logged = WaitUntil([&] { return Locked([&] { return !FLogTexts.empty(); }); });
  SetNetstatPath("/usr/bin/netstat");
  ASSERT_TRUE(logged);
  std::this_thread::sleep_for(100ms);
  Locked([&] {
    EXPECT_EQ(FLogTexts, std::vector<std::string>{kLogFailedToBind});
    EXPECT_EQ(FListenerStates, std::vector<uint8_t>{0});
  });
  EXPECT_TRUE(LogHas("Failed to bind socket to the port"));
}

TEST_F(HTTPSServerTest, EndingTheServerEndsItsConnections) {
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);
  auto connection = Locked([&] { return FConnections[0]; });
  auto start = std::chrono::steady_clock::now();
  FServer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(client.WaitClosed(2000));
  EXPECT_TRUE(connection->Ended());
  EXPECT_NO_THROW(connection->SendText("after the end"));
}

TEST_F(HTTPSServerTest, ConnectionsAndUnfinishedHandshakesAreBounded) {
  Limits = TServerLimits{};
  Limits->MaxConnections = 4;
  Limits->MaxHandshakes = 2;
  StartServer();
  // TCP connects that never start TLS: the oldest unfinished one makes room for each new one.
  TRawWsClient idle[3];
  for (auto& c : idle) ASSERT_TRUE(c.ConnectTcp("127.0.0.1", FPort)) << c.Error();
  EXPECT_TRUE(idle[0].RawClosedWithoutData(3000));
  EXPECT_TRUE(WaitUntil([&] { return FServer->ConnectionCount() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Dropped a connection from 127.0.0.1 that had not finished"); }));

  // Pages still get in, unfinished handshakes giving way, up to the limit of connections.
  TRawWsClient pages[5];
  for (int i = 0; i < 4; ++i) OpenAccepted(pages[i]);
  EXPECT_TRUE(idle[1].RawClosedWithoutData(3000));
  EXPECT_TRUE(idle[2].RawClosedWithoutData(3000));
  EXPECT_TRUE(WaitUntil([&] { return FServer->ConnectionCount() == 4u; }));
  // Past it, a new one is turned away with a line in the log; the others are unaffected.
  ASSERT_TRUE(pages[4].ConnectTcp("127.0.0.1", FPort));
  EXPECT_TRUE(pages[4].RawClosedWithoutData(3000));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Refused a connection from 127.0.0.1: 4 connections are open"); }));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pages[i].SendText("still " + std::to_string(i)));
    EXPECT_EQ(ReadText(pages[i]), "echo:still " + std::to_string(i));
  }
  // A place that frees up is taken again.
  pages[0].Close();
  ASSERT_TRUE(WaitUntil([&] { return FServer->ConnectionCount() == 3; }));
  TRawWsClient next;
  OpenAccepted(next);
}

TEST_F(HTTPSServerTest, APageThatStopsReadingIsEndedWithoutHoldingTheMainThread) {
  Limits = TServerLimits{};
  Limits->UnsentLimit = 4 << 20;
  // Shared with the step: it may still run on the main thread after a failed wait ends the test.
  auto flooded = std::make_shared<std::atomic<bool>>(false);
  OnTextStep = [this, flooded](const std::string& text) {
    if (text != "flood") return;
    // Far more than the page reads or the socket holds, from the main thread in one step.
    auto connection = Connection(0);
    for (int i = 0; i < 64; ++i) connection->SendBinary(std::vector<uint8_t>(1 << 20, 'f'));
    *flooded = true;
  };
  StartServer();
  TRawWsClient stalled, other;
  OpenAccepted(stalled);
  OpenAccepted(other);
  ASSERT_TRUE(stalled.SendText("flood"));
  // Copying 64 MiB takes seconds under the sanitizers on a busy machine; a wait for the socket
  // would take over ten minutes (each frame's send timeout).
  EXPECT_TRUE(WaitUntil([&] { return flooded->load(); }, 60000ms)) << "the main thread waited for the socket";
  EXPECT_TRUE(WaitUntil([&] { return Connection(0)->Ended(); }));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("waiting to be sent (the page does not read)"); }));
  ASSERT_TRUE(other.SendText("after"));
  EXPECT_EQ(ReadText(other), "echo:after");
  EXPECT_NO_THROW(Connection(0)->SendText("dropped"));
}

// A thread that sends while it holds a lock others need (the job-status watcher under a
// dispatcher's send lock) must never wait for a page that does not read: each send returns at
// once, and the page is ended once too much waits for it.
TEST_F(HTTPSServerTest, OtherThreadsNeverWaitForAStalledPage) {
  Limits = TServerLimits{};
  Limits->UnsentLimit = 8 << 20;
  StartServer();
  TRawWsClient stalled, other;
  OpenAccepted(stalled);
  OpenAccepted(other);
  auto connection = Connection(0);
  std::mutex sendLock;  // what the dispatcher holds around a send
  std::atomic<bool> raised{false};
  double slowestMs = 0;
  std::thread sender([&] {
    for (int i = 0; i < 64; ++i) {
      auto start = std::chrono::steady_clock::now();
      try {
        std::lock_guard<std::mutex> lock(sendLock);
        connection->SendBinary(std::vector<uint8_t>(1 << 20, 's'));
      } catch (const std::exception&) {
        raised = true;
      }
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      slowestMs = std::max(slowestMs, took.count());
    }
  });
  // Meanwhile the main thread answers the same page under the same lock.
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    FMain.Run([&] {
      std::lock_guard<std::mutex> lock(sendLock);
      connection->SendText("pong " + std::to_string(i));
      return 0;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the main thread waited for the sender";
  }
  sender.join();
  EXPECT_FALSE(raised);
  // Copying a MiB takes milliseconds, even under the sanitizers; a wait for the socket takes
  // as long as the page does not read.
  EXPECT_LT(slowestMs, 1000);
  EXPECT_TRUE(WaitUntil([&] { return connection->Ended(); }));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("waiting to be sent (the page does not read)"); }));
  ASSERT_TRUE(other.SendText("after"));
  EXPECT_EQ(ReadText(other), "echo:after");
}

// Three pages hold 1, 2 and 3 units of one kind against a budget of 5 units for all: the one
// holding the most is ended, the others go on.
TEST_F(HTTPSServerTest, WhatAllConnectionsHoldIsBoundedAndTheLargestGoes) {
  if (kUnderTSan) GTEST_SKIP() << "tens of MiB through TLS: too slow under the thread sanitizer";
  enum TKind { kText, kBinary, kUnsent };
  struct TCase {
    const char* Name;
    TKind Kind;
    size_t Unit;
    const char* Logged;
  } cases[] = {
      {"text messages being received", kText, 1 << 20, "text messages held for all connections passed 5 MiB"},
      {"binary messages being received", kBinary, 1 << 20, "binary messages held for all connections passed 5 MiB"},
      // Units larger than what the sockets take, so most of it stays waiting.
      {"data waiting to be sent", kUnsent, 16 << 20, "data waiting to be sent to all connections passed 80 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Limits = TServerLimits{};
    Limits->TextBudget = 5 << 20;
    Limits->TempBudget = 5 << 20;
    Limits->UnsentBudget = 80 << 20;
    Locked([&] { FConnections.clear(); });
    StartServer();
    TRawWsClient pages[3];
    for (auto& page : pages) OpenAccepted(page);
    for (int i = 0; i < 3; ++i) {
      std::string data(c.Unit * (i + 1), 'a' + i);
      if (c.Kind == kUnsent) {
        FMain.Run([&] {
          Connection(i)->SendBinary(std::vector<uint8_t>(data.begin(), data.end()));
          return 0;
        });
        continue;
      }
      bool sent = pages[i].SendFrame(c.Kind == kText ? TRawWsClient::opText : TRawWsClient::opBinary, data.data(),
                                     data.size(), false);
      // The largest may be ended before the last of it has gone out.
      if (i < 2) {
        ASSERT_TRUE(sent);
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return Connection(2)->Ended(); }, 20000ms)) << LogText();
    EXPECT_TRUE(WaitUntil([&] { return LogHas(std::string(c.Logged) + "; this connection held the most"); }));
    EXPECT_FALSE(Connection(0)->Ended());
    EXPECT_FALSE(Connection(1)->Ended());
    for (int i = 0; i < 2; ++i) {
      if (c.Kind == kUnsent) {
        TRawWsClient::TFrame frame;
        pages[i].SetTimeout(20000);
        ASSERT_TRUE(pages[i].ReadMessage(frame)) << pages[i].Error() << "\n" << LogText();
        EXPECT_EQ(frame.Payload.size(), c.Unit * (i + 1));
        continue;
      }
      ASSERT_TRUE(pages[i].SendFrame(TRawWsClient::opContinuation, "!", 1, true));
      std::string answer = ReadText(pages[i]);
      if (c.Kind == kBinary)
        EXPECT_EQ(answer, "bin:" + std::to_string(c.Unit * (i + 1) + 1));
      else
        EXPECT_EQ(answer.size(), 5 + c.Unit * (i + 1) + 1);
    }
    StopServer();
  }
}

TEST_F(HTTPSServerTest, BinaryMessagePastTheLargestSizeIsCutOff) {
  Limits = TServerLimits{};
  Limits->MaxBinaryMessage = 1 << 20;
  StartServer();
  TRawWsClient big, other;
  OpenAccepted(big);
  OpenAccepted(other);
  std::string chunk(512 << 10, 'b');
  big.SendRepeated(TRawWsClient::opBinary, chunk, 8, false);
  // The page is told why: 1009, message too big.
  ExpectClosedWith(big, 1009, "binary message larger than 1 MiB");
  big.SendClose(1009);
  EXPECT_TRUE(big.WaitClosed(5000));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("ended: binary message larger than 1 MiB"); }));
  Locked([&] { EXPECT_TRUE(FBinaries.empty()); });
  // Nothing stays on disk, and the file of a message at the limit is still taken.
  ASSERT_TRUE(other.SendFrame(TRawWsClient::opBinary, chunk.data(), chunk.size(), false));
  ASSERT_TRUE(other.SendFrame(TRawWsClient::opContinuation, chunk.data(), chunk.size(), true));
  EXPECT_EQ(ReadText(other), "bin:" + std::to_string(1 << 20));
  std::string folder = Locked([&] { return FolderOf(FBinaries.at(0).Path); });
  EXPECT_TRUE(WaitUntil([&] { return Entries(folder).empty(); }));
}

// The folder of binary messages fills up while a message arrives: the page gets a close frame
// that names the cause (1011 and the system's reason), nothing of the message stays, and other
// connections go on.
TEST_F(HTTPSServerTest, AFullMessageFolderClosesWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempFolder = FTemp.File("small");
  ASSERT_EQ(::mkdir(TempFolder.c_str(), 0700), 0);
  if (!RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", TempFolder}).Ok())
    GTEST_SKIP() << "cannot mount a file system here";
  struct TUnmount {
    std::string Path;
    ~TUnmount() { RunProcess({"/usr/bin/umount", "-l", Path}); }
  } unmount{TempFolder};
  StartServer();
  TRawWsClient big, other;
  OpenAccepted(big);
  OpenAccepted(other);
  std::string chunk(256 << 10, 'b');
  big.SendRepeated(TRawWsClient::opBinary, chunk, 16);
  ExpectClosedWith(big, 1011, "No space left on device");
  EXPECT_TRUE(WaitUntil([&] { return LogHas("ended: temporary file: Unable to write to"); })) << LogText();
  EXPECT_TRUE(WaitUntil([&] { return Entries(TempFolder).empty(); }));
  Locked([&] { EXPECT_TRUE(FBinaries.empty()); });
  ASSERT_TRUE(other.SendText("after"));
  EXPECT_EQ(ReadText(other), "echo:after");
  ASSERT_TRUE(other.SendFrame(TRawWsClient::opBinary, chunk.data(), chunk.size()));
  EXPECT_EQ(ReadText(other), "bin:" + std::to_string(chunk.size()));
}

TEST_F(HTTPSServerTest, LargeTextMessagesArePreparedOffTheMainThread) {
  Limits = TServerLimits{};
  Limits->OffMainTextSize = 1000;
  std::atomic<int> prepared{0};
  Prepare = [&](const std::string& text) -> std::function<void()> {
    EXPECT_FALSE(FMain.IsCurrent());
    ++prepared;
    if (text[0] == 'p') throw EVelmoraError("cannot prepare");
    size_t size = text.size();
    return [this, size, fail = text[0] == 's'] {
      EXPECT_TRUE(FMain.IsCurrent());
      if (fail) throw EVelmoraError("step failed");
      Connection(0)->SendText("prepared:" + std::to_string(size));
    };
  };
  StartServer();
  TRawWsClient client;
  OpenAccepted(client);
  ASSERT_TRUE(client.SendText(std::string(999, 'x')));  // small: OnText on the main thread
  EXPECT_EQ(ReadText(client), "echo:" + std::string(999, 'x'));
  ASSERT_TRUE(client.SendText(std::string(1000, 'x')));
  EXPECT_EQ(ReadText(client), "prepared:1000");
  EXPECT_EQ(prepared, 1);
  Locked([&] { EXPECT_EQ(FTexts.size(), 1u); });
  // An error in either half ends the connection, as one from OnText does.
  for (char first : {'p', 's'}) {
    TRawWsClient failing;
    OpenAccepted(failing);
    ASSERT_TRUE(failing.SendText(std::string(1, first) + std::string(2000, 'x')));
    EXPECT_TRUE(failing.WaitClosed(3000)) << first;
  }
  EXPECT_TRUE(LogHas("ended: cannot prepare"));
  EXPECT_TRUE(LogHas("ended: step failed"));
  ASSERT_TRUE(client.SendText("still"));
  EXPECT_EQ(ReadText(client), "echo:still");
}

TEST_F(HTTPSServerTest, StoppingWithMessagesStillInHandFreesEveryConnection) {
  // One message is still with the main thread, one is still being prepared, when the server
  // goes; what each step does afterwards must not keep its connection, or the server, alive.
  Limits = TServerLimits{};
  Limits->OffMainTextSize = 1000;
  // Shared with the steps, which outlive the test's body if an assertion ends it early.
  auto inStep = std::make_shared<std::atomic<bool>>(false);
  auto inPrepare = std::make_shared<std::atomic<bool>>(false);
  OnTextStep = [inStep](const std::string&) {
    *inStep = true;
    std::this_thread::sleep_for(300ms);
  };
  Prepare = [inPrepare](const std::string&) -> std::function<void()> {
    *inPrepare = true;
    std::this_thread::sleep_for(300ms);
    return [] {};
  };
  StartServer();
  TRawWsClient onMain, preparing;
  OpenAccepted(onMain);
  OpenAccepted(preparing);
  ASSERT_TRUE(preparing.SendText(std::string(1000, 'x')));
  ASSERT_TRUE(WaitUntil([&] { return inPrepare->load(); }));
  ASSERT_TRUE(onMain.SendText("small"));
  ASSERT_TRUE(WaitUntil([&] { return inStep->load(); }));
  std::vector<std::weak_ptr<THTTPSServerThread>> connections;
  Locked([&] {
    for (auto& c : FConnections) connections.emplace_back(c);
    FConnections.clear();
  });
  StopServer();
  FMain.Run([] { return 0; });  // the prepared message's step reaches the main thread late
  for (auto& connection : connections) EXPECT_TRUE(WaitUntil([&] { return connection.expired(); }));
}

// A test host in a network namespace behind a veth pair: its address is not this machine's.
// The calling thread first moves to a private network of its own (with its own loopback), and
// the pair lives there, so the machine's own interfaces never change; the server started
// afterwards from this thread serves in that network.
class TVethHost {
 public:
  TVethHost() {
    if (::unshare(CLONE_NEWNET) != 0 || !Ip({"link", "set", "lo", "up"})) return;
    int tag = static_cast<int>(::getpid() % 200) + 20;
    FNs = "vlmrt" + std::to_string(::getpid());
    FHostIf = "vlmrh" + std::to_string(tag);
    HostAddress = "10.251." + std::to_string(tag) + ".1";
    PeerAddress = "10.251." + std::to_string(tag) + ".2";
    const std::string peerIf = "vlmrp" + std::to_string(tag);
    Ok = Ip({"netns", "add", FNs}) && (FNsMade = true) &&
         Ip({"link", "add", FHostIf, "type", "veth", "peer", "name", peerIf}) && (FLinkMade = true) &&
         Ip({"link", "set", peerIf, "netns", FNs}) && Ip({"addr", "add", HostAddress + "/30", "dev", FHostIf}) &&
         Ip({"link", "set", FHostIf, "up"}) &&
         Ip({"-n", FNs, "addr", "add", PeerAddress + "/30", "dev", peerIf}) &&
         Ip({"-n", FNs, "link", "set", peerIf, "up"}) && Ip({"-n", FNs, "link", "set", "lo", "up"});
  }
  ~TVethHost() {
    if (FLinkMade) Ip({"link", "del", FHostIf});
    if (FNsMade) Ip({"netns", "del", FNs});
  }
  // Runs fn on a thread that lives in the test host's network.
  bool RunInside(const std::function<void()>& fn) {
    bool entered = false;
    std::thread inside([&] {
      int fd = ::open(("/run/netns/" + FNs).c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) fn();
    });
    inside.join();
    return entered;
  }
  bool Ok = false;
  std::string HostAddress, PeerAddress;

 private:
  static bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv).Ok();
  }
  std::string FNs, FHostIf;
  bool FNsMade = false, FLinkMade = false;
};

TEST_F(HTTPSServerTest, PeersOutsideThisMachineAreRefusedBeforeTLS) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  TVethHost host;
  if (!host.Ok) GTEST_SKIP() << "network namespaces are not available here";
  StartServer();

  bool refused = false;
  ASSERT_TRUE(host.RunInside([&] {
    for (int i = 0; i < 2; ++i) {  // twice: the second refusal is not logged again
      TRawWsClient remote;
      ASSERT_TRUE(remote.ConnectTcp(host.HostAddress, FPort)) << remote.Error();
      refused = remote.RawClosedWithoutData(3000);
      if (!refused) return;
    }
  }));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Refused a connection from " + host.PeerAddress); }));
  size_t refusals = 0;
  for (const auto& entry : FSink->Entries()) refusals += entry.Text.find("Refused a connection") != std::string::npos;
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(Locked([&] { return FOrigins.size(); }), 0u);

  // A page on this machine that uses the machine's own (non-loopback) address still connects.
  TRawWsClient local;
  ASSERT_TRUE(local.Connect(host.HostAddress, FPort)) << local.Error();
  ASSERT_TRUE(local.Open());
  EXPECT_EQ(ReadText(local), "greeting");
}

}  // namespace
