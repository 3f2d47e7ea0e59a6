#pragma once
// The kinds of request a message can carry: one for each "type" text of a text message, and
// the two binary print-job kinds. Internal codes only; they never go on the wire.
#include <string>

enum class TMessageKind {
  mkNone,
  mkAbout,
  mkUpdate,
  mkPing,
  mkFontsList,
  mkSerialPortsList,
  mkScannerList,
  mkSessionCertificate,
  mkPrintersList,
  mkPrintersCompleteList,
  mkOnPrinterCreation,
  mkOnPrinterModification,
  mkOnPrinterDeletion,
  mkScanJob,
  mkSerial,
  mkPrintJob,       // binary: c p j 0x02
  mkPrintJobGroup,  // binary: c p j g 0x02
};

// The kind of a "type" text, compared byte for byte; mkNone when it is not in the table.
TMessageKind MessageKindOfType(const std::string& type);
// The "type" text of a text kind; empty for mkNone and the binary kinds.
std::string TypeOfMessageKind(TMessageKind kind);
inline bool IsBinaryKind(TMessageKind kind) {
  return kind == TMessageKind::mkPrintJob || kind == TMessageKind::mkPrintJobGroup;
}
