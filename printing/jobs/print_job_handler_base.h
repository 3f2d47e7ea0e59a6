#pragma once
// TPrintJobHandlerBase: what the single-job and job-group handlers share. Both keep their
// payload past CreateFromStream and have it parsed and every file unpacked on the preparation
// worker (jobs one at a time, in arrival order), so the main thread never waits for work whose
// size the page chooses; the payload is let go as soon as that is done, so a job waiting for
// the printer holds no descriptor. Back on the main thread they print file by file through the
// job's printer kind: the kinds of the printer layer as work of the print thread (one document
// at a time on the global printer, in arrival order), the kinds that send the bytes themselves
// (serial, network) without it and without holding the main thread. Each CUPS job is watched:
// every report of the watcher goes to the page, a job's last report deletes its file, and the
// report that leaves nothing under watch, once every file has been handed to its printer,
// sends the done object and the closing message.
//
// Threads: construction, the start of printing and Cancel run on the main thread; the
// preparation runs on the preparation worker, which alone touches the parsers until its result
// is posted back; the files of the printer layer print on the print thread, which alone touches
// the parsers until its end is posted back (the duplex prompt and the print dialog are asked on
// the main thread from there, and waited for); JobStatusChanged runs on the watcher's thread,
// which holds the handler for the call. Work of the print thread holds the handler, so a page
// that goes away mid-document leaves the document to end as it would have.
// The job map, the path uses and the printing/closed flags are guarded by one lock, never held
// while sending, showing a dialog or calling the watcher (SubscribeJob replays synchronously).
// Notify's box is shown without waiting.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/subscriber.h"
#include "printing/kinds/client_print_printer_parser.h"
#include "printing/zip_archive.h"

class TClientPrintJobParser;
class TJobFileInfo;
class TPrinter;
class TPrintJobStatus;

inline constexpr const char* kParsingOK = "Parsing OK. Starting printing";
inline constexpr const char* kUnwatchedDescription = "Print job of this file could not be watched";
inline constexpr const char* kJobCancelled = "Job cancelled: ";
inline constexpr const char* kGroupJobCancelled = "Job %d cancelled: %s";
inline constexpr const char* kDuplexDefaultFirst = "First half of the print job has been printed.";
inline constexpr const char* kDuplexDefaultSecond =
    "Please flip over the printed papers for the second side printing and then click [OK];";
inline constexpr const char* kErrorNothingSubmitted = "Nothing was submitted to the printer";
inline constexpr const char* kErrorTooManyWaiting = "Too many print jobs are waiting for the printer";
inline constexpr const char* kErrorNoPrinter = "No printer is available";
inline constexpr const char* kErrorNoAnswerPageGone = "The page went away while the document waited for an answer at the desk";
inline constexpr const char* kErrorNoAnswerInTime = "Nobody answered at the desk within ";
// Jobs whose payload is kept for the preparation worker: each holds a descriptor and its bytes
// on disk until it is unpacked.
inline constexpr int kMaxJobsPreparing = 64;
inline constexpr int64_t kMaxBytesPreparing = int64_t(4) << 30;

inline constexpr const char* kKeyResult = "result";
inline constexpr const char* kKeyFile = "file";
inline constexpr const char* kKeyId = "id";
inline constexpr const char* kKeyClientJobIndex = "client_job_index";
inline constexpr const char* kKeyDescription = "description";

class TPrintJobHandlerBase : public TSubscriber {
 public:
  // Takes the jobs still under watch off the watcher, so it never calls a released handler.
  ~TPrintJobHandlerBase() override;

  // A report of the watcher (its thread). A report without a state (a job the server no longer
  // knows) ends that job's watch like a last one.
  void JobStatusChanged(uint32_t jobId, const TPrintJobStatus& status, bool last);
  // Between the two passes of manual duplex (print thread): asked on the main thread and waited
  // for, at most the services' PromptAnswerWait and while the page is there; raises otherwise.
  void DuplexPrompt(const std::string& message);
  // The print dialog of the user-selected kind, asked and waited for the same way; not
  // confirmed when nobody answered.
  TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected);
  // The page has gone: questions it waits for are given up.
  void ConnectionEnded() override;


 protected:
  // One file of the job after unpacking: the first failure is kept for the file it hit, and
  // the files after it are not unpacked (the job stops there).
  struct TUnpacked {
    size_t FailedAt = SIZE_MAX;
    std::exception_ptr Error;
  };

  TPrintJobHandlerBase(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);

  virtual const char* DoneText() const = 0;

  // The kinds are made on the preparation worker: they do not look at the printer then.
  TPrinterKindSettings KindSettings() const;
  // Unpacks every file of the job into its folder, setting each description's Folder. What the
  // parser may still unpack afterwards is what the job's file groups unpack from. Preparation
  // worker.
  TUnpacked Unpack(TClientPrintJobParser& parser);
  // Keeps the payload past this call and runs prepare over it on the preparation worker. Then,
  // on the main thread: a failure of prepare is reported (page and box) and closes the
  // conversation; otherwise "Parsing OK. Starting printing" goes out, printing is marked as
  // started (no done object until EndPrinting), and started runs. Too many jobs waiting for
  // preparation cancel this one at once.
  void PrepareThen(TStream& payload, std::function<void(TStream& payload)> prepare, std::function<void()> started);
  // Runs work on the print thread, behind the work taken before it. False when the queue is
  // full.
  bool TakeTurn(std::function<void()> work);
  // Runs step on the main thread later (the services' poster; without one, now).
  void Later(std::function<void()> step);
  // Prints file (a group job's index, or -1) through the job's printer kind and watches its
  // CUPS job (print thread). Raises what printing raises, and kErrorNothingSubmitted when nothing reached CUPS.
  void PrintOneFile(TClientPrintJobParser& parser, TJobFileInfo& file, int32_t clientJobIndex, bool rawModeAlways);
  // The same for a kind that prints alone: begins the print and returns; then runs on the main
  // thread with null (printed; reported as a file that cannot be watched) or the failure. Raises
  // what fails before the print begins.
  void StartOneFile(TClientPrintJobParser& parser, TJobFileInfo& file, int32_t clientJobIndex,
                    std::function<void(std::exception_ptr error)> then);
  // The files from index on will not be printed: their paths are no longer in use.
  void ForgetFiles(TClientPrintJobParser& parser, size_t from);
  // Every file is with its printer: sends done and closes when nothing is under watch.
  void EndPrinting();
  // Ends the conversation with an error: no report goes out after it, then the error (page and
  // box) and the closing message.
  void Cancel(const std::string& message);
  std::shared_ptr<TPrintJobHandlerBase> Self();

 private:
  struct TWatchedFile {
    int32_t ClientJobIndex = -1;
    std::string FilePath;
  };
  void SendUnwatched(const std::string& path, int32_t clientJobIndex);
  // Asks on the main thread from the print thread and waits, at most PromptAnswerWait and while
  // the page is there and the agent does not stop; nothing then.
  template <class TAnswer>
  std::optional<TAnswer> AskAtDesk(
      std::function<void(std::shared_ptr<TQuestionWithdrawal>, std::function<void(TAnswer)>)> ask);
  void PrepareFile(TClientPrintJobParser& parser, TJobFileInfo& file);
  // What follows a file's print: its CUPS job watched, or the page told it cannot be.
  void Delivered(TJobFileInfo& file, int32_t jobId, int32_t clientJobIndex);
  void Watch(uint32_t jobId, const std::string& path, int32_t clientJobIndex);
  // One use of path less; true when that was the last (the caller may delete the file).
  bool ReleasePathLocked(const std::string& path);
  void SendDone();

  // Print thread only: file groups unpack while they are printed, under the budget their payload
  // left (shared by every job of a job group).
  TExtractBudget FGroupBudget;

  std::mutex FJobsLock;
  std::map<uint32_t, TWatchedFile> FJobs;
  std::map<std::string, int> FPathUses;  // a file listed twice is deleted after its last job
  bool FPrinting = false;
  bool FClosed = false;
  std::atomic<bool> FPageGone{false};
};
