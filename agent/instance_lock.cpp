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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return TResult::lrFailed;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? TResult::lrHeldByOther : TResult::lrFailed;
  }
  lock.reset(new TInstanceLock(fd));
  return TResult::lrAcquired;
}

TInstanceLock::~TInstanceLock() { ::close(FFd); }
