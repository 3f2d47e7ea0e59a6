#pragma once
// TPrintJobGroupHandler: the handler of a binary job-group message. CreateFromStream keeps the
// payload; the preparation worker parses the group's head and index table, takes every job and
// unpacks its files. A failure there (also a job that cannot be taken: a faulty payload, or
// more than the agent can hold) is reported and closes the conversation, with nothing printed
// and nothing left on disk; otherwise "Parsing OK. Starting printing" goes out and the jobs
// print in order, each job of the printer layer holding the print turn for itself, a serial or
// network job without it. A job that fails is reported as "Job <i> cancelled: ..." and the
// group goes on; every report carries the job's "client_job_index". Threads and sharing:
// TPrintJobHandlerBase.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "printing/jobs/client_print_job_group_parser.h"
#include "printing/jobs/print_job_handler_base.h"

inline constexpr const char* kJobGroupDone = "ClientPrintJobGroup done";
inline constexpr uint32_t kMaxGroupJobs = 10000;
inline constexpr const char* kErrorGroupTooManyJobs = "Invalid ClientPrintJobGroup: a group holds at most ";
inline constexpr const char* kErrorGroupJobNotTaken = "Invalid ClientPrintJobGroup: could not take job ";

// "Invalid ClientPrintJobGroup: could not take job <index>: <message>"
std::string GroupJobNotTakenMessage(uint32_t index, const std::string& message);
// "Invalid ClientPrintJobGroup: a group holds at most 10000 jobs"
std::string GroupTooLargeMessage();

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
  void Prepare(TStream& payload);
  // Prints job index, then goes on with the next one (main thread).
  void NextJob(size_t index);
  // The files of one job through the printer layer (print thread).
  void PrintJob(TGroupJob& job, int32_t index);
  void PrintAloneFrom(size_t index, size_t file);
  void JobDone(size_t index);

  std::unique_ptr<TClientPrintJobGroupParser> FParser;
  std::vector<TGroupJob> FGroupJobs;
};
