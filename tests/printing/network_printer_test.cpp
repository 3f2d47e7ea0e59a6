// The network printer kind against loopback listeners standing in for raw TCP printers
// (ports 26600-26699, and free ones): the bytes of every copy, the 25 MiB file, a refused port,
// the connect timeout of a listener whose backlog is full, a peer that goes away or stops
// reading, and a main thread that keeps serving its event loop during the transfer; one file at
// a time per printer, in the order they came, whatever name the printer goes by, while other
// printers are not held; the bound of waiting files; the plain wait of Print.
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
#include "tests/printing/device_print_support.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/loopback_listener.h"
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
  // Another file of the test's folder; with bytes, written first.
  TJobFileInfo& File(const std::string& name, const std::string* bytes) { return FFiles.Add(name, bytes); }
  // A kind of its own for a printer at the port, as another page's job has.
  TClientPrintPrinterParser& KindFor(int port, const std::string& dnsName = "") {
    TJSON d = dnsName.empty() ? TJSON{{"ip", "127.0.0.1"}} : TJSON{{"dns", dnsName}};
    d["port"] = port;
    FKinds.push_back(Make(d));
    FKinds.back()->Copies = 1;
    return *FKinds.back();
  }
  std::unique_ptr<TClientPrintPrinterParser> Make(const TJSON& description) {
    TJSON d = description;
    d["type"] = pkNetwork;
    return TClientPrintPrinterParser::Create(d, FSettings);
  }
  std::string PrintError(TClientPrintPrinterParser& kind) { return PrintAlone(kind, FFile); }

  TScratchDir FDir;
  TJobFileRAW FFile;
  TRecordingPrinter FPrinter;
  TPrinterKindSettings FSettings;
  TRawFiles FFiles{FDir.Path()};
  std::vector<std::unique_ptr<TClientPrintPrinterParser>> FKinds;
};

TEST_F(NetworkPrinterTest, SendsEveryCopyBackToBackOverOneConnection) {
  TLoopbackPrinter printer;
  const std::string data = "PCC=2|\x1b%-12345X@PJL\r\nhello\n";
  WriteFile(data);
  auto kind = Make({{"ip", "127.0.0.1"}, {"dns", "no-such-host.invalid"}, {"port", printer.Port()}});
  kind->Copies = 2;
  EXPECT_EQ(PrintError(*kind), "");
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
  EXPECT_EQ(PrintError(*kind), "");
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
  EXPECT_EQ(PrintError(*kind), "");
  WriteFile("");
  kind->Copies = 3;
  EXPECT_EQ(PrintError(*kind), "");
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

// A printer that serves one connection at a time gets every file whole, in the order the files
// came, also when one name is its address and another a name that resolves to it: a file waits
// until the one before it has been sent.
TEST_F(NetworkPrinterTest, OneFileAtATimePerPrinterInTheOrderTheyCame) {
  TOneConnectionPrinter printer(64 << 20);  // 8 MiB keep it busy for an eighth of a second
  const std::vector<std::string> bytes = {Pattern(8 << 20), Pattern(1 << 20).substr(1), "label 3\n", "label 4\n",
                                          "label 5\n"};
  TPrintEnds ends;
  for (size_t i = 0; i < bytes.size(); ++i)
    ends.Start(KindFor(printer.Port(), i % 2 ? "localhost" : ""), File("job" + std::to_string(i), &bytes[i]));
  ASSERT_TRUE(ends.Wait());
  EXPECT_EQ(ends.Errors(), std::vector<std::string>(bytes.size(), ""));
  EXPECT_EQ(printer.TurnedAway(), 0);
  EXPECT_TRUE(printer.Served() == bytes);  // not printed on failure: 8 MiB
  EXPECT_EQ(printer.ServedSizes().size(), bytes.size());
}

// A printer that takes nothing holds only its own files: another printer's file goes meanwhile.
TEST_F(NetworkPrinterTest, AStalledPrinterHoldsNoOtherPrinter) {
  auto stalled = std::make_unique<TLoopbackPrinter>(-1, true);
  TOneConnectionPrinter other;
  const std::string big = Pattern(16 << 20), small = "meanwhile";
  TPrintEnds ends;
  ends.Start(KindFor(stalled->Port()), File("stalled.prn", &big));
  ends.Start(KindFor(other.Port()), File("other.prn", &small));
  ASSERT_TRUE(RunEventsUntil([&] { return ends.Ended(1); }));
  EXPECT_EQ(ends.Errors()[1], "");
  EXPECT_FALSE(ends.Ended(0));
  EXPECT_TRUE(WaitUntil([&] { return other.Served() == std::vector<std::string>{small}; }));
  // The stalled printer goes away: its file ends with its own error.
  stalled.reset();
  ASSERT_TRUE(ends.Wait());
  EXPECT_EQ(ends.Errors()[0].rfind("Connection error to printer", 0), 0u) << ends.Errors()[0];
}

// Files that wait for their printer hold no descriptor; at most kMaxNetworkJobsWaiting wait, and
// one more is refused at once; a file that fails (it is gone) holds none of those after it.
TEST_F(NetworkPrinterTest, WaitingFilesAreBoundedAndHoldNoDescriptor) {
  TOneConnectionPrinter printer(1);  // takes hardly anything until told
  const std::string first = Pattern(4 << 20);
  TPrintEnds ends;
  ends.Start(KindFor(printer.Port()), File("first", &first));
  ASSERT_TRUE(WaitUntil([&] { return printer.ServedSizes().size() == 1; }));
  const int before = OpenDescriptors();
  std::vector<std::string> expected = {first};
  constexpr size_t kGone = 10;
  for (size_t i = 0; i < kMaxNetworkJobsWaiting; ++i) {
    const std::string bytes = "file " + std::to_string(i) + "\n";
    if (i != kGone) expected.push_back(bytes);
    ends.Start(KindFor(printer.Port()), File("w" + std::to_string(i), i == kGone ? nullptr : &bytes));
  }
  EXPECT_LT(OpenDescriptors(), before + 4);
  const std::string refused = "refused\n";
  ends.Start(KindFor(printer.Port()), File("refused", &refused));
  EXPECT_EQ(ends.Errors().back(), kErrorTooManyTransfers);
  printer.SetPace(0);
  ASSERT_TRUE(ends.Wait());
  for (size_t i = 0; i <= kMaxNetworkJobsWaiting; ++i) {
    if (i == kGone + 1)
      EXPECT_NE(ends.Errors()[i].find("w10"), std::string::npos) << ends.Errors()[i];
    else
      EXPECT_EQ(ends.Errors()[i], "") << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return printer.Served().size() == expected.size(); }));
  EXPECT_TRUE(printer.Served() == expected);
  EXPECT_EQ(printer.TurnedAway(), 0);
}

// Print waits for StartPrint's end, plainly: not on the main thread, which never waits.
TEST_F(NetworkPrinterTest, PrintIsAPlainWaitOffTheMainThread) {
  TOneConnectionPrinter printer;
  WriteFile("waited for\n");
  auto kind = Make({{"ip", "127.0.0.1"}, {"port", printer.Port()}});
  kind->Copies = 1;
  EXPECT_EQ(ErrorOf([&] { kind->Print(FFile, FPrinter); }), kErrorWaitOnMainThread);
  std::string error = "(not run)";
  std::thread([&] { error = ErrorOf([&] { EXPECT_EQ(kind->Print(FFile, FPrinter), 0); }); }).join();
  EXPECT_EQ(error, "(no error)");
  EXPECT_TRUE(WaitUntil([&] { return printer.Served() == std::vector<std::string>{"waited for\n"}; }));
}

}  // namespace
