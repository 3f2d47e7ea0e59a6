#pragma once
// TInfoPrintersHandler: the requests about printers. "printers_list" answers the names of the
// installed printers, "printers_complete_list" a description of every printer (or of the one
// named by "printer_name"); both send their reply or their error, then the closing message.
// "on_printer_creation", "on_printer_modification" and "on_printer_deletion" answer that they
// are not implemented and stay open until a message {"close": true} on the same id.
//
// Everything comes from the services' printer, which this request leaves selected on the last
// printer it described. A description answers "Printer is printing" only while the printer
// has a document open; while a print job holds the printer between documents (a dialog, an
// outside program it waits for) it waits for the job's turn to end, for up to the services'
// PrinterTurnWait, and then answers (or answers kErrorPrinterBusy).
// Main thread, like every use of that printer.
#include <string>

#include "dispatch/subscriber.h"

inline constexpr const char* kNotImplemented = "Not implemented";
inline constexpr const char* kNotImplementedForUnix = "Not implemented for UNIX systems";
// A print job held the printer for longer than a description waits.
inline constexpr const char* kErrorPrinterBusy = "Printer is busy";

class TInfoPrintersHandler : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON& data) override;

  // The printer names, the default first.
  TJSON GetPrinterNames();
  // An empty name: the array of every printer's description; a name: that printer's
  // description, raising "Printer <name> not found" when no printer has exactly that name,
  // and "Printer is printing" while the printer has a document open. The caller holds the
  // print turn or knows it is free.
  TJSON DescribePrinters(const std::string& name);
  TJSON DescribePrintersDetailed(const std::string& name);
  // Later messages of a printer-change request.
  void HandleClientMessage(TMessageData& data);

 private:
  TJSON DescribeSelected(const std::string& defaultName);
  // Waits for the print turn, then answers the description (or the error); false when too
  // many wait for the turn already.
  bool DescribeInTurn(bool detailed, const std::string& name);
  void AnswerDescription(bool detailed, const std::string& name);
};
