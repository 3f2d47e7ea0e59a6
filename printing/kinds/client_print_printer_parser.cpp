/*
 * Makes the printer kind that a job description names, refuses StartPrint for kinds that print
 * through the printer layer, and bounds copies. For kinds that print alone it also gives a
 * blocking Print: it begins StartPrint and waits on a promise that the done callback settles.
 */
#include "printing/kinds/client_print_printer_parser.h"

#include <QCoreApplication>
#include <QThread>
#include <future>

#include "base/errors.h"
#include "base/json_fields.h"
#include "printing/files/job_file_info.h"
#include "printing/files/job_file_info_factory.h"
#include "printing/kinds/default_printer.h"
#include "printing/kinds/installed_printer.h"
#include "printing/kinds/network_printer.h"
#include "printing/kinds/parallel_printer.h"
#include "printing/kinds/serial_printer.h"
#include "printing/kinds/user_selected_printer.h"

TClientPrintPrinterParser::~TClientPrintPrinterParser() = default;

std::unique_ptr<TClientPrintPrinterParser> TClientPrintPrinterParser::Create(const TJSON& description,
                                                                             const TPrinterKindSettings& settings) {
  // A number out of the 32-bit range reads as no type at all.
  switch (ReadJSONRoundedInt32(description, kPrinterKeyType, -1)) {
    case pkDefault: return std::make_unique<TDefaultPrinter>(description, settings);
    case pkInstalled: return std::make_unique<TInstalledPrinter>(description, settings);
    case pkParallel: return std::make_unique<TParallelPrinter>(description, settings);
    case pkSerial: return std::make_unique<TSerialPrinter>(description, settings);
    case pkNetwork: return std::make_unique<TNetworkPrinter>(description, settings);
    case pkUserSelected: return std::make_unique<TUserSelectedPrinter>(description, settings);
    default: throw EVelmoraError(kErrorInvalidPrinterType);
  }
}

// A kind that does not override StartPrint refuses it, so it can only be printed through Print.
void TClientPrintPrinterParser::StartPrint(TJobFileInfo&, TKindPoster, TPrintDone) {
  throw EVelmoraError("This printer kind prints through the printer layer");
}

void TClientPrintPrinterParser::CheckCopies() const {
  // Exactly kMaxCopies passes; one more raises.
  if (Copies > kMaxCopies) throw EVelmoraError(kErrorTooManyCopies);
}

void TClientPrintPrinterParser::WaitForStartPrint(TJobFileInfo& file, TKindPoster post) {
  QCoreApplication* app = QCoreApplication::instance();
  // done reaches this wait only through post, on the main thread, so waiting here would never see
  // it; the call is refused before anything is queued.
  if (app && app->thread() == QThread::currentThread()) throw EVelmoraError(kErrorWaitOnMainThread);
  // Shared: done may still be returning from set_value when the wait is over.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> end = ended->get_future();
  StartPrint(file, std::move(post), [ended](std::exception_ptr error) {
    if (error)
      ended->set_exception(error);
    else
      ended->set_value();
  });
  // Returns once done runs with null; otherwise rethrows the failure that done was given.
  end.get();
}
