// The network printer kind against loopback listeners standing in for raw TCP printers
// (ports 26600-26699): the bytes of every copy, the 25 MiB file, a refused port, the connect
// timeout of a listener whose backlog is full, a peer that goes away or stops reading, and a
// main thread that keeps serving its event loop during the transfer.
#include <gtest/gtest.h>

#include <QTimer>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/descriptor.h"
#include "printing/files/job_file_info.h"
#include "printing/kinds/network_printer.h"
#include "printing/kinds/nested_wait.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFirstPort = 26600, kLastPort = 26699;

// A listening socket on 127.0.0.1 at the first free port of the range.
// A socket bound to a free port of the range; listening with the backlog given, or only bound
// (backlog < 0), which refuses connections while keeping other tests off the port.
TUniqueFd Listen(int backlog, int& port) {
  for (port = kFirstPort; port <= kLastPort; ++port) {
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        (backlog < 0 || ::listen(fd.Get(), backlog) == 0))
      return fd;
  }
  throw std::runtime_error("no free port in 26600-26699");
}

// A raw TCP printer: accepts connections one after another and keeps what each one sent.
// With ReadLimit it closes a connection after that many bytes; with Stalled it reads nothing.
class TLoopbackPrinter {
 public:
  explicit TLoopbackPrinter(int64_t readLimit = -1, bool stalled = false) : FReadLimit(readLimit), FStalled(stalled) {
    FListener = Listen(8, FPort);
    FThread = std::thread([this] { Serve(); });
  }
  ~TLoopbackPrinter() {
    FStop = true;
    FThread.join();
  }
  int Port() const { return FPort; }
  std::vector<std::string> Connections() {
    std::lock_guard<std::mutex> lock(FLock);
    return FConnections;
  }
  // What each connection has received so far, without copying it (a wait polls this).
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<size_t> sizes;
    for (const auto& received : FConnections) sizes.push_back(received.size());
    return sizes;
  }

 private:
  bool Readable(int fd) {
    for (;;) {
      if (FStop) return false;
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) return true;
    }
  }
  void Serve() {
    while (Readable(FListener.Get())) {
      TUniqueFd connection(::accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      {
        std::lock_guard<std::mutex> lock(FLock);
        FConnections.emplace_back();
      }
      if (FStalled) {
        while (!FStop) std::this_thread::sleep_for(10ms);
        return;
      }
      std::vector<char> buffer(1 << 16);
      int64_t total = 0;
      while (Readable(connection.Get())) {
        ssize_t n = ::recv(connection.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += n;
        std::lock_guard<std::mutex> lock(FLock);
        FConnections.back().append(buffer.data(), static_cast<size_t>(n));
        if (FReadLimit >= 0 && total >= FReadLimit) break;
      }
    }
  }

  int64_t FReadLimit;
  bool FStalled;
  TUniqueFd FListener;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<std::string> FConnections;
  std::thread FThread;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

class NetworkPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApplication();
    FFile.Folder = FDir.Path();
    FFile.FileName = "job.prn";
  }
  void WriteFile(const std::string& bytes) { WriteWholeFile(FDir.File("job.prn"), bytes); }
  std::unique_ptr<TClientPrintPrinterParser> Make(const TJSON& description) {
    TJSON d = description;
    d["type"] = pkNetwork;
    return TClientPrintPrinterParser::Create(d, FSettings);
  }
  std::string PrintError(TClientPrintPrinterParser& kind) {
    return ErrorOf([&] { kind.Print(FFile, FPrinter); });
  }

  TScratchDir FDir;
  TJobFileRAW FFile;
  TRecordingPrinter FPrinter;
  TPrinterKindSettings FSettings;
};

TEST_F(NetworkPrinterTest, SendsEveryCopyBackToBackOverOneConnection) {
  TLoopbackPrinter printer;
  const std::string data = "PCC=2|\x1b%-12345X@PJL\r\nhello\n";
  WriteFile(data);
  auto kind = Make({{"ip", "127.0.0.1"}, {"dns", "no-such-host.invalid"}, {"port", printer.Port()}});
  kind->Copies = 2;
  EXPECT_EQ(kind->Print(FFile, FPrinter), 0);
  EXPECT_EQ(kind->Name(), "127.0.0.1:" + std::to_string(printer.Port()));
  ASSERT_TRUE(WaitUntil([&] { return printer.Sizes() == std::vector<size_t>{2 * data.size()}; }));
  EXPECT_EQ(printer.Connections()[0], data + data);
  EXPECT_TRUE(FPrinter.Events.empty());  // the printer layer is not involved
}

TEST_F(NetworkPrinterTest, ALargeFileArrivesWholeForEachCopy) {
  TLoopbackPrinter printer;
  const std::string bytes = Pattern(25 * 1024 * 1024);  // three pieces: 10, 10 and 5 MiB
  WriteFile(bytes);
  auto kind = Make({{"dns", "localhost"}, {"port", printer.Port()}});
  kind->Copies = 2;
  EXPECT_EQ(kind->Print(FFile, FPrinter), 0);
  EXPECT_EQ(kind->Name(), "localhost:" + std::to_string(printer.Port()));
  ASSERT_TRUE(WaitUntil([&] { return printer.Sizes() == std::vector<size_t>{2 * bytes.size()}; }, 20s));
  std::string received = printer.Connections()[0];
  EXPECT_TRUE(received.compare(0, bytes.size(), bytes) == 0);
  EXPECT_TRUE(received.compare(bytes.size(), bytes.size(), bytes) == 0);
}

TEST_F(NetworkPrinterTest, NoCopiesOrAnEmptyFileConnectAndSendNothing) {
  TLoopbackPrinter printer;
  WriteFile("data");
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", printer.Port()}});
  kind->Copies = 0;
  EXPECT_EQ(kind->Print(FFile, FPrinter), 0);
  WriteFile("");
  kind->Copies = 3;
  EXPECT_EQ(kind->Print(FFile, FPrinter), 0);
  ASSERT_TRUE(WaitUntil([&] { return printer.Connections().size() == 2; }));
  EXPECT_EQ(printer.Connections(), (std::vector<std::string>{"", ""}));
}

TEST_F(NetworkPrinterTest, ARefusedPortFailsWithItsCode) {
  int port = 0;
  TUniqueFd bound = Listen(-1, port);  // bound, not listening: connections are refused
  WriteFile("data");
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", port}});
  kind->Copies = 1;
  EXPECT_EQ(PrintError(*kind), std::string(kErrorNetworkConnect) + std::to_string(ECONNREFUSED));
  EXPECT_EQ(kind->Name(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(NetworkPrinterTest, AFullBacklogTimesTheConnectOut) {
  int port = 0;
  TUniqueFd listener = Listen(0, port);  // never accepts
  // Fill the accept queue: later handshakes are not answered.
  std::vector<TUniqueFd> fillers;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(100ms);
  WriteFile("data");
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", port}});
  kind->Copies = 1;
  // The main thread keeps serving its event loop while the connect waits.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  EXPECT_EQ(PrintError(*kind), std::string(kErrorNetworkConnect) + std::to_string(ETIMEDOUT));
  EXPECT_GT(ticks, 10);
}

TEST_F(NetworkPrinterTest, APeerThatGoesAwayFailsTheFileWithoutASignal) {
  TLoopbackPrinter printer(64 * 1024);
  WriteFile(Pattern(8 * 1024 * 1024));
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", printer.Port()}});
  kind->Copies = 2;
  std::string error = PrintError(*kind);
  // A broken pipe or a reset, depending on when the close is seen; never SIGPIPE.
  EXPECT_TRUE(error == NetworkSocketErrorMessage(EPIPE, std::strerror(EPIPE)) ||
              error == NetworkSocketErrorMessage(ECONNRESET, std::strerror(ECONNRESET)))
      << error;
  EXPECT_EQ(error.rfind("Connection error to printer\".\r\nDetails: ", 0), 0u);
}

TEST_F(NetworkPrinterTest, APeerThatStopsReadingTimesTheSendOut) {
  TLoopbackPrinter printer(-1, true);
  WriteFile(Pattern(25 * 1024 * 1024));
  FSettings.NetworkSendTimeout = 300ms;
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", printer.Port()}});
  kind->Copies = 4;
  EXPECT_EQ(PrintError(*kind), NetworkSocketErrorMessage(ETIMEDOUT, std::strerror(ETIMEDOUT)));
}

TEST_F(NetworkPrinterTest, AMissingFileIsTheFilesError) {
  TLoopbackPrinter printer;
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", printer.Port()}});
  kind->Copies = 1;
  std::string error = PrintError(*kind);
  EXPECT_NE(error.find("job.prn"), std::string::npos) << error;
  EXPECT_EQ(error.find("Connection error"), std::string::npos) << error;
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(printer.Connections().empty());
}

}  // namespace
