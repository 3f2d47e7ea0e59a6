#include "printing/kinds/serial_printer.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/streams.h"
#include "printing/files/job_file_info.h"
#include "printing/kinds/device_turns.h"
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

void ApplyLine(TSerialPort& port, const TSerialPrinter& kind) {
  port.Device = kind.SerialPort;
  port.Parity = kind.Parity;
  port.BaudRate = kind.BaudRate;
  port.DataBits = kind.DataBits;
  port.StopBits = kind.StopBits;
  port.FlowControl = kind.FlowControl;
}

// Jobs wait here for their port: first for the port as the page named it, then for the device
// node it stands for (a link and the node it points to are one device). Never destroyed, like
// the jobs that may still wait in it when the program ends.
TDeviceTurns& SerialPrinterTurns() {
  static TDeviceTurns* turns = new TDeviceTurns(kMaxSerialJobsWaiting);
  return *turns;
}

// The device node the port stands for; empty when it is no character device (yet): its name
// alone then keeps its jobs in order.
std::string DeviceKey(const std::string& port) {
  struct stat node {};
  if (::stat(port.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return {};
  return "device " + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
}

}  // namespace

// One file for a serial printer, from StartPrint to its end: it waits for its port, then, on
// the main thread, opens the file, has the port opened on the event loop's timer and the file
// written by the writer. A job that waits holds no descriptor. It keeps itself alive until its
// end, which is reported in a step of its own on the main thread once everything is released.
class TSerialPrintJob : public std::enable_shared_from_this<TSerialPrintJob> {
 public:
  TSerialPrintJob(TSerialPrinter& kind, std::string path, int32_t copies, const TPrinterKindSettings& settings,
                  TKindPoster post, TPrintDone done, TDeviceTurns::TTicketPtr ticket)
      : FKind(kind), FPath(std::move(path)), FCopies(copies), FSettings(settings), FPost(std::move(post)),
        FDone(std::move(done)), FTicket(std::move(ticket)) {}

  // Any thread: the steps that follow run on the main thread, through the poster.
  void Start() {
    FSelf = shared_from_this();
    SerialPrinterTurns().Wait(FTicket, {"port " + FKind.SerialPort}, [this] { Later([this] { WaitForDevice(); }); });
  }

 private:
  void Later(std::function<void()> step) {
    FPost([self = FSelf, step = std::move(step)] {
      if (self) step();
    });
  }

  void WaitForDevice() {
    std::string device = DeviceKey(FKind.SerialPort);
    if (device.empty()) {
      Open();
      return;
    }
    SerialPrinterTurns().Wait(FTicket, {device}, [this] { Later([this] { Open(); }); });
  }

  void Open() {
    SerialPrinterTurns().Running(*FTicket);
    try {
      FFile = std::make_unique<TFileStream>(TFileStream::OpenRead(FPath));
      FPort = FKind.CreatePort();
      ApplyLine(*FPort, FKind);
    } catch (...) {
      End(std::current_exception());
      return;
    }
    FOpener = std::make_unique<TSerialOpener>(*FPort, FSettings.SerialOpenTimeout);
    // Each outcome continues in a step of its own: the opener and the port are left alone
    // while they are still calling out.
    FOpener->OnOpened = [this] { Later([this] { Write(); }); };
    FOpener->OnTimeout = [this] {
      Later([this] { End(std::make_exception_ptr(EVelmoraError(SerialPrinterTimeoutMessage(FPort->Device)))); });
    };
    FOpener->Start();
  }

  void Write() {
    FOpener.reset();
    FWriter = std::make_unique<TSerialWriter>(*FPort, *FFile, FCopies, FSettings.SerialWriteTimeout);
    FWriter->OnDone = [this] {
      Later([this] {
        std::exception_ptr error = FWriter->Error;
        if (error) FPort->DiscardOutput();
        End(error);
      });
    };
    FWriter->Start();
  }

  // Everything is released, and the port is free for the next job, before the handler hears
  // of the end.
  void End(std::exception_ptr error) {
    FWriter.reset();
    if (FOpener) FOpener->Stop();
    FOpener.reset();
    if (FPort) FPort->Close();
    FPort.reset();
    FFile.reset();
    FTicket.reset();
    TPrintDone done = std::move(FDone);
    std::shared_ptr<TSerialPrintJob> self = std::move(FSelf);
    done(error);
  }

  TSerialPrinter& FKind;
  const std::string FPath;
  const int32_t FCopies;
  const TPrinterKindSettings FSettings;
  TKindPoster FPost;
  TPrintDone FDone;
  TDeviceTurns::TTicketPtr FTicket;
  std::unique_ptr<TFileStream> FFile;
  std::unique_ptr<TSerialPort> FPort;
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
  TDeviceTurns::TTicketPtr ticket = SerialPrinterTurns().Enter();
  if (!ticket) throw EVelmoraError(kErrorTooManySerialJobs);
  std::make_shared<TSerialPrintJob>(*this, file.FilePath(), Copies, FSettings, std::move(post), std::move(done),
                                    std::move(ticket))
      ->Start();
}

int32_t TSerialPrinter::Print(TJobFileInfo& file, TPrinter&) {
  // The port's timers run on the main thread's event loop: the steps go there.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) throw EVelmoraError(kErrorSerialNeedsEventLoop);
  WaitForStartPrint(file, [app](std::function<void()> step) {
    QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
  });
  return 0;
}
