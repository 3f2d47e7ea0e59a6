/*
 * Registers TInfoPrintersHandler under each of five printer message kinds, so one handler type
 * answers both the list requests and the printer-change requests.
 */
#include "printing/printing_handlers.h"

#include "dispatch/message_kind.h"
#include "dispatch/subscriber.h"
#include "printing/info_printers_handler.h"

void RegisterPrintingHandlers() {
  for (TMessageKind kind : {TMessageKind::mkPrintersList, TMessageKind::mkPrintersCompleteList,
                            TMessageKind::mkOnPrinterCreation, TMessageKind::mkOnPrinterModification,
                            TMessageKind::mkOnPrinterDeletion})
    RegisterSubscriberClass<TInfoPrintersHandler>(kind);
}
