#pragma once
// TInfoPrintersHandler: the requests about printers. "printers_list" answers the names of the
// installed printers, "printers_complete_list" a description of every printer (or of the one
// named by "printer_name"); both send their reply or their error, then the closing message.
// "on_printer_creation", "on_printer_modification" and "on_printer_deletion" answer that they
// are not implemented and stay open until a message {"close": true} on the same id.
//
// Everything comes from the services' printer, which this request leaves selected on the last
// printer it described. The printer belongs to the print thread: a description is work of that
// thread, so it waits for the documents taken before it, for up to the services'
// PrinterTurnWait, and then answers (or answers kErrorPrinterBusy). "printers_list" answers at
// once from the names the print thread last read, and waits likewise only before the first
// reading. CreateFromJSON and HandleClientMessage run on the main thread; the descriptions on
// the print thread.
#include <functional>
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

  // The printer names, the default first (print thread).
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
  // Has answer run on the print thread and sends what it returns (or its error); answers
  // kErrorPrinterBusy when it has not run within PrinterTurnWait. False when too many wait for
  // the turn already.
  bool AnswerInTurn(std::function<TJSON()> answer);
  void SendAnswer(const std::function<TJSON()>& answer);
};
