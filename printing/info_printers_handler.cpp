#include "printing/info_printers_handler.h"

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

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
      case TMessageKind::mkPrintersList: {
        std::vector<std::string> names;
        TPrinter* printer = Services().Printer;
        // Without a printer object the agent knows no printer, as when CUPS is not there.
        if (!printer || printer->KnownPrinters(names)) {
          reply[kKeyResult] = TJSON(names);
          break;
        }
        auto self = std::static_pointer_cast<TInfoPrintersHandler>(shared_from_this());
        if (!AnswerInTurn([self] { return self->GetPrinterNames(); })) throw EPrinter(kErrorPrinterBusy);
        return;
      }
      case TMessageKind::mkPrintersCompleteList: {
        const TJSON* level = JSONMember(data, kKeyDetailLevel);
        const TJSON* name = JSONMember(data, kKeyPrinterName);
        std::string printerName = name && name->is_string() ? name->get<std::string>() : "";
        // Only 1 asks for details; any other level, above 1 too, is the plain description.
        bool detailed = level && level->is_number_integer() && *level == 1;
        // Going through the printers changes the selection: only the print thread may, between
        // two documents.
        auto self = std::static_pointer_cast<TInfoPrintersHandler>(shared_from_this());
        bool queued = AnswerInTurn([self, detailed, printerName] {
          return detailed ? self->DescribePrintersDetailed(printerName) : self->DescribePrinters(printerName);
        });
        if (!queued) throw EPrinter(kErrorPrinterBusy);
        return;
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
  // Between two documents of the print thread no document is open; one that is was left open.
  printer->RequirePrinting(false);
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

namespace {
// One wait for the print turn: answered once, by the turn or by the time limit.
struct TTurnWait {
  std::atomic<bool> Answered{false};
  // Owns the time limit's timer: dropping it cancels the timer. Main thread only.
  std::unique_ptr<QObject> Context = std::make_unique<QObject>();
};
}  // namespace

bool TInfoPrintersHandler::AnswerInTurn(std::function<TJSON()> answer) {
  auto self = std::static_pointer_cast<TInfoPrintersHandler>(shared_from_this());
  auto wait = std::make_shared<TTurnWait>();
  const auto post = Services().PostToMainThread;
  // Armed first: the turn may come at once. A thread without an event loop (a test's stand-in
  // for the main thread) has no timers: there the wait lasts as long as the turn.
  if (QAbstractEventDispatcher::instance()) {
    QTimer::singleShot(Services().PrinterTurnWait, wait->Context.get(), [self, wait] {
      if (wait->Answered.exchange(true)) return;
      try {
        self->Notify(kErrorPrinterBusy, 1);
        self->Finish();
      } catch (const std::exception&) {
        // The page is gone; the handler goes with its connection.
      }
    });
  }
  bool queued = PrintTurn().Take([self, wait, post, answer = std::move(answer)] {
    if (!wait->Answered.exchange(true)) self->SendAnswer(answer);
    // The timer belongs to the main thread: it is dropped there.
    if (post) post([wait] { wait->Context.reset(); });
  });
  if (!queued) wait->Context.reset();
  return queued;
}

void TInfoPrintersHandler::SendAnswer(const std::function<TJSON()>& answer) {
  try {
    TJSON reply = TJSON::object();
    try {
      reply[kKeyResult] = answer();
    } catch (const std::exception& e) {
      Notify(e.what(), 1);
      Finish();
      return;
    }
    SendJSON(reply, true);
  } catch (const std::exception&) {
    // A failed send: the connection is ending and takes the handler with it.
  }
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
