#pragma once
// TQtSerialPort: the serial port over Qt SerialPort, with termios for what Qt cannot set
// (one and a half stop bits). Relative device names are taken under "/dev", as Qt does.
//
// Opening checks that the device is a character device before anything opens it (a regular
// file or a pipe is never opened) and that the opened descriptor is a terminal; Qt opens it
// with O_NOCTTY, exclusively, and with a lock file. When the device goes away (a hang-up, a
// failed read or write) the port closes itself, so nothing spins on a dead descriptor, and
// raises OnFailed.
//
// Main thread: a QCoreApplication must exist; data arrives through its event loop.
#include <memory>

#include "serial/serial_port.h"

// Writes waiting for the device beyond this many bytes are refused.
inline constexpr int64_t kSerialMaxPendingWrite = 1 << 20;

class TQtSerialPort : public TSerialPort {
 public:
  TQtSerialPort();
  ~TQtSerialPort() override;
  TQtSerialPort(const TQtSerialPort&) = delete;
  TQtSerialPort& operator=(const TQtSerialPort&) = delete;

  void Open() override;
  void Close() override;
  bool Active() const override;
  void WriteText(const std::string& bytes) override;
  std::string ReadAll() override;
  void SetRTS(bool value) override;
  void SetDTR(bool value) override;
  bool CTS() override;
  bool DSR() override;
  int64_t BytesToWrite() const override;
  void DiscardOutput() override;

  // The path that is opened: Device, or "/dev/" + Device for a relative name.
  std::string DevicePath() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
