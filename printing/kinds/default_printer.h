#pragma once
// TDefaultPrinter ("type" 0): prints on the system default printer through the printer layer.
// Reads no keys; Name is the printer's current name from the moment it is made. Main thread.
#include "printing/kinds/client_print_printer_parser.h"

class TDefaultPrinter : public TClientPrintPrinterParser {
 public:
  TDefaultPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  // Selects the default printer, sets the copies, prints the file's printable object.
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;
};
