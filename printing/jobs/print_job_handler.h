#pragma once
// TPrintJobHandler: the handler of a binary single-job message. CreateFromStream keeps the
// payload and has it parsed and the job's files unpacked on the preparation worker; then a
// failure is reported and closes the conversation, or "Parsing OK. Starting printing" goes out
// and the files print in order: when the print turn is its own for the kinds of the printer
// layer, at once for a serial or network printer. Each CUPS job is then watched until it ends.
// A file that fails cancels the rest of the job ("Job cancelled: ..."). Threads and sharing:
// TPrintJobHandlerBase.
#include <exception>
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
  void Start();
  // Prints every file on the print thread, then reports the end on the main thread.
  void PrintInTurn();
  // Prints the files from i on through a kind that prints alone; each continues from the end
  // of the one before (main thread).
  void PrintAloneFrom(size_t i);
  void Failed(size_t i, std::exception_ptr error);

  std::unique_ptr<TClientPrintJobParser> FParser;
  TUnpacked FUnpacked;
};
