// The serial printer kind over pseudo-terminals the test makes: every copy from the first byte,
// a busy port tried again on the event loop until it is free, ports that never open (missing,
// no terminal, busy), a device that takes nothing, one file at a time per port in the order they
// came (by its name or a link to it), a missing port that holds no other, StartPrint and Print
// from another thread; and over a stand-in port the line settings, the block order and the
// bound of waiting files.
#include <gtest/gtest.h>

#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "printing/files/job_file_info.h"
#include "printing/kinds/serial_printer.h"
#include "serial/qt_serial_port.h"
#include "tests/printing/device_print_support.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/fake_serial_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

namespace {

using namespace std::chrono_literals;

TJSON Description(const std::string& port) {
  return {{"type", 3}, {"port", port}, {"baud_rate", 19200}, {"data_bits", 1}, {"flow_control", 0},
          {"parity", 2}, {"stop_bits", 2}};
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

// A serial printer that writes to a stand-in port.
class TFakeSerialPrinter : public TSerialPrinter {
 public:
  TFakeSerialPrinter(const TJSON& description, const TPrinterKindSettings& settings, std::shared_ptr<TFakeSerialLine> line)
      : TSerialPrinter(description, settings), FLine(std::move(line)) {}

 protected:
  std::unique_ptr<TSerialPort> CreatePort() override { return std::make_unique<TFakeSerialPort>(FLine); }

 private:
  std::shared_ptr<TFakeSerialLine> FLine;
};

class SerialPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestApplication();
    FFile.Folder = FDir.Path();
    FFile.FileName = "label.zpl";
  }
  void WriteFile(const std::string& bytes) { WriteWholeFile(FDir.File("label.zpl"), bytes); }
  std::unique_ptr<TClientPrintPrinterParser> Make(const std::string& port) {
    return TClientPrintPrinterParser::Create(Description(port), FSettings);
  }
  std::string PrintError(TClientPrintPrinterParser& kind) { return PrintAlone(kind, FFile); }
  // Another file of the test's folder; with bytes, written first.
  TJobFileInfo& File(const std::string& name, const std::string* bytes) { return FFiles.Add(name, bytes); }
  // Reads the pty's driver end on the event loop, as a device on the line would.
  void ReadWhilePrinting(TPtyPair& pty) {
    QObject::connect(&FReader, &QTimer::timeout, [&pty] { pty.ReadAvailable(); });
    FReader.start(2);
  }

  TScratchDir FDir;
  TJobFileRAW FFile;
  TRecordingPrinter FPrinter;
  TPrinterKindSettings FSettings;
  QTimer FReader;
  TRawFiles FFiles{FDir.Path()};
};

TEST_F(SerialPrinterTest, WritesEveryCopyFromTheFirstByte) {
  TPtyPair pty;
  const std::string bytes = Pattern(150 * 1024 + 17);  // not a whole number of blocks
  WriteFile(bytes);
  ReadWhilePrinting(pty);
  auto kind = Make(pty.DevicePath());
  kind->Copies = 2;
  EXPECT_EQ(PrintError(*kind), "");
  EXPECT_EQ(kind->Name(), pty.DevicePath());
  EXPECT_FALSE(pty.DeviceOpen());  // closed again
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable().size() >= 2 * bytes.size(); }));
  EXPECT_TRUE(pty.Received == bytes + bytes);
  EXPECT_TRUE(FPrinter.Events.empty());
}

TEST_F(SerialPrinterTest, ABusyPortIsTriedAgainUntilItIsFree) {
  TPtyPair pty;
  TQtSerialPort holder;  // opened exclusively, as another program would hold it
  holder.Device = pty.DevicePath();
  holder.Open();
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // The main thread keeps running its event loop meanwhile.
    if (++ticks == 30) holder.Close();
  });
  timer.start(10);
  WriteFile("^XA^FDhello^FS^XZ");
  ReadWhilePrinting(pty);
  FSettings.SerialOpenTimeout = 20s;
  auto kind = Make(pty.DevicePath());
  kind->Copies = 1;
  EXPECT_EQ(PrintError(*kind), "");
  EXPECT_GE(ticks, 30);
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable() == "^XA^FDhello^FS^XZ"; }));
}

TEST_F(SerialPrinterTest, APortThatNeverOpensTimesOut) {
  TPtyPair busy;
  TQtSerialPort holder;
  holder.Device = busy.DevicePath();
  holder.Open();
  WriteWholeFile(FDir.File("ttyFile"), "not a device");
  WriteFile("data");
  FSettings.SerialOpenTimeout = 300ms;
  for (std::string port : {FDir.File("ttyMissing"), FDir.File("ttyFile"), std::string("/dev/null"), busy.DevicePath()}) {
    auto kind = Make(port);
    kind->Copies = 1;
    EXPECT_EQ(PrintError(*kind), "Could not open port " + port + ". Timeout");
    EXPECT_EQ(kind->Name(), port);
  }
  EXPECT_EQ(ReadWholeFile(FDir.File("ttyFile")), "not a device");
}

TEST_F(SerialPrinterTest, ADeviceThatTakesNothingTimesTheWriteOut) {
  TPtyPair pty;  // nobody reads the driver end: the line's buffer fills
  WriteFile(Pattern(4 * 1024 * 1024));
  FSettings.SerialWriteTimeout = 300ms;
  auto kind = Make(pty.DevicePath());
  kind->Copies = 1;
  EXPECT_EQ(PrintError(*kind), "Could not write to port " + pty.DevicePath() + ". Timeout");
  EXPECT_FALSE(pty.DeviceOpen());
}

TEST_F(SerialPrinterTest, LineSettingsBlocksAndCopies) {
  auto line = std::make_shared<TFakeSerialLine>();
  line->FailAttempts = 2;  // opens at the third attempt
  const std::string bytes = Pattern(3 * 1024 + 5);
  WriteFile(bytes);
  TFakeSerialPrinter kind(Description("ttyUSB3"), FSettings, line);
  kind.Copies = 3;
  EXPECT_EQ(PrintError(kind), "");
  EXPECT_EQ(line->OpenAttempts, 3);
  EXPECT_EQ(line->Device, "ttyUSB3");
  EXPECT_EQ(line->BaudRate, 19200);
  EXPECT_EQ(line->DataBits, db7bits);
  EXPECT_EQ(line->Parity, pEven);
  EXPECT_EQ(line->StopBits, sbTwo);
  EXPECT_EQ(line->FlowControl, fcNone);
  EXPECT_TRUE(line->Written == bytes + bytes + bytes);
  EXPECT_FALSE(line->Active);

  // No copies, or an empty file: the port opens and closes, and nothing is written.
  for (int copies : {0, 2}) {
    auto empty = std::make_shared<TFakeSerialLine>();
    if (copies == 2) WriteFile("");
    TFakeSerialPrinter none(Description("ttyUSB3"), FSettings, empty);
    none.Copies = copies;
    EXPECT_EQ(PrintError(none), "") << copies;
    EXPECT_TRUE(empty->ClosedAfterOpen) << copies;
    EXPECT_EQ(empty->Written, "") << copies;
  }
}

TEST_F(SerialPrinterTest, AMissingFileOpensNoPort) {
  auto line = std::make_shared<TFakeSerialLine>();
  TFakeSerialPrinter kind(Description("ttyUSB3"), FSettings, line);
  kind.Copies = 1;
  EXPECT_NE(PrintError(kind).find("label.zpl"), std::string::npos);
  EXPECT_EQ(line->OpenAttempts, 0);
}

// StartPrint holds nothing: it returns at once, the port is tried and written on the event
// loop, and the end comes back as a posted step, with the kind's own messages.
TEST_F(SerialPrinterTest, StartPrintReturnsAtOnceAndReportsItsEndLater) {
  auto post = [](std::function<void()> step) { QTimer::singleShot(0, std::move(step)); };
  struct TCase {
    std::string Port;
    int32_t Copies;
    std::string Error;  // empty: printed
  };
  TPtyPair pty;
  ReadWhilePrinting(pty);
  WriteFile("^XA^FDone^FS^XZ");
  FSettings.SerialOpenTimeout = 300ms;
  const std::string missing = FDir.File("ttyMissing");
  const std::vector<TCase> cases = {
      {pty.DevicePath(), 2, ""},
      {missing, 1, "Could not open port " + missing + ". Timeout"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Port);
    auto kind = Make(c.Port);
    kind->Copies = c.Copies;
    ASSERT_TRUE(kind->PrintsAlone());
    bool ended = false;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    kind->StartPrint(FFile, post, [&](std::exception_ptr failure) {
      ended = true;
      if (failure) error = ErrorOf([&] { std::rethrow_exception(failure); });
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(ended);
    ASSERT_TRUE(RunEventsUntil([&] { return ended; }));
    EXPECT_EQ(error, c.Error);
  }
  const std::string expected = "^XA^FDone^FS^XZ^XA^FDone^FS^XZ";
  EXPECT_TRUE(RunEventsUntil([&] {
    pty.ReadAvailable();
    return pty.Received.size() >= expected.size();
  }));
  EXPECT_EQ(pty.Received, expected);
  EXPECT_FALSE(pty.DeviceOpen());
}

TEST_F(SerialPrinterTest, CopiesAreBoundedAsForCupsQueues) {
  TPtyPair pty;
  WriteFile("x");
  auto kind = Make(pty.DevicePath());
  kind->Copies = 10000;
  EXPECT_EQ(PrintError(*kind), "FileInfo invalid. copies must not be greater than 9999");
  EXPECT_EQ(ErrorOf([&] { kind->StartPrint(FFile, [](std::function<void()>) {}, [](std::exception_ptr) {}); }),
            "FileInfo invalid. copies must not be greater than 9999");
  EXPECT_FALSE(pty.DeviceOpen());
}

// Files for one port come out one at a time, whole, in the order they came, whether a page names
// the device or a link to it; a file that fails (it is gone) holds none after it.
TEST_F(SerialPrinterTest, OneFileAtATimePerPortInTheOrderTheyCame) {
  TPtyPair pty;
  const std::string link = FDir.File("ttyLabels");
  ASSERT_EQ(::symlink(pty.DevicePath().c_str(), link.c_str()), 0);
  TQtSerialPort holder;  // another program has the port while the files come
  holder.Device = pty.DevicePath();
  holder.Open();
  ReadWhilePrinting(pty);
  FSettings.SerialOpenTimeout = 20s;
  constexpr size_t kFiles = 6, kGone = 3;
  std::vector<std::unique_ptr<TClientPrintPrinterParser>> kinds;
  std::string expected;
  TPrintEnds ends;
  for (size_t i = 0; i < kFiles; ++i) {
    // Three blocks each: files written side by side would mix.
    const std::string label = "^XA^FDlabel " + std::to_string(i) + "^FS" + Pattern(3000) + "^XZ";
    if (i != kGone) expected += label;
    kinds.push_back(Make(i % 2 ? link : pty.DevicePath()));
    kinds.back()->Copies = 1;
    ends.Start(*kinds.back(), File("label" + std::to_string(i), i == kGone ? nullptr : &label));
  }
  RunEventsFor(300ms);
  EXPECT_EQ(pty.ReadAvailable(), "");
  holder.Close();
  ASSERT_TRUE(ends.Wait());
  for (size_t i = 0; i < kFiles; ++i) {
    if (i == kGone)
      EXPECT_NE(ends.Errors()[i].find("label3"), std::string::npos) << ends.Errors()[i];
    else
      EXPECT_EQ(ends.Errors()[i], "") << i;
  }
  EXPECT_EQ(ends.Order(), (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable().size() >= expected.size(); }));
  EXPECT_TRUE(pty.Received == expected);
  EXPECT_FALSE(pty.DeviceOpen());
}

// A port that is not there holds only its own files: another port is written meanwhile.
TEST_F(SerialPrinterTest, APortThatIsNotThereHoldsNoOtherPort) {
  TPtyPair pty;
  ReadWhilePrinting(pty);
  FSettings.SerialOpenTimeout = 1500ms;
  const std::string missing = FDir.File("ttyMissing"), first = "to nowhere", second = "meanwhile";
  auto toMissing = Make(missing), toPty = Make(pty.DevicePath());
  toMissing->Copies = toPty->Copies = 1;
  TPrintEnds ends;
  ends.Start(*toMissing, File("a", &first));
  ends.Start(*toPty, File("b", &second));
  ASSERT_TRUE(RunEventsUntil([&] { return ends.Ended(1); }));
  EXPECT_EQ(ends.Errors()[1], "");
  EXPECT_FALSE(ends.Ended(0));
  ASSERT_TRUE(ends.Wait());
  EXPECT_EQ(ends.Errors()[0], "Could not open port " + missing + ". Timeout");
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable() == second; }));
}

// At most kMaxSerialJobsWaiting files wait for their port, and one more is refused at once;
// the waiting ones hold no descriptor and come out in order once the port is there.
TEST_F(SerialPrinterTest, WaitingFilesAreBoundedAndHoldNoDescriptor) {
  auto line = std::make_shared<TFakeSerialLine>();
  line->FailAttempts = -1;  // not plugged in yet
  FSettings.SerialOpenTimeout = 20s;
  std::vector<std::unique_ptr<TFakeSerialPrinter>> kinds;
  std::string expected;
  TPrintEnds ends;
  int before = 0;
  for (size_t i = 0; i <= kMaxSerialJobsWaiting + 1; ++i) {
    const std::string bytes = "label " + std::to_string(i) + "\n";
    if (i <= kMaxSerialJobsWaiting) expected += bytes;
    kinds.push_back(std::make_unique<TFakeSerialPrinter>(Description("ttyUSB3"), FSettings, line));
    kinds.back()->Copies = 1;
    ends.Start(*kinds.back(), File("label" + std::to_string(i), &bytes));
    if (i == 0) {
      ASSERT_TRUE(RunEventsUntil([&] { return line->OpenAttempts > 0; }));  // the first one tries the port
      before = OpenDescriptors();
    }
  }
  RunEventsFor(50ms);
  EXPECT_LT(OpenDescriptors(), before + 4);
  EXPECT_EQ(ends.Errors().back(), kErrorTooManySerialJobs);
  line->FailAttempts = 0;  // plugged in
  ASSERT_TRUE(ends.Wait());
  for (size_t i = 0; i <= kMaxSerialJobsWaiting; ++i) EXPECT_EQ(ends.Errors()[i], "") << i;
  EXPECT_EQ(line->Written, expected);
}

// StartPrint may come from any thread: the port is opened and written on the main thread's event
// loop. Print is a plain wait over it, refused on the main thread, which never waits.
TEST_F(SerialPrinterTest, PrintFromAnotherThreadRunsOnTheEventLoop) {
  TPtyPair pty;
  ReadWhilePrinting(pty);
  WriteFile("^XA^FDthread^FS^XZ");
  auto kind = Make(pty.DevicePath());
  kind->Copies = 1;
  EXPECT_EQ(PrintError(*kind), "");  // StartPrint on the main thread
  EXPECT_EQ(ErrorOf([&] { kind->Print(FFile, FPrinter); }), kErrorWaitOnMainThread);
  std::atomic<bool> done{false};
  std::string error;
  std::thread printing([&] {
    error = ErrorOf([&] { kind->Print(FFile, FPrinter); });
    done = true;
  });
  EXPECT_TRUE(RunEventsUntil([&] { return done.load(); }));
  printing.join();
  EXPECT_EQ(error, "(no error)");
  const std::string twice = "^XA^FDthread^FS^XZ^XA^FDthread^FS^XZ";
  EXPECT_TRUE(RunEventsUntil([&] { return pty.ReadAvailable().size() >= twice.size(); }));
  EXPECT_EQ(pty.Received, twice);
}

}  // namespace
