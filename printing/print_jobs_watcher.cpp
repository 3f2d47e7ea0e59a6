/*
 * Runs the polling loop and its subscription bookkeeping. Execute alternates RunPass with an
 * interruptible pause. RunPass snapshots the job ids in first-subscription order and asks the
 * source about each one. ReportJob then turns the outcome into callbacks and, on a last report, an
 * unsubscription. NotifyJobSubscribers marks the job being notified under the subscription lock,
 * so UnsubscribeJob from another thread can wait for it; the status cache is only read.
 */
#include "printing/print_jobs_watcher.h"

#include <exception>

#include "printing/cups_job_status_source.h"
#include "base/event_log.h"

TPrintJobsWatcher::TPrintJobsWatcher(std::shared_ptr<TEventLog> log, std::chrono::milliseconds pause)
    : TPrintJobsWatcher(std::make_unique<TCupsJobStatusSource>(), std::move(log), pause) {}

TPrintJobsWatcher::TPrintJobsWatcher(std::unique_ptr<TJobStatusSource> source, std::shared_ptr<TEventLog> log,
                                     std::chrono::milliseconds pause)
    : FSource(std::move(source)), FLog(std::move(log)), FPause(pause) {}

TPrintJobsWatcher::~TPrintJobsWatcher() { Stop(); }

void TPrintJobsWatcher::Start() {
  // A second Start while running does nothing, and since FStopping is never cleared, a stopped
  // watcher never restarts.
  if (FThread.joinable() || FStopping.load()) return;
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void TPrintJobsWatcher::Stop() {
  FStopping.store(true);
  FThread.request_stop();  // wakes the pause
  // Joining its own thread would deadlock, so from the watcher's thread Stop only sets the flags.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TPrintJobsWatcher::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunPass();
    std::unique_lock<std::mutex> lock(FPauseLock);
    // The predicate is always false, so the wait ends only when FPause elapses or a stop is
    // requested.
    FPauseWake.wait_for(lock, stop, FPause, [] { return false; });
  }
}

void TPrintJobsWatcher::RunPass() {
  // Ids are copied under the lock and queried outside it, so slow source calls never hold the lock
  // and callbacks may subscribe or unsubscribe meanwhile.
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> lock(FSubscriptionsLock);
    ids.reserve(FSubscriptionOrder.size());
    // FSubscriptionOrder is keyed by a growing counter: orders 0, 1, 2 for jobs 17, 5, 9 make the
    // pass ask 17, then 5, then 9.
    for (const auto& entry : FSubscriptionOrder) ids.push_back(entry.second);
  }
  for (int32_t id : ids) {
    // Checked before each job so Stop cuts a long pass short.
    if (FStopping.load()) return;
    if (!IsSubscribed(id)) continue;  // dropped during this pass
    // A failing query is logged and skipped; the job stays subscribed and is asked again next
    // pass.
    try {
      TJobQueryResult result = FSource->QueryJobStatus(id);
      ReportJob(id, result);
    } catch (const std::exception& e) {
      LogError("Could not get the status of print job " + std::to_string(id) + ". Reason: " + e.what());
    }
  }
}

void TPrintJobsWatcher::ReportJob(int32_t jobId, TJobQueryResult& result) {
  // The map keys are signed and the callbacks get the unsigned form; NotifyJobSubscribers casts
  // back to find the same key.
  const uint32_t id = static_cast<uint32_t>(jobId);
  switch (result.Outcome) {
    case TJobQueryOutcome::jqNoAnswer:
      return;  // asked again next pass, over a new connection
    case TJobQueryOutcome::jqNotFound: {
      // One last report, so the page learns the job is gone and its handler can finish.
      TPrintJobStatus gone;
      gone.CreateHolders();
      gone.JobId.SetValue(id);
      NotifyJobSubscribers(id, gone, true);
      UnsubscribeJob(jobId);
      return;
    }
    case TJobQueryOutcome::jqAnswered: {
      const TPrintJobStatus& status = result.Status;
      if (!status.HasHolders()) return;
      // States 6 to 9 end the subscription; a status without a state is never last.
      const bool last = status.State.HasValue() && IsFinalJobState(status.State.GetValue());
      NotifyJobSubscribers(id, status, last);
      // Unsubscribing only after notifying lets the last report reach every callback; the wait in
      // UnsubscribeJob passes because FNotifying has been cleared.
      if (last) UnsubscribeJob(jobId);
      return;
    }
  }
}

void TPrintJobsWatcher::SubscribeJob(int32_t jobId, TPrintJobUpdateEvent callback) {
  {
    std::lock_guard<std::mutex> lock(FSubscriptionsLock);
    auto it = FSubscriptions.find(jobId);
    if (it == FSubscriptions.end()) {
      TSubscription& subscription = FSubscriptions[jobId];
      // Order is set only on first subscription, so adding callbacks never moves a job in the pass
      // order.
      subscription.Order = FNextOrder++;
      subscription.Callbacks.push_back(callback);
      FSubscriptionOrder.emplace(subscription.Order, jobId);
    } else {
      it->second.Callbacks.push_back(callback);
    }
  }
  // Remembered reports are replayed outside the lock, so a callback may call back into the
  // watcher. The cache is never filled, so this replays nothing today.
  std::vector<TPrintJobStatusCacheItem> cached = GetCachedStatuses(static_cast<uint32_t>(jobId));
  for (size_t i = 0; i < cached.size(); ++i) {
    if (!cached[i].Status.HasHolders()) continue;
    // Only the newest remembered report can be last, and only if its state is final.
    const bool last = i + 1 == cached.size() && IsFinalJobState(cached[i].State);
    callback.Invoke(static_cast<uint32_t>(jobId), cached[i].Status, last);
  }
}

void TPrintJobsWatcher::UnsubscribeJob(int32_t jobId) {
  std::unique_lock<std::mutex> lock(FSubscriptionsLock);
  auto it = FSubscriptions.find(jobId);
  if (it != FSubscriptions.end()) {
    // Both maps are erased together, so every FSubscriptionOrder entry names a live subscription.
    FSubscriptionOrder.erase(it->second.Order);
    FSubscriptions.erase(it);
  }
  // A callback of this job running in another thread is waited for; one running in this thread
  // is the caller itself.
  const std::thread::id self = std::this_thread::get_id();
  // The wait releases FSubscriptionsLock, so NotifyJobSubscribers can take it to clear FNotifying;
  // it also runs for a job that was not subscribed.
  FCallbackReturned.wait(lock, [&] { return !(FNotifying && FNotifyingJob == jobId && FNotifyingThread != self); });
}

bool TPrintJobsWatcher::IsSubscribed(int32_t jobId) const {
  std::lock_guard<std::mutex> lock(FSubscriptionsLock);
  return FSubscriptions.count(jobId) != 0;
}

size_t TPrintJobsWatcher::SubscribedCount() const {
  std::lock_guard<std::mutex> lock(FSubscriptionsLock);
  return FSubscriptions.size();
}

void TPrintJobsWatcher::NotifyJobSubscribers(uint32_t jobId, const TPrintJobStatus& status, bool last) {
  if (!status.HasHolders()) return;  // a callback never gets a status without a JSON form
  const int32_t key = static_cast<int32_t>(jobId);
  std::vector<TPrintJobUpdateEvent> callbacks;
  {
    std::lock_guard<std::mutex> lock(FSubscriptionsLock);
    auto it = FSubscriptions.find(key);
    if (it == FSubscriptions.end()) return;
    // Callbacks are copied so that changes made while they run do not alter the list being walked;
    // a callback added now gets the next report.
    callbacks = it->second.Callbacks;
    FNotifying = true;
    FNotifyingJob = key;
    FNotifyingThread = std::this_thread::get_id();
  }
  for (size_t i = 0; i < callbacks.size(); ++i) {
    // Unsubscribed by an earlier callback or by another thread: the rest are not called.
    if (i > 0 && !IsSubscribed(key)) break;
    try {
      callbacks[i].Invoke(jobId, status, last);
    } catch (const std::exception& e) {
      LogError("Print job " + std::to_string(jobId) + " status callback failed. Reason: " + e.what());
    } catch (...) {
      LogError("Print job " + std::to_string(jobId) + " status callback failed.");
    }
  }
  {
    std::lock_guard<std::mutex> lock(FSubscriptionsLock);
    FNotifying = false;
  }
  // Called after FNotifying is cleared under the lock, so a waiting UnsubscribeJob sees the mark
  // gone.
  FCallbackReturned.notify_all();
}

std::vector<TPrintJobStatusCacheItem> TPrintJobsWatcher::GetCachedStatuses(uint32_t jobId) const {
  std::lock_guard<std::mutex> lock(FCacheLock);
  auto it = FStatusCache.find(jobId);
  return it == FStatusCache.end() ? std::vector<TPrintJobStatusCacheItem>() : it->second;
}

uint32_t TPrintJobsWatcher::FindJobIdByName(const std::string& text) const {
  std::lock_guard<std::mutex> lock(FCacheLock);
  // A higher id counts as newer. Only each job's first named report is checked: a rename in a
  // later report is never matched.
  for (auto it = FStatusCache.rbegin(); it != FStatusCache.rend(); ++it) {
    for (const TPrintJobStatusCacheItem& item : it->second) {
      if (!item.Status.Name.HasValue()) continue;
      if (item.Status.Name.GetValue().find(text) != std::string::npos) return it->first;
      break;
    }
  }
  return 0;
}

std::string TPrintJobsWatcher::JobStateName(uint32_t state) {
  switch (state) {
    case 3: return "pending";
    case 4: return "pending-held";
    case 5: return "processing";
    case 6: return "processing-stopped";
    case 7: return "canceled";
    case 8: return "aborted";
    case 9: return "completed";
    default: return "unknown";
  }
}

// Covers processing-stopped as well as canceled, aborted and completed.
bool TPrintJobsWatcher::IsFinalJobState(uint32_t state) { return state >= 6 && state <= 9; }

void TPrintJobsWatcher::LogError(const std::string& message) const {
  // Without a log, errors are dropped.
  if (FLog) FLog->Error(message);
}
