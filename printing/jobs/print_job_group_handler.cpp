#include "printing/jobs/print_job_group_handler.h"

#include <exception>

#include "base/errors.h"

namespace {

std::string GroupJobCancelled(int32_t index, const std::string& message) {
  std::string text = kGroupJobCancelled;
  text.replace(text.find("%d"), 2, std::to_string(index));
  text.replace(text.find("%s"), 2, message);
  return text;
}

}  // namespace

std::string GroupJobNotTakenMessage(uint32_t index, const std::string& message) {
  return std::string(kErrorGroupJobNotTaken) + std::to_string(index) + ": " + message;
}

std::string GroupTooLargeMessage() {
  return std::string(kErrorGroupTooManyJobs) + std::to_string(kMaxGroupJobs) + " jobs";
}

TPrintJobGroupHandler::TPrintJobGroupHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind,
                                             std::string id)
    : TPrintJobHandlerBase(std::move(manager), kind, std::move(id)) {}

TPrintJobGroupHandler::~TPrintJobGroupHandler() = default;

void TPrintJobGroupHandler::CreateFromStream(TStream& payload) {
  auto self = std::static_pointer_cast<TPrintJobGroupHandler>(Self());
  PrepareThen(
      payload, [self](TStream& kept) { self->Prepare(kept); }, [self] { self->NextJob(0); });
}

void TPrintJobGroupHandler::Prepare(TStream& payload) {
  // Every job is taken and unpacked here; the jobs share one unpacking budget. A job that cannot
  // be taken (a faulty payload, or what the agent cannot hold) refuses the whole group before
  // anything prints, and the jobs taken so far go with their folders.
  try {
    auto parser = std::make_unique<TClientPrintJobGroupParser>(payload);
    if (parser->Count() > kMaxGroupJobs) throw EVelmoraError(GroupTooLargeMessage());
    TExtractBudget budget;
    FGroupJobs.reserve(parser->Count());
    for (uint32_t i = 0; i < parser->Count(); ++i) {
      TGroupJob job;
      try {
        job.Parser = parser->GetJob(i, KindSettings(), budget);
      } catch (const std::exception& e) {
        throw EVelmoraError(GroupJobNotTakenMessage(i, e.what()));
      }
      job.Unpacked = Unpack(*job.Parser);
      budget = job.Parser->Budget();
      job.Parser->ReleasePayload();
      FGroupJobs.push_back(std::move(job));
    }
  } catch (...) {
    FGroupJobs.clear();
    throw;
  }
}

void TPrintJobGroupHandler::NextJob(size_t index) {
  if (index >= FGroupJobs.size()) {
    EndPrinting();
    return;
  }
  auto self = std::static_pointer_cast<TPrintJobGroupHandler>(Self());
  TGroupJob& job = FGroupJobs[index];
  if (job.Parser->PrinterInfo().PrintsAlone()) {
    PrintAloneFrom(index, 0);
    return;
  }
  // The turn is taken for this job alone and given back after it, so a later job of the group
  // that prints elsewhere (a serial port that is not there yet) holds no other page's job.
  bool taken = TakeTurn([self, index] {
    self->PrintJob(self->FGroupJobs[index], static_cast<int32_t>(index));
    self->JobDone(index);
    self->Later([self, index] { self->NextJob(index + 1); });
  });
  if (!taken) {
    Notify(GroupJobCancelled(static_cast<int32_t>(index), kErrorTooManyWaiting), 2);
    ForgetFiles(*job.Parser, 0);
    JobDone(index);
    Later([self, index] { self->NextJob(index + 1); });
  }
}

void TPrintJobGroupHandler::JobDone(size_t index) {
  FGroupJobs[index].Parser.reset();  // its files are with their printers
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

void TPrintJobGroupHandler::PrintAloneFrom(size_t index, size_t file) {
  TGroupJob& job = FGroupJobs[index];
  TJobFileInfoList& files = job.Parser->Files();
  auto self = std::static_pointer_cast<TPrintJobGroupHandler>(Self());
  auto failed = [self, index](size_t at, std::exception_ptr error) {
    self->ForgetFiles(*self->FGroupJobs[index].Parser, at);
    self->Notify(GroupJobCancelled(static_cast<int32_t>(index), ErrorMessage(error)), 2);
    self->JobDone(index);
    // A step of its own: jobs that fail at once must not nest one call per job.
    self->Later([self, index] { self->NextJob(index + 1); });
  };
  if (file >= files.size()) {
    JobDone(index);
    Later([self, index] { self->NextJob(index + 1); });
    return;
  }
  try {
    if (file == job.Unpacked.FailedAt) std::rethrow_exception(job.Unpacked.Error);
    StartOneFile(*job.Parser, *files[file], static_cast<int32_t>(index),
                 [self, index, file, failed](std::exception_ptr error) {
                   if (error) {
                     failed(file, error);
                     return;
                   }
                   self->PrintAloneFrom(index, file + 1);
                 });
  } catch (...) {
    failed(file, std::current_exception());
  }
}
