#pragma once
// TUserSelectedPrinter ("type" 5): asks the person at the desk for the printer in the print
// dialog (through the prompt seam), then prints on it through the printer layer. Reads no
// keys. Cancelling the dialog fails the file with EPrinter kErrorUserCancelled. Main thread:
// the dialog runs a nested event loop.
#include "printing/kinds/client_print_printer_parser.h"

inline constexpr const char* kErrorUserCancelled = "User has cancelled the operation.";

class TUserSelectedPrinter : public TClientPrintPrinterParser {
 public:
  TUserSelectedPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;
};
