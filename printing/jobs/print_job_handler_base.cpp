#include "printing/jobs/print_job_handler_base.h"

#include <unistd.h>

#include <vector>

#include "dispatch/subscriber_manager.h"
#include "printing/files/job_file_info.h"
#include "printing/jobs/client_print_job_parser.h"
#include "printing/jobs/print_turn.h"
#include "printing/kinds/default_printer.h"
#include "printing/kinds/installed_printer.h"
#include "printing/kinds/user_selected_printer.h"
#include "printing/print_job_status.h"
#include "printing/print_jobs_watcher.h"
#include "printing/printer.h"

TPrintJobHandlerBase::TPrintJobHandlerBase(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind,
                                           std::string id)
    : TSubscriber(std::move(manager), kind, std::move(id)) {}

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

void TPrintJobHandlerBase::DuplexPrompt(const std::string& message) {
  const std::string text =
      message.empty() ? std::string(kDuplexDefaultFirst) + "\r\n" + kDuplexDefaultSecond : message;
  ShowDialog(text, TMsgDlgType::mtInformation, mbOK);
}

TPrinterKindSettings TPrintJobHandlerBase::KindSettings() const {
  TPrinterKindSettings settings;
  settings.Printer = Services().Printer ? Services().Printer : GlobalPrinter();
  settings.SerialOpenTimeout = Services().SerialOpenTimeout;
  return settings;
}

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

bool TPrintJobHandlerBase::ParsedAndStarted(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const std::exception& e) {
    Notify(e.what(), 2);
    Finish();
    return false;
  }
  TJSON reply = TJSON::object();
  reply[kKeyResult] = kParsingOK;
  SendJSON(reply, false);
  std::lock_guard<std::mutex> lock(FJobsLock);
  FPrinting = true;
  return true;
}

bool TPrintJobHandlerBase::TakeTurn(std::function<void()> work) {
  return PrintTurn().Take(Services().PostToMainThread, std::move(work));
}

void TPrintJobHandlerBase::PrintOneFile(TClientPrintJobParser& parser, TJobFileInfo& file, int32_t clientJobIndex,
                                        bool rawModeAlways) {
  file.OnDecryptPassword = [this](std::string& plain, const std::string& encrypted) { DecryptPassword(plain, encrypted); };
  file.OnDuplexPrompt = [this](const std::string& message) { DuplexPrompt(message); };
  if (auto* group = dynamic_cast<TJobFileGroupInfo*>(&file)) group->Budget = &FGroupBudget;
  TClientPrintPrinterParser& kind = parser.PrinterInfo();
  TPrinter* printer = KindSettings().Printer;
  if (!printer) throw EPrinter(kErrorNoPrinter);
  kind.Copies = file.Copies;
  const bool layerKind = dynamic_cast<TInstalledPrinter*>(&kind) || dynamic_cast<TDefaultPrinter*>(&kind) ||
                         dynamic_cast<TUserSelectedPrinter*>(&kind);
  if (rawModeAlways || layerKind) printer->SetRawMode(parser.FileType() == TFileType::ftRaw);

  int32_t jobId = kind.Print(file, *printer);
  // -1: the printer layer submitted nothing; the file did not print.
  if (jobId < 0) throw EPrinter(kErrorNothingSubmitted);
  if (jobId == 0 && PrintJobsWatcher()) jobId = static_cast<int32_t>(PrintJobsWatcher()->FindJobIdByName(file.FileName));

  const std::string path = file.FilePath();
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
  for (size_t i = from; i < files.size(); ++i)
    if (!files[i]->Folder.empty()) ReleasePathLocked(files[i]->FilePath());
}

void TPrintJobHandlerBase::SendUnwatched(const std::string& path, int32_t clientJobIndex) {
  TJSON object = TJSON::object();
  object[kKeyFile] = path;
  object[kKeyId] = -1;
  if (clientJobIndex >= 0) object[kKeyClientJobIndex] = clientJobIndex;
  object[kKeyDescription] = kUnwatchedDescription;
  SendJSON(object, false);
}

void TPrintJobHandlerBase::Watch(uint32_t jobId, const std::string& path, int32_t clientJobIndex) {
  bool added;
  {
    std::lock_guard<std::mutex> lock(FJobsLock);
    added = FJobs.try_emplace(jobId, TWatchedFile{clientJobIndex, path}).second;
    if (!added) ReleasePathLocked(path);  // the same CUPS job again: it is watched once
  }
  // Outside the lock: the watcher may replay remembered reports into JobStatusChanged here.
  if (added)
    PrintJobsWatcher()->SubscribeJob(static_cast<int32_t>(jobId),
                                     TPrintJobUpdateEvent(Self(), &TPrintJobHandlerBase::JobStatusChanged));
}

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
    if (FClosed || it == FJobs.end()) return;
    clientJobIndex = it->second.ClientJobIndex;
  }
  TJSON object = status.ToJSON();
  if (clientJobIndex >= 0) object[kKeyClientJobIndex] = clientJobIndex;
  SendJSON(object, false);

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
