#pragma once
// TPrintJobHandler: the handler of a binary single-job message. CreateFromStream parses the
// payload (a failure is reported and closes the conversation), answers "Parsing OK. Starting
// printing", unpacks the job's files while the payload is valid, and prints them in order when
// the print turn is its own; each CUPS job is then watched until it ends. A file that fails
// cancels the rest of the job ("Job cancelled: ..."). Threads and sharing: TPrintJobHandlerBase.
#include <memory>

#include "printing/jobs/client_print_job_parser.h"
#include "printing/jobs/print_job_handler_base.h"

inline constexpr const char* kJobDone = "ClientPrintJob done";

class TPrintJobHandler : public TPrintJobHandlerBase {
 public:
  TPrintJobHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  ~TPrintJobHandler() override;

  void CreateFromStream(TStream& payload) override;

 protected:
  const char* DoneText() const override { return kJobDone; }

 private:
  void PrintFiles();

  std::unique_ptr<TClientPrintJobParser> FParser;
  TUnpacked FUnpacked;
};
