#include "printing/kinds/default_printer.h"

#include "printing/files/file_base.h"
#include "printing/printer.h"

TDefaultPrinter::TDefaultPrinter(const TJSON&, const TPrinterKindSettings& settings) {
  if (!settings.ReadsPrinter) return;
  TPrinter* printer = settings.Printer ? settings.Printer : GlobalPrinter();
  if (printer) FName = printer->PrinterName();
}

int32_t TDefaultPrinter::Print(TJobFileInfo& file, TPrinter& printer) {
  printer.SetPrinterIndex(-1);
  FName = printer.PrinterName();
  printer.SetCopies(Copies);
  // The CUPS job is named after its own file, not after whatever printed before.
  printer.Title = file.FileName;
  return file.CreateFile(printer)->PrintFile();
}
