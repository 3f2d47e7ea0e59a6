#include "printing/kinds/serial_printer.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

#include "base/errors.h"
#include "base/streams.h"
#include "printing/files/job_file_info.h"
#include "printing/kinds/nested_wait.h"
#include "serial/qt_serial_port.h"
#include "serial/serial_opener.h"
#include "serial/serial_port.h"

namespace {

using TClock = std::chrono::steady_clock;

// Blocks queued ahead of what the device has taken: enough to keep a fast line busy, little
// enough that the file is not read far ahead of the device.
constexpr int64_t kQueuedAhead = 8 * kSerialPrinterBlockSize;
// How often the writer looks at the port besides the port's own events: the driver reports
// nothing when it has sent its last bytes, or when the port has gone.
constexpr std::chrono::milliseconds kWriterCheckInterval{100};

bool ValidPrinterSettings(const TSerialSettings& s) {
  return !s.Port.empty() && s.BaudRate > 0 && s.DataBits >= 0 && s.DataBits <= 3 && s.FlowControl >= 0 &&
         s.FlowControl <= 3 && s.Parity >= 0 && s.Parity <= 4 && s.StopBits >= 0 && s.StopBits <= 2;
}

std::string PortGoneMessage(const std::string& port) { return "The port " + port + " is not open"; }
std::string WriteTimeoutMessage(const std::string& port) { return "Could not write to port " + port + ". Timeout"; }

// Writes every copy of the file to an open port in blocks, a few blocks ahead of the device,
// and waits until the device has sent them all; on the event loop, in a nested wait.
class TSerialWriter {
 public:
  TSerialWriter(TSerialPort& port, TStream& file, int32_t copies, std::chrono::milliseconds timeout)
      : FPort(port), FFile(file), FSize(file.Size()), FCopies(copies), FTimeout(timeout) {}

  void Run() {
    FLastProgress = TClock::now();
    FPort.OnBytesWritten = [this] { Step(); };
    struct TUnhook {
      TSerialPort& Port;
      ~TUnhook() { Port.OnBytesWritten = nullptr; }
    } unhook{FPort};
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [this] { Step(); });
    check.start(kWriterCheckInterval);
    Step();
    if (!FWait.Run()) throw EVelmoraError(kErrorPrintingInterrupted);
    if (FError) std::rethrow_exception(FError);
  }

 private:
  void Step() {
    if (FWait.IsDone()) return;
    try {
      if (!FPort.Active()) throw ESerialError(PortGoneMessage(FPort.Device));
      while (!AllQueued() && FPort.BytesToWrite() < kQueuedAhead) QueueNextBlock();
      int64_t pending = FPort.BytesToWrite();
      if (AllQueued() && pending == 0) {
        FWait.Done();
        return;
      }
      if (pending < FLastPending) FLastProgress = TClock::now();
      FLastPending = pending;
      if (TClock::now() - FLastProgress >= FTimeout) throw ESerialError(WriteTimeoutMessage(FPort.Device));
    } catch (...) {
      FError = std::current_exception();
      FWait.Done();
    }
  }

  bool AllQueued() const { return FCopy > FCopies || FSize == 0; }

  void QueueNextBlock() {
    if (FOffset == 0) FFile.SetPosition(0);
    size_t count = static_cast<size_t>(std::min<int64_t>(kSerialPrinterBlockSize, FSize - FOffset));
    FFile.ReadBuffer(FBlock, static_cast<int64_t>(count));
    FPort.WriteText(std::string(FBlock, count));
    FLastPending += static_cast<int64_t>(count);
    FOffset += static_cast<int64_t>(count);
    if (FOffset == FSize) {
      FOffset = 0;
      ++FCopy;
    }
  }

  TSerialPort& FPort;
  TStream& FFile;
  const int64_t FSize;
  const int32_t FCopies;
  const std::chrono::milliseconds FTimeout;
  int32_t FCopy = 1;
  int64_t FOffset = 0;
  char FBlock[kSerialPrinterBlockSize];
  int64_t FLastPending = 0;
  TClock::time_point FLastProgress;
  TNestedWait FWait;
  std::exception_ptr FError;
};

// Opens the port, trying again on the event loop's timer; false when the time ran out.
bool OpenPort(TSerialPort& port, std::chrono::milliseconds timeout) {
  TNestedWait wait;
  TSerialOpener opener(port, timeout);
  opener.OnOpened = [&wait] { wait.Done(); };
  opener.OnTimeout = [&wait] { wait.Done(); };
  opener.Start();
  bool finished = wait.Run();
  opener.Stop();
  if (!finished) throw EVelmoraError(kErrorPrintingInterrupted);
  return port.Active();
}

}  // namespace

std::string SerialPrinterTimeoutMessage(const std::string& port) { return "Could not open port " + port + ". Timeout"; }

TSerialPrinter::TSerialPrinter(const TJSON& description, const TPrinterKindSettings& settings) : FSettings(settings) {
  TSerialSettings line = TSerialSettings::FromJSON(description);
  if (!ValidPrinterSettings(line)) throw EVelmoraError(kErrorSerialPrinterParameters);
  SerialPort = line.Port;
  BaudRate = line.BaudRate;
  DataBits = static_cast<TDataBits>(line.DataBits);
  FlowControl = static_cast<TFlowControl>(line.FlowControl);
  Parity = static_cast<TParity>(line.Parity);
  StopBits = static_cast<TStopBits>(line.StopBits);
}

TSerialPrinter::~TSerialPrinter() = default;

std::unique_ptr<TSerialPort> TSerialPrinter::CreatePort() { return std::make_unique<TQtSerialPort>(); }

int32_t TSerialPrinter::Print(TJobFileInfo& file, TPrinter&) {
  FName = SerialPort;
  TFileStream stream = TFileStream::OpenRead(file.FilePath());
  std::unique_ptr<TSerialPort> port = CreatePort();
  port->Device = SerialPort;
  port->Parity = Parity;
  port->BaudRate = BaudRate;
  port->DataBits = DataBits;
  port->StopBits = StopBits;
  port->FlowControl = FlowControl;
  if (!OpenPort(*port, FSettings.SerialOpenTimeout)) throw EVelmoraError(SerialPrinterTimeoutMessage(SerialPort));
  try {
    TSerialWriter(*port, stream, Copies, FSettings.SerialWriteTimeout).Run();
  } catch (...) {
    port->DiscardOutput();
    port->Close();
    throw;
  }
  port->Close();
  return 0;
}
