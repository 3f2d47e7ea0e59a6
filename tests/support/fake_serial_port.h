#pragma once
// TFakeSerialPort: a serial port without a device, for what a pseudo-terminal cannot show
// (modem lines, a device that appears after some attempts, a failing read, a device that goes
// away at a chosen moment). What happens to it is kept in a TFakeSerialLine that the test
// holds and that outlives the port.
//
// Like Qt's port, it buffers what is written: the bytes reach the device (Written) only when
// the event loop runs, not while the device is stalled, and closing drops what is still in the
// buffer. A test that closes too early therefore sees the bytes missing.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "serial/serial_port.h"

class TFakeSerialPort;

struct TFakeSerialLine {
  // Attempts that fail before one opens; -1: every attempt fails.
  int FailAttempts = 0;
  int OpenAttempts = 0;
  bool Active = false;
  bool ClosedAfterOpen = false;
  bool FailRead = false;
  // Opening refuses for good (a device that can never be a serial port).
  bool NotAPort = false;
  // The device takes nothing: written bytes stay in the port's buffer.
  bool Stalled = false;
  // A line change finds the device gone: the port fails inside the call, then the call raises.
  bool GoneAtLineChange = false;
  // Bytes the port dropped unsent (closed or discarded with bytes in its buffer).
  std::string Dropped;
  bool RTS = false, DTR = false, CTS = false, DSR = false;
  // The line operations in order: "rts=1", "cts", "dtr=0", "dsr".
  std::vector<std::string> Calls;
  // What reached the device.
  std::string Written;
  // The settings the port had when it opened.
  std::string Device;
  TParity Parity = pNone;
  int32_t BaudRate = 0;
  TDataBits DataBits = db8bits;
  TStopBits StopBits = sbOne;
  TFlowControl FlowControl = fcNone;
  // The port while it exists.
  TFakeSerialPort* Port = nullptr;
};

class TFakeSerialPort : public TSerialPort {
 public:
  explicit TFakeSerialPort(std::shared_ptr<TFakeSerialLine> line) : FLine(std::move(line)) { FLine->Port = this; }
  ~TFakeSerialPort() override {
    Close();
    FLine->Port = nullptr;
  }

  void Open() override {
    ++FLine->OpenAttempts;
    if (FLine->NotAPort) throw ESerialNotAPort(Device + " is not a serial device");
    if (FLine->FailAttempts < 0 || FLine->OpenAttempts <= FLine->FailAttempts) throw ESerialError("no such device");
    FLine->Active = true;
    FLine->Device = Device;
    FLine->Parity = Parity;
    FLine->BaudRate = BaudRate;
    FLine->DataBits = DataBits;
    FLine->StopBits = StopBits;
    FLine->FlowControl = FlowControl;
  }
  void Close() override {
    if (!FLine->Active) return;
    DiscardOutput();
    FLine->Active = false;
    FLine->ClosedAfterOpen = true;
  }
  bool Active() const override { return FLine->Active; }
  void WriteText(const std::string& bytes) override {
    if (!FLine->Active) throw ESerialError("not open");
    if (bytes.empty()) return;
    FPending += bytes;
    ScheduleFlush(std::chrono::milliseconds(0));
  }
  int64_t BytesToWrite() const override { return FLine->Active ? static_cast<int64_t>(FPending.size()) : 0; }
  void DiscardOutput() override {
    FLine->Dropped += FPending;
    FPending.clear();
  }
  std::string ReadAll() override {
    if (FLine->FailRead) throw ESerialError("read failed");
    if (FArriving.empty()) return {};
    std::string bytes = std::move(FArriving.front());
    FArriving.pop_front();
    return bytes;
  }
  void SetRTS(bool value) override {
    LineChange();
    FLine->RTS = value;
    FLine->Calls.push_back(std::string("rts=") + (value ? "1" : "0"));
  }
  void SetDTR(bool value) override {
    LineChange();
    FLine->DTR = value;
    FLine->Calls.push_back(std::string("dtr=") + (value ? "1" : "0"));
  }
  bool CTS() override {
    LineChange();
    FLine->Calls.push_back("cts");
    return FLine->CTS;
  }
  bool DSR() override {
    LineChange();
    FLine->Calls.push_back("dsr");
    return FLine->DSR;
  }

  // What waits in the port's buffer for the device.
  const std::string& Pending() const { return FPending; }

  // The device goes away, as a real port finds it: the port drops what it still holds, closes
  // and raises its failure.
  void Fail() {
    if (!FLine->Active) return;
    bool unsent = !FPending.empty();
    Close();
    std::function<void(bool)> event = OnFailed;
    if (event) event(unsent);
  }

  // One read's worth of bytes arrives, and the port's event is raised as a real one would.
  void Arrive(const std::string& bytes) {
    FArriving.push_back(bytes);
    std::function<void()> event = OnRxData;
    if (event) event();
  }

 private:
  void LineChange() {
    if (!FLine->GoneAtLineChange) return;
    Fail();
    throw ESerialError("the device is gone");
  }

  // The device takes the buffer on a later turn of the event loop (checked again while stalled).
  void ScheduleFlush(std::chrono::milliseconds after) {
    if (FFlushScheduled) return;
    FFlushScheduled = true;
    QTimer::singleShot(after, &FContext, [this] {
      FFlushScheduled = false;
      if (FPending.empty() || !FLine->Active) return;
      if (FLine->Stalled) {
        ScheduleFlush(std::chrono::milliseconds(10));
        return;
      }
      FLine->Written += FPending;
      FPending.clear();
      std::function<void()> event = OnBytesWritten;
      if (event) event();
    });
  }

  std::shared_ptr<TFakeSerialLine> FLine;
  std::deque<std::string> FArriving;
  std::string FPending;
  bool FFlushScheduled = false;
  // Owns the pending flush: it goes with the port.
  QObject FContext;
};
