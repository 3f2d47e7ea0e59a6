#pragma once
// The one-agent-per-user rule: an exclusive flock on a file in the settings folder, held for
// the life of the process. The kernel releases it when the process ends, however it ends; the
// descriptor is close-on-exec, so programs the agent starts never hold it.
#include <memory>
#include <string>

#include "base/descriptor.h"

inline constexpr const char* kInstanceLockFileName = "vlmr4.lock";

class TInstanceLock {
 public:
  enum class TResult { lrAcquired, lrHeldByOther, lrFailed };
  // Creates the folder when needed. lrFailed (the file cannot be opened) lets the caller go on.
  static TResult Acquire(const std::string& path, std::unique_ptr<TInstanceLock>& lock);
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

 private:
  explicit TInstanceLock(TUniqueFd fd) : FFd(std::move(fd)) {}
  TUniqueFd FFd;
};
