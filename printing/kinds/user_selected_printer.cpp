/*
 * Prints one file on a printer picked in the print dialog, which the file's own OnPrintDialog
 * handler shows when it has one and the shared prompts show otherwise, then hands the file to the
 * printer layer.
 */
#include "printing/kinds/user_selected_printer.h"

#include "dispatch/prompts.h"
#include "printing/files/file_base.h"
#include "printing/printer.h"

TUserSelectedPrinter::TUserSelectedPrinter(const TJSON&, const TPrinterKindSettings&) {}

int32_t TUserSelectedPrinter::Print(TJobFileInfo& file, TPrinter& printer) {
  // Read before the printer changes, then set back after SetPrinter and SetCopies.
  const bool rawMode = printer.RawMode();
  TPrintDialogAnswer answer = file.OnPrintDialog ? file.OnPrintDialog(printer.Printers(), printer.PrinterName())
                                                 : Prompts().PrintDialog(printer.Printers(), printer.PrinterName());
  if (!answer.Confirmed) throw EPrinter(kErrorUserCancelled);
  printer.SetPrinter(answer.PrinterName);
  printer.SetCopies(Copies);
  printer.SetRawMode(rawMode);
  FName = printer.PrinterName();
  // The CUPS job is named after its own file, not after whatever printed before.
  printer.Title = file.FileName;
  return file.CreateFile(printer)->PrintFile();
}
