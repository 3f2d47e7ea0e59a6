#pragma once
// TPrintJobsWatcher: follows the CUPS jobs the agent printed. Its own thread asks the server
// about every subscribed job once per pass (one Get-Job-Attributes request each, over its own
// connection), hands each status to the job's callbacks in that thread, pauses, and starts over.
// A job in a final state, or one the server no longer knows, gets one report with last = true
// and is then dropped; a job the server could not be asked about stays subscribed.
//
// Threads: SubscribeJob, UnsubscribeJob and FindJobIdByName from any thread (the main thread in
// the program); passes, the status source and the callbacks run in the watcher's thread.
// Callbacks run outside the subscription lock. UnsubscribeJob from another thread returns only
// once a running callback of that job has returned; from inside a callback it does not wait.
// Ownership: the watcher owns its status source (and with it the CUPS connection). A subscription
// holds its handler weakly and pins it for the length of each call, so a handler that finishes
// inside its callback is freed when the call returns, and a freed handler is never called.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "printing/print_job_status.h"

class TEventLog;

inline constexpr const char* kErrorCupsConnect = "Unable to connect to CUPS server: ";

// The callback of a subscription: a method of a shared object, held weakly.
class TPrintJobUpdateEvent {
 public:
  TPrintJobUpdateEvent() = default;
  template <class TObject, class TOwner>
  TPrintJobUpdateEvent(const std::shared_ptr<TObject>& target,
                       void (TOwner::*method)(uint32_t jobId, const TPrintJobStatus& status, bool last))
      : FTarget(target), FCall([method](void* object, uint32_t jobId, const TPrintJobStatus& status, bool last) {
          (static_cast<TObject*>(object)->*method)(jobId, status, last);
        }) {}

  // Calls the method with its object pinned; false (nothing called) when the object is gone.
  bool Invoke(uint32_t jobId, const TPrintJobStatus& status, bool last) const {
    std::shared_ptr<void> pinned = FTarget.lock();
    if (!pinned || !FCall) return false;
    FCall(pinned.get(), jobId, status, last);
    return true;
  }
  bool Expired() const { return FTarget.expired(); }

 private:
  std::weak_ptr<void> FTarget;
  std::function<void(void*, uint32_t, const TPrintJobStatus&, bool)> FCall;
};

// What one request about one job gave.
enum class TJobQueryOutcome {
  jqAnswered,  // Status is filled, or empty when the answer described no job
  jqNotFound,  // the server does not know the job (any more)
  jqNoAnswer,  // the server could not be asked; the next request reconnects
};
struct TJobQueryResult {
  TJobQueryOutcome Outcome = TJobQueryOutcome::jqNoAnswer;
  TPrintJobStatus Status;
};

// Where the watcher gets job statuses: CUPS in the program, a script in unit tests.
// Used only by the watcher's thread once it runs.
class TJobStatusSource {
 public:
  virtual ~TJobStatusSource() = default;
  virtual TJobQueryResult QueryJobStatus(int32_t jobId) = 0;
};

// One remembered report of a job.
struct TPrintJobStatusCacheItem {
  TPrintJobStatus Status;
  uint32_t State = 0;
};

class TPrintJobsWatcher {
 public:
  static constexpr std::chrono::milliseconds kPassPause{1000};

  // Connects to the CUPS server the client library names (CUPS_SERVER, client.conf) on its IPP
  // port; raises "Unable to connect to CUPS server: " and CUPS's error text when that fails.
  // The thread is not started yet.
  explicit TPrintJobsWatcher(std::shared_ptr<TEventLog> log = nullptr, std::chrono::milliseconds pause = kPassPause);
  TPrintJobsWatcher(std::unique_ptr<TJobStatusSource> source, std::shared_ptr<TEventLog> log,
                    std::chrono::milliseconds pause = kPassPause);
  // Stops the thread first. Not from inside a callback: the thread cannot outlive its watcher.
  ~TPrintJobsWatcher();
  TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
  TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

  void Start();
  // Ends the pause at once and joins the thread (from the watcher's own thread it only asks).
  void Stop();
  bool Running() const { return FThread.joinable() && !FStopping.load(); }

  void SubscribeJob(int32_t jobId, TPrintJobUpdateEvent callback);
  void UnsubscribeJob(int32_t jobId);
  bool IsSubscribed(int32_t jobId) const;
  size_t SubscribedCount() const;

  // Calls every callback of the job in list order; nothing when the job is not subscribed.
  // Exceptions of a callback are logged; the others are still called.
  void NotifyJobSubscribers(uint32_t jobId, const TPrintJobStatus& status, bool last);
  std::vector<TPrintJobStatusCacheItem> GetCachedStatuses(uint32_t jobId) const;
  // The id of the newest remembered job whose name contains the text, or 0.
  uint32_t FindJobIdByName(const std::string& text) const;

  // One pass over the subscribed jobs in the caller's thread: what the watcher's thread runs
  // between its pauses. For tests and benchmarks, and never while the thread runs.
  void RunPass();

  static std::string JobStateName(uint32_t state);
  static bool IsFinalJobState(uint32_t state);

 private:
  struct TSubscription {
    uint64_t Order = 0;
    std::vector<TPrintJobUpdateEvent> Callbacks;
  };
  void Execute(std::stop_token stop);
  void ReportJob(int32_t jobId, TJobQueryResult& result);
  void LogError(const std::string& message) const;

  std::unique_ptr<TJobStatusSource> FSource;
  std::shared_ptr<TEventLog> FLog;
  std::chrono::milliseconds FPause;

  mutable std::mutex FSubscriptionsLock;  // guards the subscriptions and the notifying marks
  std::condition_variable FCallbackReturned;
  std::unordered_map<int32_t, TSubscription> FSubscriptions;
  std::map<uint64_t, int32_t> FSubscriptionOrder;  // order of first subscription -> job id
  uint64_t FNextOrder = 0;
  // The job whose callbacks run now, and the thread running them.
  bool FNotifying = false;
  int32_t FNotifyingJob = 0;
  std::thread::id FNotifyingThread;

  // Nothing adds to the cache: a job is never attached to a page by its name alone.
  mutable std::mutex FCacheLock;
  std::map<uint32_t, std::vector<TPrintJobStatusCacheItem>> FStatusCache;

  std::mutex FPauseLock;
  std::condition_variable_any FPauseWake;
  std::atomic<bool> FStopping{false};
  std::jthread FThread;
};
