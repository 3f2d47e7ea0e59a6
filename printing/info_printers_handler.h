#pragma once
// TInfoPrintersHandler: the requests about printers. "printers_list" answers the names of the
// installed printers, "printers_complete_list" a description of every printer (or of the one
// named by "printer_name"); both send their reply or their error, then the closing message.
// "on_printer_creation", "on_printer_modification" and "on_printer_deletion" answer that they
// are not implemented and stay open until a message {"close": true} on the same id.
//
// Everything comes from the services' printer, which this request leaves selected on the last
// printer it described. Main thread, like every use of that printer.
#include <string>

#include "dispatch/subscriber.h"

inline constexpr const char* kNotImplemented = "Not implemented";
inline constexpr const char* kNotImplementedForUnix = "Not implemented for UNIX systems";

class TInfoPrintersHandler : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON& data) override;

  // The printer names, the default first.
  TJSON GetPrinterNames();
  // An empty name: the array of every printer's description; a name: that printer's
  // description, raising "Printer <name> not found" when no printer has exactly that name.
  TJSON DescribePrinters(const std::string& name);
  TJSON DescribePrintersDetailed(const std::string& name);
  // Later messages of a printer-change request.
  void HandleClientMessage(TMessageData& data);

 private:
  TJSON DescribeSelected(const std::string& defaultName);
};
