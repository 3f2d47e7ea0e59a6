/*
 * Reads the description's name, paper, tray, use_default and duplex once, in the constructor. Each
 * Print then selects that printer, or the default when allowed. It sets paper, tray, duplex,
 * copies and title, then prints the printable file, with any custom paper attached.
 */
#include "printing/kinds/installed_printer.h"

#include <memory>

#include "base/errors.h"
#include "base/json_fields.h"
#include "printing/custom_paper_size.h"
#include "printing/files/file_base.h"
#include "printing/paper_size.h"

TInstalledPrinter::TInstalledPrinter(const TJSON& description, const TPrinterKindSettings&) {
  Name = ReadJSONString(description, kInstalledKeyName, "");
  PaperName = ReadJSONString(description, kInstalledKeyPaper, "");
  TrayName = ReadJSONString(description, kInstalledKeyTray, "");
  UseDefaultIfNotExist = ReadJSONBool(description, kInstalledKeyUseDefault, false);
  // Missing: the printer's default. A number out of the 32-bit range is as invalid as 4.
  const TJSON* duplex = JSONMember(description, kInstalledKeyDuplex);
  int32_t value = duplex && duplex->is_number() ? ReadJSONRoundedInt32(description, kInstalledKeyDuplex, -1) : doDefault;
  // For example, 2.6 rounds to 3 and passes; 4, or -1 for an unreadable number, is rejected.
  if (value < doDefault || value > doDuplexShortEdge) throw EVelmoraError(kErrorInvalidValues);
  Duplex = static_cast<TDuplexOption>(value);
}

int32_t TInstalledPrinter::Print(TJobFileInfo& file, TPrinter& printer) {
  FName = printer.PrinterName();
  try {
    printer.SetPrinter(Name);
  } catch (const std::exception&) {
    // A bare throw re-raises the printer layer's own exception unchanged.
    if (!UseDefaultIfNotExist) throw;
    // Index -1 selects the system default printer, as the default kind does.
    printer.SetPrinterIndex(-1);
  }
  std::unique_ptr<TCustomPaperSize> customPaper;
  if (!PaperName.empty()) {
    // A custom name is not given to the paper size; the printable file gets it below.
    if (IsCustomPaperSize(PaperName))
      customPaper = std::make_unique<TCustomPaperSize>(PaperName);
    else
      printer.PaperSize().SetPaperName(PaperName);
  }
  if (!TrayName.empty()) printer.SetBinName(TrayName);
  printer.SetDuplex(Duplex);
  printer.SetCopies(Copies);
  printer.Title = file.FileName;  // the name of the CUPS job
  std::unique_ptr<TFileBase> printable = file.CreateFile(printer);
  // customPaper lives until Print returns, so the raw pointer stays valid through PrintFile.
  printable->CustomPaper = customPaper.get();
  return printable->PrintFile();
}
