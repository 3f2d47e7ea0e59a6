#pragma once
// TSerialPort: one serial port as the agent uses it: line settings, open and close, write,
// read what has arrived, the modem lines, and an event when data is waiting. TQtSerialPort
// (serial/qt_serial_port.h) is the real one; tests may stand in their own.
//
// Main thread only: the port reads through the event loop of the thread that opens it and
// raises OnRxData there. Settings are taken when the port opens. Errors raise ESerialError.
#include <cstdint>
#include <functional>
#include <string>

#include "base/errors.h"
#include "serial/serial_settings.h"

VLMR_DECLARE_ERROR(ESerialError);
// The device exists and can never be a serial port (a regular file, a folder, /dev/null, a
// pseudo-terminal master, the controlling terminal): trying again cannot help.
class ESerialNotAPort : public ESerialError {
 public:
  using ESerialError::ESerialError;
};

class TSerialPort {
 public:
  virtual ~TSerialPort() = default;

  // Opens the device and applies the settings; raises when it cannot: ESerialNotAPort for a
  // device that can never be a serial port, ESerialError for one that is missing or busy. Only
  // a character device that is a terminal is opened, and it never becomes the agent's
  // controlling terminal.
  virtual void Open() = 0;
  // Closes the port; reading ends. Nothing happens when it is not open.
  virtual void Close() = 0;
  virtual bool Active() const = 0;
  // Queues the bytes for the device; raises when the port is not open, has failed, or holds
  // too much that the device has not taken yet.
  virtual void WriteText(const std::string& bytes) = 0;
  // Everything that has arrived and was not read yet (may be empty).
  virtual std::string ReadAll() = 0;
  virtual void SetRTS(bool value) = 0;
  virtual void SetDTR(bool value) = 0;
  virtual bool CTS() = 0;
  virtual bool DSR() = 0;
  // Bytes written and not yet sent out by the device (queued in the port and in the driver).
  virtual int64_t BytesToWrite() const { return 0; }
  // Drops what has not been sent yet, so that closing does not wait for a device that takes
  // nothing.
  virtual void DiscardOutput() {}

  std::string Device;
  TParity Parity = pNone;
  int32_t BaudRate = 9600;
  TDataBits DataBits = db8bits;
  TStopBits StopBits = sbOne;
  TFlowControl FlowControl = fcNone;

  // Data is waiting (main thread). The port stops raising it once reading has failed.
  std::function<void()> OnRxData;
  // Some of the queued bytes went to the driver (main thread).
  std::function<void()> OnBytesWritten;
  // The port failed and closed itself: the device went away (main thread). unsent: bytes
  // written to it had not all gone out. It may run inside a call to the port (a line change
  // that finds the device gone), never inside Close; the port must outlive the event (its
  // owner lets it go on a later turn of the event loop at the earliest).
  std::function<void(bool unsent)> OnFailed;
};
