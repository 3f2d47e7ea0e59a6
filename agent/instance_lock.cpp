/*
 * Takes the single-instance flock without blocking and reports whether another process holds it.
 */
#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

TInstanceLock::TResult TInstanceLock::Acquire(const std::string& path, std::unique_ptr<TInstanceLock>& lock) {
  lock.reset();
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  TUniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return TResult::lrFailed;
  int rc;
  // A signal that interrupts flock is retried rather than read as a failure.
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // EWOULDBLOCK means another process holds the lock; any other error gives lrFailed.
  if (rc != 0) return errno == EWOULDBLOCK ? TResult::lrHeldByOther : TResult::lrFailed;
  lock.reset(new TInstanceLock(std::move(fd)));
  return TResult::lrAcquired;
}
