/*
 * Reads the port name from the description and rejects an empty one, then fails each print with
 * the not-supported error once the port is recorded as the printer name.
 */
#include "printing/kinds/parallel_printer.h"

#include "base/errors.h"
#include "base/json_fields.h"

TParallelPrinter::TParallelPrinter(const TJSON& description, const TPrinterKindSettings&) {
  Port = ReadJSONString(description, kParallelKeyPort, "");
  if (Port.empty()) throw EVelmoraError(kErrorParallelPortRequired);
}

int32_t TParallelPrinter::Print(TJobFileInfo&, TPrinter&) {
  FName = Port;
  throw EVelmoraError(kErrorParallelNotSupported);
}
