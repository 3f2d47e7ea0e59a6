#include "printing/jobs/print_job_handler.h"

#include <exception>

TPrintJobHandler::TPrintJobHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id)
    : TPrintJobHandlerBase(std::move(manager), kind, std::move(id)) {}

TPrintJobHandler::~TPrintJobHandler() = default;

void TPrintJobHandler::CreateFromStream(TStream& payload) {
  if (!ParsedAndStarted([&] { FParser = std::make_unique<TClientPrintJobParser>(payload, KindSettings()); })) return;
  // The payload is gone once this call returns: every file is written out now.
  FUnpacked = Unpack(*FParser);
  FParser->ReleasePayload();
  auto self = std::static_pointer_cast<TPrintJobHandler>(Self());
  if (!TakeTurn([self] { self->PrintFiles(); })) Cancel(std::string(kJobCancelled) + kErrorTooManyWaiting);
}

void TPrintJobHandler::PrintFiles() {
  TJobFileInfoList& files = FParser->Files();
  size_t i = 0;
  try {
    for (; i < files.size(); ++i) {
      if (i == FUnpacked.FailedAt) std::rethrow_exception(FUnpacked.Error);
      PrintOneFile(*FParser, *files[i], -1, false);
    }
  } catch (const std::exception& e) {
    ForgetFiles(*FParser, i);
    Cancel(std::string(kJobCancelled) + e.what());
    return;
  }
  EndPrinting();
}
