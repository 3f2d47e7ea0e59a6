#pragma once
// TSerialPrinter ("type" 3): writes the file's bytes, Copies times, to a serial port with the
// line settings of the description (the keys and numbers of "serial" requests). Only a
// terminal character device is opened. A busy or missing port is tried again about every
// 100 ms on the event loop's timer until SerialOpenTimeout; the file is then written in
// 1024-byte blocks, each copy from the first byte, and the port is closed once it has taken
// every byte.
//
// A port takes one file at a time: the files for one port (the same name, or names of the same
// device node, such as a link to it) are written one after the other, in the order StartPrint
// was called; other ports are written meanwhile. At most kMaxSerialJobsWaiting files wait for
// their port, holding no descriptor. StartPrint from any thread; the port is opened and
// written on the main thread's event loop (the steps go there through the poster), which is
// never held on the device.
#include <memory>

#include "printing/kinds/client_print_printer_parser.h"
#include "serial/serial_settings.h"

class TSerialPort;

inline constexpr const char* kErrorSerialPrinterParameters =
    "SerialPrinter required parameters were not specified or are invalid";
inline constexpr const char* kErrorTooManySerialJobs = "Too many print jobs are waiting for serial printers";
inline constexpr const char* kErrorSerialNeedsEventLoop = "Printing to a serial port needs the agent's event loop";
inline constexpr size_t kSerialPrinterBlockSize = 1024;
inline constexpr size_t kMaxSerialJobsWaiting = 64;

class TSerialPrinter : public TClientPrintPrinterParser {
 public:
  // An empty "port", a "baud_rate" of 0 or below, or one of the four ordinals missing or out
  // of its range raises kErrorSerialPrinterParameters.
  TSerialPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  ~TSerialPrinter() override;
  // Returns 0. Raises "Could not open port <port>. Timeout" when the port did not open in time.
  // A wait over StartPrint, off the main thread only, while the application's event loop runs.
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;
  bool PrintsAlone() const override { return true; }
  // Raises kErrorTooManySerialJobs when kMaxSerialJobsWaiting files wait already.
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
  friend class TSerialPrintJob;
  TPrinterKindSettings FSettings;
};

// "Could not open port " + port + ". Timeout"
std::string SerialPrinterTimeoutMessage(const std::string& port);
