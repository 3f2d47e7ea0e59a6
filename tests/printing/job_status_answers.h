#pragma once
// What a scripted job-status source answers in the watcher and handler tests: a status of the
// job with the state (and its name), or without a state at all.
#include <cstdint>
#include <optional>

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
