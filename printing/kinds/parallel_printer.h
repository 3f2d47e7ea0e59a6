#pragma once
// TParallelPrinter ("type" 2): accepted when the job is parsed, refuses each file when it is
// printed: a parallel port is printed to through the CUPS queue installed for it. Main thread.
#include "printing/kinds/client_print_printer_parser.h"

inline constexpr const char* kParallelKeyPort = "port";
inline constexpr const char* kErrorParallelPortRequired = "ParallelPrinter: Port Name is required";
inline constexpr const char* kErrorParallelNotSupported =
    "Direct printing to LPT port is not supported. Use CUPS to install the LPT printer and then specify the "
    "assigned printer name instead of the LPT port number.";

class TParallelPrinter : public TClientPrintPrinterParser {
 public:
  // An empty "port" raises kErrorParallelPortRequired.
  TParallelPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  // Name := Port, then kErrorParallelNotSupported.
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;

  std::string Port;
};
