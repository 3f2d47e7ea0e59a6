#include "printing/jobs/print_job_group_handler.h"

#include <exception>

namespace {

std::string GroupJobCancelled(int32_t index, const std::string& message) {
  std::string text = kGroupJobCancelled;
  text.replace(text.find("%d"), 2, std::to_string(index));
  text.replace(text.find("%s"), 2, message);
  return text;
}

}  // namespace

TPrintJobGroupHandler::TPrintJobGroupHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind,
                                             std::string id)
    : TPrintJobHandlerBase(std::move(manager), kind, std::move(id)) {}

TPrintJobGroupHandler::~TPrintJobGroupHandler() = default;

void TPrintJobGroupHandler::CreateFromStream(TStream& payload) {
  if (!ParsedAndStarted([&] { FParser = std::make_unique<TClientPrintJobGroupParser>(payload); })) return;
  // The payload is gone once this call returns: every job is taken and unpacked now. A faulty
  // job is not caught: it ends the connection. The jobs share one unpacking budget.
  TExtractBudget budget;
  FGroupJobs.reserve(FParser->Count());
  for (uint32_t i = 0; i < FParser->Count(); ++i) {
    TGroupJob job;
    job.Parser = FParser->GetJob(i, KindSettings(), budget);
    job.Unpacked = Unpack(*job.Parser);
    budget = job.Parser->Budget();
    job.Parser->ReleasePayload();
    FGroupJobs.push_back(std::move(job));
  }
  auto self = std::static_pointer_cast<TPrintJobGroupHandler>(Self());
  if (!TakeTurn([self] { self->PrintJobs(); })) Cancel(std::string(kJobCancelled) + kErrorTooManyWaiting);
}

void TPrintJobGroupHandler::PrintJobs() {
  for (size_t i = 0; i < FGroupJobs.size(); ++i) {
    PrintJob(FGroupJobs[i], static_cast<int32_t>(i));
    FGroupJobs[i].Parser.reset();  // its files are with their printers
  }
  EndPrinting();
}

void TPrintJobGroupHandler::PrintJob(TGroupJob& job, int32_t index) {
  TJobFileInfoList& files = job.Parser->Files();
  size_t i = 0;
  try {
    for (; i < files.size(); ++i) {
      if (i == job.Unpacked.FailedAt) std::rethrow_exception(job.Unpacked.Error);
      PrintOneFile(*job.Parser, *files[i], index, true);
    }
  } catch (const std::exception& e) {
    ForgetFiles(*job.Parser, i);
    Notify(GroupJobCancelled(index, e.what()), 2);
  }
}
