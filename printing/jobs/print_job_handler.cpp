/*
 * Runs one client print job. PrepareThen parses and unpacks the payload on the preparation worker.
 * Start then picks the path on the main thread. A kind that prints alone goes file by file through
 * StartOneFile callbacks. Any other kind takes the print turn, where PrintInTurn prints every file
 * and posts the outcome back. A failure at file i forgets the files from i on and cancels the job.
 */
#include "printing/jobs/print_job_handler.h"

#include <exception>

#include "base/errors.h"

TPrintJobHandler::TPrintJobHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id)
    : TPrintJobHandlerBase(std::move(manager), kind, std::move(id)) {}

TPrintJobHandler::~TPrintJobHandler() = default;

void TPrintJobHandler::CreateFromStream(TStream& payload) {
  auto self = std::static_pointer_cast<TPrintJobHandler>(Self());
  PrepareThen(
      payload,
      [self](TStream& kept) {
        self->FParser = std::make_unique<TClientPrintJobParser>(kept, self->KindSettings());
        self->FUnpacked = self->Unpack(*self->FParser);
        self->FParser->ReleasePayload();
      },
      [self] { self->Start(); });
}

void TPrintJobHandler::Start() {
  auto self = std::static_pointer_cast<TPrintJobHandler>(Self());
  // A kind that sends the bytes itself does not need the printer: it waits for no other job.
  if (FParser->PrinterInfo().PrintsAlone()) {
    PrintAloneFrom(0);
    return;
  }
  // Refused by the turn's queue: the job is cancelled before anything prints.
  if (!TakeTurn([self] { self->PrintInTurn(); })) Cancel(std::string(kJobCancelled) + kErrorTooManyWaiting);
}

void TPrintJobHandler::PrintInTurn() {
  TJobFileInfoList& files = FParser->Files();
  size_t i = 0;
  std::exception_ptr error;
  try {
    for (; i < files.size(); ++i) {
      // Unpack stopped at FailedAt: the files before it print, and that file raises the unpack
      // error.
      if (i == FUnpacked.FailedAt) std::rethrow_exception(FUnpacked.Error);
      PrintOneFile(*FParser, *files[i], -1, false);
    }
  } catch (...) {
    error = std::current_exception();
  }
  auto self = std::static_pointer_cast<TPrintJobHandler>(Self());
  // The index reached goes along, so Failed releases exactly the files that did not print.
  Later([self, i, error] {
    if (error)
      self->Failed(i, error);
    else
      self->EndPrinting();
  });
}

void TPrintJobHandler::PrintAloneFrom(size_t i) {
  TJobFileInfoList& files = FParser->Files();
  if (i >= files.size()) {
    EndPrinting();
    return;
  }
  try {
    if (i == FUnpacked.FailedAt) std::rethrow_exception(FUnpacked.Error);
    auto self = std::static_pointer_cast<TPrintJobHandler>(Self());
    StartOneFile(*FParser, *files[i], -1, [self, i](std::exception_ptr error) {
      if (error) {
        self->Failed(i, error);
        return;
      }
      self->PrintAloneFrom(i + 1);
    });
  } catch (...) {
    Failed(i, std::current_exception());
  }
}

void TPrintJobHandler::Failed(size_t i, std::exception_ptr error) {
  ForgetFiles(*FParser, i);
  Cancel(std::string(kJobCancelled) + ErrorMessage(error));
}
