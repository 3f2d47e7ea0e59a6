#pragma once
// TSerialPrinter ("type" 3): writes the file's bytes, Copies times, to a serial port with the
// line settings of the description (the keys and numbers of "serial" requests). Only a
// terminal character device is opened. A busy or missing port is tried again about every
// 100 ms on the event loop's timer until SerialOpenTimeout; the file is then written in
// 1024-byte blocks, each copy from the first byte, and the port is closed once it has taken
// every byte. Main thread: Print runs a nested event loop while it waits; StartPrint does the
// same on the event loop itself and returns at once. The main thread is never held on the
// device.
#include <memory>

#include "printing/kinds/client_print_printer_parser.h"
#include "serial/serial_settings.h"

class TSerialPort;

inline constexpr const char* kErrorSerialPrinterParameters =
    "SerialPrinter required parameters were not specified or are invalid";
inline constexpr size_t kSerialPrinterBlockSize = 1024;

class TSerialPrinter : public TClientPrintPrinterParser {
 public:
  // An empty "port", a "baud_rate" of 0 or below, or one of the four ordinals missing or out
  // of its range raises kErrorSerialPrinterParameters.
  TSerialPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  ~TSerialPrinter() override;
  // Returns 0. Raises "Could not open port <port>. Timeout" when the port did not open in time.
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;
  bool PrintsAlone() const override { return true; }
  void StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done) override;

  std::string SerialPort;
  int32_t BaudRate = 0;
  TDataBits DataBits = db8bits;
  TFlowControl FlowControl = fcNone;
  TParity Parity = pNone;
  TStopBits StopBits = sbOne;

 protected:
  // The port to write to (tests give their own).
  virtual std::unique_ptr<TSerialPort> CreatePort();

 private:
  TPrinterKindSettings FSettings;
};

// "Could not open port " + port + ". Timeout"
std::string SerialPrinterTimeoutMessage(const std::string& port);
