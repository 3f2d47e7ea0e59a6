#include "printing/info_printers_handler.h"

#include "base/errors.h"
#include "base/json_fields.h"
#include "printing/jobs/print_turn.h"
#include "printing/paper_size.h"
#include "printing/printer.h"

namespace {

constexpr char kKeyResult[] = "result";
constexpr char kKeyDetailLevel[] = "detail_level";
constexpr char kKeyPrinterName[] = "printer_name";
constexpr char kKeyClose[] = "close";

constexpr char kKeyName[] = "name";
constexpr char kKeyDefault[] = "default";
constexpr char kKeyXDPI[] = "XDPI";
constexpr char kKeyYDPI[] = "YDPI";
constexpr char kKeyIsLocal[] = "isLocal";
constexpr char kKeyIsNetwork[] = "isNetwork";
constexpr char kKeyConnected[] = "connected";
constexpr char kKeyBIDIEnabled[] = "BIDIEnabled";
constexpr char kKeyTrays[] = "trays";
constexpr char kKeyPapers[] = "papers";
constexpr char kKeyIsShared[] = "isShared";
constexpr char kKeyPort[] = "port";

EVelmoraError PrinterNotFound(const std::string& name) { return EVelmoraError("Printer " + name + " not found"); }

}  // namespace

void TInfoPrintersHandler::CreateFromJSON(TJSON& data) {
  bool closeAfter = true;
  TJSON reply = TJSON::object();
  try {
    switch (Kind()) {
      case TMessageKind::mkPrintersList:
        reply[kKeyResult] = GetPrinterNames();
        break;
      case TMessageKind::mkPrintersCompleteList: {
        const TJSON* level = JSONMember(data, kKeyDetailLevel);
        const TJSON* name = JSONMember(data, kKeyPrinterName);
        std::string printerName = name && name->is_string() ? name->get<std::string>() : "";
        // Only 1 asks for details; any other level, above 1 too, is the plain description.
        bool detailed = level && level->is_number_integer() && *level == 1;
        reply[kKeyResult] = detailed ? DescribePrintersDetailed(printerName) : DescribePrinters(printerName);
        break;
      }
      case TMessageKind::mkOnPrinterCreation:
      case TMessageKind::mkOnPrinterModification:
      case TMessageKind::mkOnPrinterDeletion:
        closeAfter = false;
        OnMessage = [this](TMessageData& later) { HandleClientMessage(later); };
        reply[kKeyResult] = Kind() == TMessageKind::mkOnPrinterCreation ? kNotImplemented : kNotImplementedForUnix;
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Notify(e.what(), 1);
    Finish();
    return;
  }
  SendJSON(reply, closeAfter);
}

TJSON TInfoPrintersHandler::GetPrinterNames() {
  // Without a printer object the agent knows no printer, as when CUPS is not there.
  TPrinter* printer = Services().Printer;
  return printer ? TJSON(printer->Printers()) : TJSON::array();
}

TJSON TInfoPrintersHandler::DescribePrintersDetailed(const std::string& name) { return DescribePrinters(name); }

TJSON TInfoPrintersHandler::DescribePrinters(const std::string& name) {
  TJSON all = TJSON::array();
  TPrinter* printer = Services().Printer;
  if (!printer) {
    if (!name.empty()) throw PrinterNotFound(name);
    return all;
  }
  // Documents and requests share the main thread, so an open document here is one that waits
  // in a prompt or was left open: waiting for its end would hold the main thread for good.
  printer->RequirePrinting(false);
  // A print job that holds the printer between its documents (in a prompt, a dialog or a
  // transfer) keeps the printer it selected: going through the printers would change it.
  if (PrintTurn().Held()) throw EPrinter("Printer is printing");
  printer->SetPrinterIndex(-1);  // the default printer, reading the list again after a selection
  const std::string defaultName = printer->PrinterName();
  for (size_t i = 0; i < printer->Printers().size(); ++i) {
    printer->SetPrinterIndex(static_cast<int>(i));
    if (!name.empty() && printer->PrinterName() != name) continue;
    TJSON description = DescribeSelected(defaultName);
    if (!name.empty()) return description;
    all.push_back(std::move(description));
  }
  if (!name.empty()) throw PrinterNotFound(name);
  return all;
}

TJSON TInfoPrintersHandler::DescribeSelected(const std::string& defaultName) {
  TPrinter& printer = *Services().Printer;
  TJSON trays = TJSON(printer.Bins());
  TJSON papers = TJSON(printer.PaperSize().SupportedPapers());
  const std::string name = printer.PrinterName();
  TJSON description = TJSON::object();
  description[kKeyName] = name;
  description[kKeyDefault] = name == defaultName;
  description[kKeyXDPI] = printer.XDPI();
  description[kKeyYDPI] = printer.YDPI();
  const bool local = printer.PrinterType() == pcLocal;  // one request for both keys
  description[kKeyIsLocal] = local;
  description[kKeyIsNetwork] = !local;
  description[kKeyConnected] = printer.PrinterState() != stStopped;
  description[kKeyBIDIEnabled] = false;
  description[kKeyTrays] = std::move(trays);
  description[kKeyPapers] = std::move(papers);
  description[kKeyIsShared] = printer.IsShared();
  description[kKeyPort] = printer.DeviceURI();
  return description;
}

void TInfoPrintersHandler::HandleClientMessage(TMessageData& data) {
  if (!data.IsJSON()) return;
  const TJSON* close = JSONMember(*data.Json, kKeyClose);
  if (close && close->is_boolean() && close->get<bool>()) Finish();
}
