#pragma once
// A scripted job-status source for the watcher and handler tests, and what it answers: a status
// of the job with the state (and its name), or without a state at all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "printing/print_jobs_watcher.h"

inline TJobQueryResult Answer(int64_t id, std::optional<uint32_t> state) {
  TJobQueryResult result;
  result.Outcome = TJobQueryOutcome::jqAnswered;
  result.Status.CreateHolders();
  result.Status.JobId.SetValue(static_cast<uint32_t>(id));
  if (state) {
    result.Status.State.SetValue(*state);
    result.Status.StateDescription.SetValue(TPrintJobsWatcher::JobStateName(*state));
  }
  return result;
}

// Answers each job with what it was last given (no answer for a job it was never told of).
class TScriptedSource : public TJobStatusSource {
 public:
  void Set(int32_t id, TJobQueryResult result) {
    std::lock_guard<std::mutex> lock(FLock);
    FAnswers[id] = std::move(result);
  }
  TJobQueryResult QueryJobStatus(int32_t id) override {
    TJobQueryResult result;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FAsked.push_back(id);
      auto it = FAnswers.find(id);
      if (it != FAnswers.end()) result = it->second;
    }
    FQueried.notify_all();
    return result;
  }
  std::vector<int32_t> TakeAsked() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<int32_t> asked;
    asked.swap(FAsked);
    return asked;
  }
  // Waits until at least count queries were made since the last TakeAsked.
  bool WaitForQueries(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(FLock);
    return FQueried.wait_for(lock, timeout, [&] { return FAsked.size() >= count; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FQueried;
  std::map<int32_t, TJobQueryResult> FAnswers;
  std::vector<int32_t> FAsked;
};
