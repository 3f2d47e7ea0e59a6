#pragma once
// TInstalledPrinter ("type" 1): prints on a named CUPS printer through the printer layer, with
// the paper ("Custom.4x6in" style names give a custom paper to the printable file), tray,
// duplex mode and copies the description asks for. A printer that is not installed fails the
// file, or with "use_default" prints on the system default printer. An empty "name" prints on
// whichever printer is selected already. Main thread.
#include "printing/kinds/client_print_printer_parser.h"
#include "printing/printer.h"

inline constexpr const char* kInstalledKeyName = "name";
inline constexpr const char* kInstalledKeyDuplex = "duplex";
inline constexpr const char* kInstalledKeyPaper = "paper";
inline constexpr const char* kInstalledKeyTray = "tray";
inline constexpr const char* kInstalledKeyUseDefault = "use_default";
inline constexpr const char* kErrorInvalidValues = "Invalid values";

class TInstalledPrinter : public TClientPrintPrinterParser {
 public:
  // "duplex" outside 0..3 raises kErrorInvalidValues.
  TInstalledPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;

  // The requested printer; the inherited Name() is the printer the last file went to.
  std::string Name;
  std::string TrayName;
  std::string PaperName;
  bool UseDefaultIfNotExist = false;
  TDuplexOption Duplex = doDefault;
};
