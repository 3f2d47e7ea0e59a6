#pragma once
// TPrintJobGroupHandler: the handler of a binary job-group message. CreateFromStream parses the
// group's head and index table (a failure is reported and closes the conversation), answers
// "Parsing OK. Starting printing", takes every job and unpacks its files while the payload is
// valid (a faulty job escapes, which ends the connection), and prints the jobs in order when the
// print turn is its own. A job that fails is reported as "Job <i> cancelled: ..." and the group
// goes on; every report carries the job's "client_job_index". Threads and sharing:
// TPrintJobHandlerBase.
#include <memory>
#include <vector>

#include "printing/jobs/client_print_job_group_parser.h"
#include "printing/jobs/print_job_handler_base.h"

inline constexpr const char* kJobGroupDone = "ClientPrintJobGroup done";

class TPrintJobGroupHandler : public TPrintJobHandlerBase {
 public:
  TPrintJobGroupHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  ~TPrintJobGroupHandler() override;

  void CreateFromStream(TStream& payload) override;

 protected:
  const char* DoneText() const override { return kJobGroupDone; }

 private:
  struct TGroupJob {
    std::unique_ptr<TClientPrintJobParser> Parser;
    TUnpacked Unpacked;
  };
  void PrintJobs();
  void PrintJob(TGroupJob& job, int32_t index);

  std::unique_ptr<TClientPrintJobGroupParser> FParser;
  std::vector<TGroupJob> FGroupJobs;
};
