#pragma once
// TFakeSerialPort: a serial port without a device, for what a pseudo-terminal cannot show
// (modem lines, a device that appears after some attempts, a failing read). What happens to it
// is kept in a TFakeSerialLine that the test holds and that outlives the port.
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
  bool RTS = false, DTR = false, CTS = false, DSR = false;
  // The line operations in order: "rts=1", "cts", "dtr=0", "dsr".
  std::vector<std::string> Calls;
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
    FLine->Active = false;
    FLine->ClosedAfterOpen = true;
  }
  bool Active() const override { return FLine->Active; }
  void WriteText(const std::string& bytes) override {
    if (!FLine->Active) throw ESerialError("not open");
    FLine->Written += bytes;
  }
  std::string ReadAll() override {
    if (FLine->FailRead) throw ESerialError("read failed");
    if (FArriving.empty()) return {};
    std::string bytes = std::move(FArriving.front());
    FArriving.pop_front();
    return bytes;
  }
  void SetRTS(bool value) override {
    FLine->RTS = value;
    FLine->Calls.push_back(std::string("rts=") + (value ? "1" : "0"));
  }
  void SetDTR(bool value) override {
    FLine->DTR = value;
    FLine->Calls.push_back(std::string("dtr=") + (value ? "1" : "0"));
  }
  bool CTS() override {
    FLine->Calls.push_back("cts");
    return FLine->CTS;
  }
  bool DSR() override {
    FLine->Calls.push_back("dsr");
    return FLine->DSR;
  }

  // One read's worth of bytes arrives, and the port's event is raised as a real one would.
  void Arrive(const std::string& bytes) {
    FArriving.push_back(bytes);
    std::function<void()> event = OnRxData;
    if (event) event();
  }

 private:
  std::shared_ptr<TFakeSerialLine> FLine;
  std::deque<std::string> FArriving;
};
