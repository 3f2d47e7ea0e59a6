/*
 * Maps each text message's "type" string to its TMessageKind and back through one shared table,
 * scanned linearly both ways. mkNone, mkPrintJob and mkPrintJobGroup have no row, so text lookup
 * yields only mkNone (as the miss result), and all three turn back into an empty string.
 */
#include "dispatch/message_kind.h"

#include <array>
#include <utility>

namespace {
// One row per text kind; a kind added to the enum without a row here can never come from text and
// turns back into an empty string.
const std::array<std::pair<const char*, TMessageKind>, 14> kTypeTable = {{
    {"about", TMessageKind::mkAbout},
    {"update", TMessageKind::mkUpdate},
    {"ping", TMessageKind::mkPing},
    {"fonts_list", TMessageKind::mkFontsList},
    {"serial_ports_list", TMessageKind::mkSerialPortsList},
    {"scanner_list", TMessageKind::mkScannerList},
    {"session_certificate", TMessageKind::mkSessionCertificate},
    {"printers_list", TMessageKind::mkPrintersList},
    {"printers_complete_list", TMessageKind::mkPrintersCompleteList},
    {"on_printer_creation", TMessageKind::mkOnPrinterCreation},
    {"on_printer_modification", TMessageKind::mkOnPrinterModification},
    {"on_printer_deletion", TMessageKind::mkOnPrinterDeletion},
    {"scan_job", TMessageKind::mkScanJob},
    {"serial", TMessageKind::mkSerial},
}};
}  // namespace

TMessageKind MessageKindOfType(const std::string& type) {
  // Exact, case-sensitive comparison: "Ping" or "ping " gives mkNone.
  for (const auto& [text, kind] : kTypeTable)
    if (type == text) return kind;
  return TMessageKind::mkNone;
}

std::string TypeOfMessageKind(TMessageKind kind) {
  for (const auto& [text, k] : kTypeTable)
    if (k == kind) return text;
  return {};
}
