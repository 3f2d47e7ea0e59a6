#include "serial/qt_serial_port.h"

#include <QObject>
#include <QSerialPort>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/descriptor.h"
#include "base/text.h"

namespace {

QSerialPort::DataBits QtDataBits(TDataBits bits) {
  switch (bits) {
    case db7bits: return QSerialPort::Data7;
    case db6bits: return QSerialPort::Data6;
    case db5bits: return QSerialPort::Data5;
    default: return QSerialPort::Data8;
  }
}

QSerialPort::Parity QtParity(TParity parity) {
  switch (parity) {
    case pOdd: return QSerialPort::OddParity;
    case pEven: return QSerialPort::EvenParity;
    case pMark: return QSerialPort::MarkParity;
    case pSpace: return QSerialPort::SpaceParity;
    default: return QSerialPort::NoParity;
  }
}

// Qt has no one and a half stop bits on Unix; Open sets them through termios afterwards.
QSerialPort::StopBits QtStopBits(TStopBits bits) { return bits == sbTwo ? QSerialPort::TwoStop : QSerialPort::OneStop; }

QSerialPort::FlowControl QtFlowControl(TFlowControl flow) {
  switch (flow) {
    case fcXonXoff: return QSerialPort::SoftwareControl;
    case fcHardware: return QSerialPort::HardwareControl;
    default: return QSerialPort::NoFlowControl;
  }
}

std::string ErrnoText() { return std::strerror(errno); }

// Linux device numbers of terminals that are no serial port.
constexpr unsigned kTtyAuxMajor = 5;  // 5:0 the controlling terminal's alias, 5:2 the pty multiplexer
constexpr unsigned kTtyAliasMinor = 0;
constexpr unsigned kPtmxMinor = 2;
constexpr unsigned kBsdPtyMasterMajor = 2;
constexpr unsigned kUnix98PtyMasterFirstMajor = 128;
constexpr unsigned kUnix98PtyMasterLastMajor = 135;

std::string ReadSmallFile(const char* path) {
  TUniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[1024];
  ssize_t n;
  while (text.size() < 64 * 1024 && (n = ::read(fd.Get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The device number of the agent's controlling terminal, or 0 when it has none.
dev_t ControllingTerminal() {
  // "pid (name) state ppid pgrp session tty_nr ...": the name may hold spaces and parentheses.
  std::string text = ReadSmallFile("/proc/self/stat");
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::string_view rest = std::string_view(text).substr(end + 1);
  std::string_view field;
  for (int i = 0; i < 5; ++i) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    rest.remove_prefix(start);
    size_t stop = rest.find(' ');
    field = rest.substr(0, stop);
    rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
  }
  std::optional<long long> tty = ParseDecimal<long long>(field);
  if (!tty || *tty <= 0) return 0;
  auto number = static_cast<unsigned long long>(*tty);
  return makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00));
}

// Whether the kernel files the character device under a class other than "tty" (/dev/null,
// /dev/zero, /dev/random). Devices it does not list (pseudo-terminal ends) are told by their
// descriptor once open.
bool KnownNotATerminal(dev_t device) {
  std::string link = "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/subsystem";
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view path(target, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1) != "tty";
}

// Throws when the character device can never be a serial port; nothing is opened to tell.
void RequireSerialDevice(const std::string& path, dev_t device) {
  unsigned deviceMajor = major(device), deviceMinor = minor(device);
  bool notAPort = (deviceMajor == kTtyAuxMajor && (deviceMinor == kTtyAliasMinor || deviceMinor == kPtmxMinor)) ||
                  deviceMajor == kBsdPtyMasterMajor ||
                  (deviceMajor >= kUnix98PtyMasterFirstMajor && deviceMajor <= kUnix98PtyMasterLastMajor) ||
                  device == ControllingTerminal() || KnownNotATerminal(device);
  if (notAPort) throw ESerialNotAPort(path + " is not a serial device");
}

void RequireOpen(const QSerialPort& port, const std::string& path) {
  if (!port.isOpen()) throw ESerialError("The port " + path + " is not open");
}

bool LineState(QSerialPort& port, const std::string& path, QSerialPort::PinoutSignal line) {
  RequireOpen(port, path);
  port.clearError();
  QSerialPort::PinoutSignals lines = port.pinoutSignals();
  if (port.error() != QSerialPort::NoError) throw ESerialError(path + ": " + port.errorString().toStdString());
  return lines.testFlag(line);
}

}  // namespace

struct TQtSerialPort::TImpl {
  QSerialPort Port;
  std::string Path;
  // Set while the port closes: errors of the close itself are no failure of the device.
  bool Closing = false;

  std::string Failure() const { return Path + ": " + Port.errorString().toStdString(); }
};

TQtSerialPort::TQtSerialPort() : FImpl(std::make_unique<TImpl>()) {
  QSerialPort& port = FImpl->Port;
  QObject::connect(&port, &QSerialPort::readyRead, [this] {
    // A copy: the receiver may replace the event while it runs.
    std::function<void()> event = OnRxData;
    if (!event) return;
    try {
      event();
    } catch (...) {
      OnRxData = nullptr;  // a receiver that fails hears no more; nothing is thrown into Qt
    }
  });
  QObject::connect(&port, &QSerialPort::bytesWritten, [this](qint64) {
    std::function<void()> event = OnBytesWritten;
    if (!event) return;
    try {
      event();
    } catch (...) {
      OnBytesWritten = nullptr;  // as for received data: nothing is thrown into Qt
    }
  });
  QObject::connect(&port, &QSerialPort::errorOccurred, [this](QSerialPort::SerialPortError error) {
    // A hang-up keeps the descriptor readable forever: without closing, the event loop would
    // spin on it. Later writes then fail as on a closed port.
    bool lost = error == QSerialPort::ResourceError || error == QSerialPort::ReadError || error == QSerialPort::WriteError;
    if (!lost || !FImpl->Port.isOpen() || FImpl->Closing) return;
    // Looked at before the close, which drops what is still queued.
    bool unsent = error == QSerialPort::WriteError || BytesToWrite() > 0;
    Close();
    // A copy: the receiver may replace the event while it runs.
    std::function<void(bool)> event = OnFailed;
    if (!event) return;
    try {
      event(unsent);
    } catch (...) {
      OnFailed = nullptr;  // as for received data: nothing is thrown into Qt
    }
  });
}

TQtSerialPort::~TQtSerialPort() { Close(); }

std::string TQtSerialPort::DevicePath() const {
  if (Device.empty() || Device.front() == '/') return Device;
  return "/dev/" + Device;
}

void TQtSerialPort::Open() {
  if (Active()) return;
  TImpl& impl = *FImpl;
  impl.Path = DevicePath();
  if (impl.Path.empty()) throw ESerialError("No serial device was named");
  if (BaudRate <= 0) throw ESerialError(impl.Path + ": invalid baud rate " + std::to_string(BaudRate));
  // Looked at before anything opens it: opening a pipe or some other file has effects of its own.
  // Only a missing device may still come (a device plugged in, a link made later).
  struct stat info {};
  if (::stat(impl.Path.c_str(), &info) != 0) throw ESerialError(impl.Path + ": " + ErrnoText());
  if (!S_ISCHR(info.st_mode)) throw ESerialNotAPort(impl.Path + " is not a serial device");
  RequireSerialDevice(impl.Path, info.st_rdev);

  QSerialPort& port = impl.Port;
  port.setPortName(QString::fromStdString(impl.Path));
  if (!port.setBaudRate(BaudRate) || !port.setDataBits(QtDataBits(DataBits)) || !port.setParity(QtParity(Parity)) ||
      !port.setStopBits(QtStopBits(StopBits)) || !port.setFlowControl(QtFlowControl(FlowControl)))
    throw ESerialError(impl.Failure());
  if (!port.open(QIODevice::ReadWrite)) throw ESerialError(impl.Failure());

  int fd = static_cast<int>(port.handle());
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || !::isatty(fd)) {
    port.close();
    throw ESerialNotAPort(impl.Path + " is not a serial device");
  }
  try {
    // The device may have changed between the look and the open.
    RequireSerialDevice(impl.Path, opened.st_rdev);
  } catch (...) {
    port.close();
    throw;
  }
  if (StopBits == sbOneAndHalf) {
    // Linux has no setting of its own for it: a UART asked for two stop bits sends one and a
    // half with 5-bit characters, which is where one and a half are used.
    termios attributes {};
    bool set = ::tcgetattr(fd, &attributes) == 0;
    if (set) {
      attributes.c_cflag |= CSTOPB;
      set = ::tcsetattr(fd, TCSANOW, &attributes) == 0;
    }
    if (!set) {
      std::string reason = ErrnoText();
      port.close();
      throw ESerialError(impl.Path + ": " + reason);
    }
  }
}

void TQtSerialPort::Close() {
  TImpl& impl = *FImpl;
  if (!impl.Port.isOpen() || impl.Closing) return;
  impl.Closing = true;
  impl.Port.close();
  impl.Closing = false;
}

bool TQtSerialPort::Active() const { return FImpl->Port.isOpen(); }

void TQtSerialPort::WriteText(const std::string& bytes) {
  QSerialPort& port = FImpl->Port;
  RequireOpen(port, DevicePath());
  if (bytes.empty()) return;
  if (port.bytesToWrite() + static_cast<int64_t>(bytes.size()) > kSerialMaxPendingWrite)
    throw ESerialError(FImpl->Path + ": the device does not take the data written to it");
  if (port.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
    throw ESerialError(FImpl->Failure());
}

std::string TQtSerialPort::ReadAll() {
  QSerialPort& port = FImpl->Port;
  if (!port.isOpen()) return {};
  QByteArray bytes = port.readAll();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void TQtSerialPort::SetRTS(bool value) {
  RequireOpen(FImpl->Port, DevicePath());
  if (!FImpl->Port.setRequestToSend(value)) throw ESerialError(FImpl->Failure());
}

void TQtSerialPort::SetDTR(bool value) {
  RequireOpen(FImpl->Port, DevicePath());
  if (!FImpl->Port.setDataTerminalReady(value)) throw ESerialError(FImpl->Failure());
}

bool TQtSerialPort::CTS() { return LineState(FImpl->Port, DevicePath(), QSerialPort::ClearToSendSignal); }

bool TQtSerialPort::DSR() { return LineState(FImpl->Port, DevicePath(), QSerialPort::DataSetReadySignal); }

int64_t TQtSerialPort::BytesToWrite() const {
  const QSerialPort& port = FImpl->Port;
  if (!port.isOpen()) return 0;
  int queued = 0;
  // What the driver still holds: closing the port would wait for it.
  if (::ioctl(static_cast<int>(port.handle()), TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return port.bytesToWrite() + queued;
}

void TQtSerialPort::DiscardOutput() {
  // Empties the port's own buffer and the driver's output queue.
  if (FImpl->Port.isOpen()) FImpl->Port.clear(QSerialPort::Output);
}
