#include "printing/kinds/serial_printer.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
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
// and waits until the device has sent them all; on the event loop. OnDone runs once, at the
// end (the failure, if any, in Error); it may be called from inside the port's own signal, so
// it must not release the port there.
class TSerialWriter {
 public:
  TSerialWriter(TSerialPort& port, TStream& file, int32_t copies, std::chrono::milliseconds timeout)
      : FPort(port), FFile(file), FSize(file.Size()), FCopies(copies), FTimeout(timeout) {}
  ~TSerialWriter() { Unhook(); }

  void Start() {
    FLastProgress = TClock::now();
    FPort.OnBytesWritten = [this] { Step(); };
    FCheck = std::make_unique<QTimer>();
    QObject::connect(FCheck.get(), &QTimer::timeout, [this] { Step(); });
    FCheck->start(kWriterCheckInterval);
    Step();
  }

  // In a nested wait (the synchronous print).
  void Run() {
    TNestedWait wait;
    OnDone = [&wait] { wait.Done(); };
    Start();
    if (!wait.Run()) throw EVelmoraError(kErrorPrintingInterrupted);
    if (Error) std::rethrow_exception(Error);
  }

  std::function<void()> OnDone;
  std::exception_ptr Error;

 private:
  void Unhook() {
    FPort.OnBytesWritten = nullptr;
    if (FCheck) FCheck->stop();
  }

  void End(std::exception_ptr error) {
    FFinished = true;
    Error = error;
    Unhook();
    if (OnDone) OnDone();
  }

  void Step() {
    if (FFinished) return;
    try {
      if (!FPort.Active()) throw ESerialError(PortGoneMessage(FPort.Device));
      while (!AllQueued() && FPort.BytesToWrite() < kQueuedAhead) QueueNextBlock();
      int64_t pending = FPort.BytesToWrite();
      if (AllQueued() && pending == 0) {
        End(nullptr);
        return;
      }
      if (pending < FLastPending) FLastProgress = TClock::now();
      FLastPending = pending;
      if (TClock::now() - FLastProgress >= FTimeout) throw ESerialError(WriteTimeoutMessage(FPort.Device));
    } catch (...) {
      End(std::current_exception());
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
  std::unique_ptr<QTimer> FCheck;
  bool FFinished = false;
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

void ApplyLine(TSerialPort& port, const TSerialPrinter& kind) {
  port.Device = kind.SerialPort;
  port.Parity = kind.Parity;
  port.BaudRate = kind.BaudRate;
  port.DataBits = kind.DataBits;
  port.StopBits = kind.StopBits;
  port.FlowControl = kind.FlowControl;
}

}  // namespace

// One print that StartPrint began: the port is opened on the event loop's timer, the file is
// written by the writer, and the end is posted to the main thread. It keeps itself alive
// until then. Main thread.
class TSerialPrintJob : public std::enable_shared_from_this<TSerialPrintJob> {
 public:
  TSerialPrintJob(std::unique_ptr<TSerialPort> port, TFileStream file, int32_t copies,
                  const TPrinterKindSettings& settings, TKindPoster post, TPrintDone done)
      : FPort(std::move(port)), FFile(std::move(file)), FCopies(copies), FSettings(settings), FPost(std::move(post)),
        FDone(std::move(done)) {}

  void Start() {
    FSelf = shared_from_this();
    FOpener = std::make_unique<TSerialOpener>(*FPort, FSettings.SerialOpenTimeout);
    // Each outcome continues in a step of its own: the opener and the port are left alone
    // while they are still calling out.
    FOpener->OnOpened = [this] { Later([this] { Write(); }); };
    FOpener->OnTimeout = [this] {
      Later([this] { End(std::make_exception_ptr(EVelmoraError(SerialPrinterTimeoutMessage(FPort->Device)))); });
    };
    FOpener->Start();
  }

 private:
  void Later(std::function<void()> step) {
    FPost([self = FSelf, step = std::move(step)] {
      if (self) step();
    });
  }

  void Write() {
    FOpener.reset();
    FWriter = std::make_unique<TSerialWriter>(*FPort, FFile, FCopies, FSettings.SerialWriteTimeout);
    FWriter->OnDone = [this] {
      Later([this] {
        std::exception_ptr error = FWriter->Error;
        if (error) FPort->DiscardOutput();
        End(error);
      });
    };
    FWriter->Start();
  }

  // Everything is released before the handler hears of the end.
  void End(std::exception_ptr error) {
    FWriter.reset();
    if (FOpener) FOpener->Stop();
    FOpener.reset();
    FPort->Close();
    FPort.reset();
    TPrintDone done = std::move(FDone);
    std::shared_ptr<TSerialPrintJob> self = std::move(FSelf);
    done(error);
  }

  std::unique_ptr<TSerialPort> FPort;
  TFileStream FFile;
  const int32_t FCopies;
  const TPrinterKindSettings FSettings;
  TKindPoster FPost;
  TPrintDone FDone;
  std::unique_ptr<TSerialOpener> FOpener;
  std::unique_ptr<TSerialWriter> FWriter;
  std::shared_ptr<TSerialPrintJob> FSelf;
};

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

void TSerialPrinter::StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done) {
  FName = SerialPort;
  CheckCopies();
  TFileStream stream = TFileStream::OpenRead(file.FilePath());
  std::unique_ptr<TSerialPort> port = CreatePort();
  ApplyLine(*port, *this);
  auto job = std::make_shared<TSerialPrintJob>(std::move(port), std::move(stream), Copies, FSettings, std::move(post),
                                               std::move(done));
  job->Start();
}

int32_t TSerialPrinter::Print(TJobFileInfo& file, TPrinter&) {
  FName = SerialPort;
  CheckCopies();
  TFileStream stream = TFileStream::OpenRead(file.FilePath());
  std::unique_ptr<TSerialPort> port = CreatePort();
  ApplyLine(*port, *this);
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
