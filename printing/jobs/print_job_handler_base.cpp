/*
 * Holds the steps shared by the single-job and group handlers. PrepareThen admits a payload
 * against process-wide counts, keeps its own handle on the bytes, runs the parsing on the
 * preparation worker and posts the outcome back through Later. Files print through PrintOneFile on
 * the print turn, or through StartOneFile for kinds that print alone. Each delivered file is
 * reported unwatched or is watched, and the watcher's reports arrive in JobStatusChanged.
 * FJobsLock guards FJobs, FPathUses, FPrinting and FClosed. FPathUses counts the uses of each
 * unpacked path, and FClosed lets SendDone happen at most once and never after Cancel.
 */
#include "printing/jobs/print_job_handler_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/streams.h"
#include "base/zen_file_stream.h"

#include "dispatch/prompt_wait.h"
#include "dispatch/subscriber_manager.h"
#include "printing/files/job_file_info.h"
#include "printing/jobs/client_print_job_parser.h"
#include "printing/jobs/job_workers.h"
#include "printing/jobs/print_turn.h"
#include "printing/kinds/default_printer.h"
#include "printing/kinds/installed_printer.h"
#include "printing/kinds/user_selected_printer.h"
#include "printing/print_job_status.h"
#include "printing/print_jobs_watcher.h"
#include "printing/printer.h"

namespace {

// Process-wide counts of jobs and payload bytes in preparation. PrepareThen admits against
// kMaxJobsPreparing and kMaxBytesPreparing, and TRelease gives both back.
std::atomic<int> gJobsPreparing{0};
std::atomic<int64_t> gBytesPreparing{0};

// A payload the handler owns: the message's file opened anew (the connection closes and
// removes its own once the message is handed over; the bytes stay while this is open), or a
// copy of a payload held in memory. The window has the offsets of the one it replaces.
struct TKeptPayload {
  std::unique_ptr<TStream> Inner;
  std::unique_ptr<TZenFileStream> Window;
  int64_t Bytes = 0;
};

std::unique_ptr<TKeptPayload> KeepPayload(TStream& payload) {
  auto kept = std::make_unique<TKeptPayload>();
  // A window over a file stream is kept by duplicating the file's descriptor. The open descriptor
  // keeps the bytes readable after the connection unlinks its file.
  auto* window = dynamic_cast<TZenFileStream*>(&payload);
  TStream& inner = window ? window->InnerStream() : payload;
  if (auto* file = dynamic_cast<TFileStream*>(&inner)) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor and marks it close-on-exec.
    int fd = ::fcntl(file->Handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw EVelmoraError(std::string("Could not keep the print job's data: ") + std::strerror(errno));
    kept->Inner = std::make_unique<TFileStream>(fd, true);
  } else {
    // The whole inner stream is copied, not only the window, so the window's offsets still apply
    // to the copy.
    const int64_t size = inner.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    inner.SetPosition(0);
    if (size > 0) inner.ReadBuffer(bytes.data(), size);
    kept->Inner = std::make_unique<TMemoryStream>(std::move(bytes));
  }
  kept->Window = std::make_unique<TZenFileStream>(*kept->Inner, window ? window->Offset : 0, window ? window->End : 0);
  kept->Bytes = kept->Window->Size();
  return kept;
}

}  // namespace

TPrintJobHandlerBase::TPrintJobHandlerBase(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind,
                                           std::string id)
    : TSubscriber(std::move(manager), kind, std::move(id)) {}

// The ids are gathered under the lock, and the unsubscribing happens outside it.
TPrintJobHandlerBase::~TPrintJobHandlerBase() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    for (const auto& entry : FJobs) ids.push_back(entry.first);
  }
  if (TPrintJobsWatcher* watcher = PrintJobsWatcher())
    for (uint32_t id : ids) watcher->UnsubscribeJob(static_cast<int32_t>(id));
}

std::shared_ptr<TPrintJobHandlerBase> TPrintJobHandlerBase::Self() {
  return std::static_pointer_cast<TPrintJobHandlerBase>(shared_from_this());
}

namespace {

// The text of a wait that ended without an answer.
std::string NoAnswerText(bool pageGone, std::chrono::milliseconds waited) {
  if (pageGone) return kErrorNoAnswerPageGone;
  // The minutes are floored: 90000 ms reads "1 minutes", while 30000 ms reads "30000 ms".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(waited).count();
  return std::string(kErrorNoAnswerInTime) +
         (minutes >= 1 ? std::to_string(minutes) + " minutes" : std::to_string(waited.count()) + " ms");
}

}  // namespace

// This flag is one of the conditions that end an AskAtDesk wait without an answer.
void TPrintJobHandlerBase::ConnectionEnded() { FPageGone = true; }

template <class TAnswer>
std::optional<TAnswer> TPrintJobHandlerBase::AskAtDesk(
    std::function<void(std::shared_ptr<TQuestionWithdrawal>, std::function<void(TAnswer)>)> ask) {
  // The question runs on the main thread and this worker waits with PromptAnswerWait. The wait
  // gives up once the page is gone or the print turn is stopping, and an empty optional means no
  // answer came.
  auto self = Self();
  return AskFromWorker<TAnswer>(Services().PostToMainThread, std::move(ask), Services().PromptAnswerWait,
                                [self] { return self->FPageGone.load() || PrintTurn().Stopping(); });
}

void TPrintJobHandlerBase::DuplexPrompt(const std::string& message) {
  // An empty message shows the two default lines joined by CRLF.
  const std::string text =
      message.empty() ? std::string(kDuplexDefaultFirst) + "\r\n" + kDuplexDefaultSecond : message;
  const auto& post = Services().PostToMainThread;
  // Without a main thread to ask on (a test's handler) the prompt is asked here.
  if (!post) {
    ShowDialog(text, TMsgDlgType::mtInformation, mbOK);
    return;
  }
  std::optional<TModalResult> answer =
      AskAtDesk<TModalResult>([text](std::shared_ptr<TQuestionWithdrawal> withdrawal, std::function<void(TModalResult)> done) {
        Prompts().MessageDlgAsync(kDialogCaption, text, TMsgDlgType::mtInformation, mbOK, std::move(withdrawal),
                                  std::move(done));
      });
  // An unanswered prompt throws, which fails the file being printed.
  if (!answer) throw EPrinter(NoAnswerText(FPageGone, Services().PromptAnswerWait));
}

TPrintDialogAnswer TPrintJobHandlerBase::PrintDialog(const std::vector<std::string>& printers,
                                                     const std::string& selected) {
  const auto& post = Services().PostToMainThread;
  if (!post) return Prompts().PrintDialog(printers, selected);
  std::optional<TPrintDialogAnswer> answer = AskAtDesk<TPrintDialogAnswer>(
      [printers, selected](std::shared_ptr<TQuestionWithdrawal> withdrawal, std::function<void(TPrintDialogAnswer)> done) {
        Prompts().PrintDialogAsync(printers, selected, std::move(withdrawal), std::move(done));
      });
  // An unanswered dialog yields TPrintDialogAnswer{false, ""}.
  return answer ? *answer : TPrintDialogAnswer{false, ""};
}

TPrinterKindSettings TPrintJobHandlerBase::KindSettings() const {
  TPrinterKindSettings settings;
  settings.Printer = Services().Printer ? Services().Printer : GlobalPrinter();
  settings.SerialOpenTimeout = Services().SerialOpenTimeout;
  settings.ReadsPrinter = false;
  return settings;
}

// Extracts the files in order and stores each returned folder. It stops at the first failure and
// records that index and error. Each extracted file adds one use of its path, so a path shared by
// two files is unlinked only after both are released. The budget left over becomes FGroupBudget
// for the group files while they print.
TPrintJobHandlerBase::TUnpacked TPrintJobHandlerBase::Unpack(TClientPrintJobParser& parser) {
  TUnpacked result;
  TJobFileInfoList& files = parser.Files();
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      files[i]->Folder = parser.ExtractFile(files[i]->FileName);
    } catch (...) {
      result.FailedAt = i;
      result.Error = std::current_exception();
      break;
    }
    std::lock_guard<std::mutex> lock(FJobsLock);
    ++FPathUses[files[i]->FilePath()];
  }
  FGroupBudget = parser.Budget();
  return result;
}

void TPrintJobHandlerBase::PrepareThen(TStream& payload, std::function<void(TStream&)> prepare,
                                       std::function<void()> started) {
  std::unique_ptr<TKeptPayload> kept;
  const int64_t bytes = payload.Size();
  bool admitted = false;
  // fetch_add returns the count before this job, so the job is admitted only while that count is
  // below kMaxJobsPreparing. The bytes are admitted only if the earlier total plus this payload
  // fits kMaxBytesPreparing, and otherwise they are taken back at once.
  if (gJobsPreparing.fetch_add(1) < kMaxJobsPreparing) {
    if (gBytesPreparing.fetch_add(bytes) + bytes <= kMaxBytesPreparing) admitted = true;
    else gBytesPreparing.fetch_sub(bytes);
  }
  if (!admitted) {
    // The job count was raised even when the job is refused, so it is lowered here.
    gJobsPreparing.fetch_sub(1);
    Cancel(std::string(kJobCancelled) + kErrorTooManyWaiting);
    return;
  }
  struct TRelease {
    explicit TRelease(int64_t bytes) : Bytes(bytes) {}
    TRelease(const TRelease&) = delete;
    TRelease& operator=(const TRelease&) = delete;
    ~TRelease() {
      gBytesPreparing.fetch_sub(Bytes);
      gJobsPreparing.fetch_sub(1);
    }
    const int64_t Bytes;
  };
  // The counts are given back when the last copy of this goes. That happens after the work ends,
  // when a refused Post destroys the work, or on the early return below.
  auto release = std::make_shared<TRelease>(bytes);
  try {
    kept = KeepPayload(payload);
  } catch (const std::exception& e) {
    Cancel(std::string(kJobCancelled) + e.what());
    return;
  }
  auto self = Self();
  std::shared_ptr<TKeptPayload> held(std::move(kept));
  auto work = [self, held, release, prepare = std::move(prepare), started = std::move(started)]() mutable {
    std::exception_ptr error;
    try {
      prepare(*held->Window);
    } catch (...) {
      error = std::current_exception();
    }
    // The descriptor and the bytes on disk go now, not when the job has printed.
    held.reset();
    release.reset();
    // Moved, not copied: the worker keeps no share of the failure the main thread reads.
    self->Later([self, error = std::move(error), started = std::move(started)] {
      if (error) {
        self->Notify(ErrorMessage(error), 2);
        self->Finish();
        return;
      }
      // The reply goes out before started, and FPrinting is set under the lock. A watched job that
      // ends before EndPrinting therefore cannot send the done message early.
      TJSON reply = TJSON::object();
      reply[kKeyResult] = kParsingOK;
      self->SendJSON(reply, false);
      {
        std::lock_guard<std::mutex> lock(self->FJobsLock);
        self->FPrinting = true;
      }
      started();
    });
  };
  // A refused Post destroys the work at once, which frees the kept payload and the admission
  // counts.
  if (!JobPreparation().Post(std::move(work))) Cancel(std::string(kJobCancelled) + kErrorTooManyWaiting);
}

void TPrintJobHandlerBase::Later(std::function<void()> step) {
  // Without a main-thread poster the step runs at once, on the calling thread.
  if (Services().PostToMainThread)
    Services().PostToMainThread(std::move(step));
  else
    step();
}

bool TPrintJobHandlerBase::TakeTurn(std::function<void()> work) { return PrintTurn().Take(std::move(work)); }

void TPrintJobHandlerBase::PrepareFile(TClientPrintJobParser& parser, TJobFileInfo& file) {
  // The callbacks capture this without a share, so they rely on the handler outliving the printing
  // of the file.
  file.OnDecryptPassword = [this](std::string& plain, const std::string& encrypted) { DecryptPassword(plain, encrypted); };
  file.OnDuplexPrompt = [this](const std::string& message) { DuplexPrompt(message); };
  file.OnPrintDialog = [this](const std::vector<std::string>& printers, const std::string& selected) {
    return PrintDialog(printers, selected);
  };
  if (auto* group = dynamic_cast<TJobFileGroupInfo*>(&file)) group->Budget = &FGroupBudget;
  // The kind prints with the copies of the file at hand, set again before each file.
  parser.PrinterInfo().Copies = file.Copies;
}

void TPrintJobHandlerBase::PrintOneFile(TClientPrintJobParser& parser, TJobFileInfo& file, int32_t clientJobIndex,
                                        bool rawModeAlways) {
  PrepareFile(parser, file);
  TClientPrintPrinterParser& kind = parser.PrinterInfo();
  TPrinter* printer = KindSettings().Printer;
  if (!printer) throw EPrinter(kErrorNoPrinter);
  const bool layerKind = dynamic_cast<TInstalledPrinter*>(&kind) || dynamic_cast<TDefaultPrinter*>(&kind) ||
                         dynamic_cast<TUserSelectedPrinter*>(&kind);
  // Groups always set the raw mode, single jobs only for the kinds of the printer layer. Raw
  // payload data prints raw, and ZIP entries do not.
  if (rawModeAlways || layerKind) printer->SetRawMode(parser.FileType() == TFileType::ftRaw);

  // An agent that stops gives up between the document's pages instead of printing it to its end.
  printer->SetBetweenSteps([] {
    if (PrintTurn().Stopping()) throw EPrinter(kErrorPrintingInterrupted);
  });
  struct TClearBetweenSteps {
    TPrinter* Printer;
    // The check is cleared on every exit from here, thrown errors included, so it cannot outlive
    // this file.
    ~TClearBetweenSteps() { Printer->SetBetweenSteps(nullptr); }
  } clear{printer};
  int32_t jobId = kind.Print(file, *printer);
  // -1: the printer layer submitted nothing; the file did not print.
  if (jobId < 0) throw EPrinter(kErrorNothingSubmitted);
  Delivered(file, jobId, clientJobIndex);
}

void TPrintJobHandlerBase::StartOneFile(TClientPrintJobParser& parser, TJobFileInfo& file, int32_t clientJobIndex,
                                        std::function<void(std::exception_ptr)> then) {
  PrepareFile(parser, file);
  auto self = Self();
  // The kind's own steps come back through Later, which puts them on the main thread when there is
  // one.
  TKindPoster post = [self](std::function<void()> step) { self->Later(std::move(step)); };
  parser.PrinterInfo().StartPrint(file, post, [self, &file, clientJobIndex, then = std::move(then)](std::exception_ptr error) {
    if (!error) {
      try {
        // A job id of 0 makes Delivered look the job up by the file's name. An error from that
        // lookup goes to then like a print failure.
        self->Delivered(file, 0, clientJobIndex);
      } catch (...) {
        error = std::current_exception();
      }
    }
    then(error);
  });
}

void TPrintJobHandlerBase::Delivered(TJobFileInfo& file, int32_t jobId, int32_t clientJobIndex) {
  // The lookup by name is used only when a watcher exists.
  if (jobId == 0 && PrintJobsWatcher()) jobId = static_cast<int32_t>(PrintJobsWatcher()->FindJobIdByName(file.FileName));

  const std::string path = file.FilePath();
  // With no id found (below 1) or no watcher, the path use is released and the file is reported
  // with id -1.
  if (jobId < 1 || !PrintJobsWatcher()) {
    {
      std::lock_guard<std::mutex> lock(FJobsLock);
      ReleasePathLocked(path);  // printed; kept on disk like every file that is not watched
    }
    SendUnwatched(path, clientJobIndex);
    return;
  }
  Watch(static_cast<uint32_t>(jobId), path, clientJobIndex);
}

void TPrintJobHandlerBase::ForgetFiles(TClientPrintJobParser& parser, size_t from) {
  TJobFileInfoList& files = parser.Files();
  std::lock_guard<std::mutex> lock(FJobsLock);
  // Files with an empty Folder were never extracted and never counted, so they release nothing.
  for (size_t i = from; i < files.size(); ++i)
    if (!files[i]->Folder.empty()) ReleasePathLocked(files[i]->FilePath());
}

void TPrintJobHandlerBase::SendUnwatched(const std::string& path, int32_t clientJobIndex) {
  TJSON object = TJSON::object();
  object[kKeyFile] = path;
  object[kKeyId] = -1;
  // Only group jobs (index 0 or above) carry client_job_index.
  if (clientJobIndex >= 0) object[kKeyClientJobIndex] = clientJobIndex;
  object[kKeyDescription] = kUnwatchedDescription;
  SendJSON(object, false);
}

void TPrintJobHandlerBase::Watch(uint32_t jobId, const std::string& path, int32_t clientJobIndex) {
  bool added;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    // try_emplace keeps the first entry for a CUPS job id. A second file with that id releases its
    // own path use instead.
    added = FJobs.try_emplace(jobId, TWatchedFile{clientJobIndex, path}).second;
    if (!added) ReleasePathLocked(path);  // the same CUPS job again: it is watched once
  }
  // Outside the lock: the watcher may replay remembered reports into JobStatusChanged here.
  if (added)
    PrintJobsWatcher()->SubscribeJob(static_cast<int32_t>(jobId),
                                     TPrintJobUpdateEvent(Self(), &TPrintJobHandlerBase::JobStatusChanged));
}

// The caller holds FJobsLock. It returns true only when the last use goes: a count of 2 drops to 1
// and returns false, a count of 1 is erased and returns true, and an unknown path returns false.
bool TPrintJobHandlerBase::ReleasePathLocked(const std::string& path) {
  auto it = FPathUses.find(path);
  if (it == FPathUses.end()) return false;
  if (--it->second > 0) return false;
  FPathUses.erase(it);
  return true;
}

void TPrintJobHandlerBase::JobStatusChanged(uint32_t jobId, const TPrintJobStatus& status, bool last) {
  int32_t clientJobIndex;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    auto it = FJobs.find(jobId);
    // After Cancel or the done message, no further report is sent.
    if (FClosed || it == FJobs.end()) return;
    clientJobIndex = it->second.ClientJobIndex;
  }
  TJSON object = status.ToJSON();
  if (clientJobIndex >= 0) object[kKeyClientJobIndex] = clientJobIndex;
  SendJSON(object, false);

  // The watch continues while reports carry a state and are not the last one.
  if (!last && status.State.HasValue()) return;
  // A job without a state is one the server no longer describes: its watch ends here too.
  if (!last) PrintJobsWatcher()->UnsubscribeJob(static_cast<int32_t>(jobId));
  std::string path;
  bool remove = false, done = false;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    auto it = FJobs.find(jobId);
    if (it == FJobs.end()) return;
    path = std::move(it->second.FilePath);
    FJobs.erase(it);
    remove = ReleasePathLocked(path);
    // The done message waits until printing has ended and no watched job is left. Whichever of
    // this and EndPrinting sees that first sends it.
    done = FJobs.empty() && !FPrinting && !FClosed;
    if (done) FClosed = true;
  }
  if (remove) (void)::unlink(path.c_str());  // already gone: nothing to report
  if (done) SendDone();
}

void TPrintJobHandlerBase::EndPrinting() {
  bool done;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    FPrinting = false;
    // With watched jobs still open, the last JobStatusChanged sends the done message instead.
    done = FJobs.empty() && !FClosed;
    if (done) FClosed = true;
  }
  if (done) SendDone();
}

void TPrintJobHandlerBase::SendDone() {
  TJSON object = TJSON::object();
  object[kKeyResult] = DoneText();
  SendJSON(object, true);
}

void TPrintJobHandlerBase::Cancel(const std::string& message) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    // FClosed keeps later reports and the done message from following the cancel message.
    FClosed = true;
    FPrinting = false;
    for (const auto& entry : FJobs) ids.push_back(entry.first);
  }
  // Waits for a report of these jobs that is being sent now, so none follows the closing message.
  if (TPrintJobsWatcher* watcher = PrintJobsWatcher())
    for (uint32_t id : ids) watcher->UnsubscribeJob(static_cast<int32_t>(id));
  Notify(message, 2);
  Finish();
}
