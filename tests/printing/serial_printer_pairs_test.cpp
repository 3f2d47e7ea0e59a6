// The serial printer kind over socat pseudo-terminal pairs: a pair of tests/env/services/serial.sh,
// and one socat that this test starts itself a second after printing began, like a printer
// being plugged in.
#include <gtest/gtest.h>

#include <QTimer>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "printing/files/job_file_info.h"
#include "printing/kinds/serial_printer.h"
#include "tests/printing/device_print_support.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

// Declared here so posix_spawnp can hand the test's own environment to the socat it starts.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The device's end of a pair: reads what the printer sent, on the event loop.
class TPeer {
 public:
  // Non-blocking, so Read drains only what is there and returns once read reports no more data;
  // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
  explicit TPeer(const std::string& path) : FFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    // Polls every 2 ms on the event loop, so bytes are taken off the line while the printer
    // writes, even between the test's own Read calls.
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Read(); });
    FTimer.start(2);
  }
  ~TPeer() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Ok() const { return FFd >= 0; }
  // Returns everything received since the peer was opened, not just the newest bytes; the loop
  // stops at end of file, at no data and at any error.
  const std::string& Read() {
    char buffer[4096];
    ssize_t n;
    while (FFd >= 0 && (n = ::read(FFd, buffer, sizeof buffer)) > 0) FReceived.append(buffer, static_cast<size_t>(n));
    return FReceived;
  }

 private:
  // Stays -1 when open failed: Ok reports it, Read does nothing and the destructor closes nothing.
  int FFd;
  std::string FReceived;
  QTimer FTimer;
};

class SerialPrinterPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApplication();
    FFile.Folder = FDir.Path();
    FFile.FileName = "receipt.bin";
  }
  std::unique_ptr<TClientPrintPrinterParser> Make(const std::string& port) {
    TJSON d = {{"type", 3}, {"port", port}, {"baud_rate", 9600}, {"data_bits", 0}, {"flow_control", 0},
               {"parity", 0}, {"stop_bits", 0}};
    // The description goes to Create as it stands, together with the fixture's shared settings.
    return TClientPrintPrinterParser::Create(d, FSettings);
  }

  TScratchDir FDir;
  TJobFileRAW FFile;
  TRecordingPrinter FPrinter;
  TPrinterKindSettings FSettings;
};

TEST_F(SerialPrinterPairs, EveryCopyReachesTheDevice) {
  const char* dir = std::getenv("VLMR_SERIAL_DIR");
  // Skipped when the variable is unset or empty, since the socat pair is then absent.
  if (!dir || !*dir) GTEST_SKIP() << "needs tests/env/with-services (socat serial pairs)";
  std::string port = std::string(dir) + "/ttyVLMR1";
  TPeer device(std::string(dir) + "/peerVLMR1");
  ASSERT_TRUE(device.Ok());
  std::string bytes;
  // Numbered lines, so a lost, repeated or reordered part makes the comparison fail.
  for (int i = 0; i < 200; ++i) bytes += "\x1b@receipt line " + std::to_string(i) + "\r\n";
  WriteWholeFile(FDir.File("receipt.bin"), bytes);
  auto kind = Make(port);
  kind->Copies = 2;
  // An empty string means printing ended without error.
  EXPECT_EQ(PrintAlone(*kind, FFile), "");
  EXPECT_EQ(kind->Name(), port);
  // Waits on size first; the copies must then arrive whole and back to back.
  EXPECT_TRUE(RunEventsUntil([&] { return device.Read().size() >= 2 * bytes.size(); }));
  EXPECT_EQ(device.Read(), bytes + bytes);
}

TEST_F(SerialPrinterPairs, APrinterPluggedInAfterPrintingBegan) {
  std::string port = FDir.File("ttyLate"), peer = FDir.File("peerLate");
  WriteWholeFile(FDir.File("receipt.bin"), "late but whole\r\n");
  pid_t socat = -1;
  std::unique_ptr<TPeer> device;
  // Fires one second into PrintAlone, while the port path does not yet exist; the kind has to keep
  // trying to open it until socat creates the link.
  QTimer::singleShot(1000, [&] {
    std::string a = "pty,rawer,echo=0,link=" + peer, b = "pty,rawer,echo=0,link=" + port;
    // The strings a and b outlive the spawn call, which needs non-const argv pointers.
    char* argv[] = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};
    EXPECT_EQ(::posix_spawnp(&socat, "socat", nullptr, nullptr, argv, environ), 0);
  });
  // Far longer than the one-second delay plus socat's start, so the late port still opens in time.
  FSettings.SerialOpenTimeout = 20s;
  auto kind = Make(port);
  kind->Copies = 1;
  EXPECT_EQ(PrintAlone(*kind, FFile), "");
  // socat keeps what the printer wrote until its other end is opened.
  device = std::make_unique<TPeer>(peer);
  ASSERT_TRUE(device->Ok());
  // 16 is the length of "late but whole\r\n".
  EXPECT_TRUE(RunEventsUntil([&] { return device->Read().size() >= 16; }));
  EXPECT_EQ(device->Read(), "late but whole\r\n");
  // socat stays -1 if the spawn failed; otherwise it is stopped and reaped so no child is left
  // behind.
  if (socat > 0) {
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
  }
}

}  // namespace
