#include "base/job_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/folder.h"

namespace {

// A registry holds one line "<inode> <name>" per folder; one larger than this is not read, and
// its run counts as holding every folder (nothing is removed on a guess).
constexpr off_t kMaxRegistryBytes = off_t(16) << 20;

std::mutex gRegistryLock;
TUniqueFd gRegistry;
std::string gRegistryPath;

bool IsJobFolderName(const std::string& name) {
  const size_t prefix = std::strlen(kJobFolderNamePrefix);
  if (name.size() <= prefix || name.compare(0, prefix, kJobFolderNamePrefix) != 0) return false;
  for (size_t i = prefix; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// A registry while it is being made, before it is locked.
constexpr const char* kNewRegistryPrefix = "vlmrjobn";

bool HasPrefix(const std::string& name, const char* prefix) { return name.compare(0, std::strlen(prefix), prefix) == 0; }

std::vector<std::string> ListNames(int dirFd) {
  std::vector<std::string> names;
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

struct TRecorded {
  ino_t Inode;
  std::string Name;
  bool operator<(const TRecorded& other) const {
    return Inode != other.Inode ? Inode < other.Inode : Name < other.Name;
  }
};

// Adds the folders a registry records; false when it cannot be read whole.
bool ReadRegistry(int fd, std::set<TRecorded>& into) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size > kMaxRegistryBytes) return false;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  size_t start = 0;
  // Only whole lines count: a run may be writing its last one.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    char* stop = nullptr;
    errno = 0;
    unsigned long long inode = std::strtoull(line.c_str(), &stop, 10);
    if (errno != 0 || stop != line.c_str() + space) continue;
    into.insert({static_cast<ino_t>(inode), line.substr(space + 1)});
  }
  return true;
}

bool Recorded(const std::set<TRecorded>& set, ino_t inode, const std::string& name) {
  return set.count({inode, name}) != 0;
}

}  // namespace

void StartJobFolderRegistry(const std::string& tempDir) {
  std::string folder = tempDir;
  if (folder.empty() || folder.back() != '/') folder += '/';
  {
    std::lock_guard<std::mutex> lock(gRegistryLock);
    // Made under a name the clearing does not read, locked, and only then given its registry
    // name: a registry that is not locked belongs to a run that has ended.
    std::string fresh = folder + kNewRegistryPrefix + "XXXXXX";
    int fd = ::mkostemp(fresh.data(), O_APPEND | O_CLOEXEC);
    if (fd < 0) throw EVelmoraError("Unable to create file \"" + fresh + "\": " + std::strerror(errno));
    TUniqueFd owned(fd);
    const std::string path = folder + kJobFolderRegistryPrefix + fresh.substr(fresh.size() - 6);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      ::unlink(fresh.c_str());
      throw EVelmoraError("Unable to create file \"" + path + "\": " + std::strerror(error));
    }
    gRegistry = std::move(owned);
    gRegistryPath = path;
  }
  RemoveLeftJobFolders(tempDir);
}

void StopJobFolderRegistry() {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  if (!gRegistry) return;
  ::unlink(gRegistryPath.c_str());
  gRegistry.Reset();
  gRegistryPath.clear();
}

void RecordJobFolder(int parentFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const std::string line = std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + name + "\n";
  std::lock_guard<std::mutex> lock(gRegistryLock);
  if (!gRegistry) return;
  // One write with O_APPEND: a reader sees the line whole or not at all as a line.
  (void)!::write(gRegistry.Get(), line.data(), line.size());
}

size_t RemoveLeftJobFolders(const std::string& tempDir, std::chrono::seconds grace) {
  std::optional<TFolder> temp = TFolder::TryOpen(tempDir, "");
  if (!temp) return 0;
  const uid_t me = ::geteuid();
  const time_t now = std::time(nullptr);
  const auto young = [&](const struct stat& st) { return now - st.st_ctime < grace.count(); };

  std::set<TRecorded> live, dead;
  std::vector<std::string> deadRegistries;
  bool liveUnknown = false;
  const std::vector<std::string> names = ListNames(temp->Fd());
  for (const std::string& name : names) {
    if (HasPrefix(name, kNewRegistryPrefix)) {
      // Left by a run that ended while making its registry; it records nothing.
      struct stat st {};
      if (::fstatat(temp->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == me && !young(st))
        deadRegistries.push_back(name);
      continue;
    }
    if (!HasPrefix(name, kJobFolderRegistryPrefix)) continue;
    TUniqueFd fd(::openat(temp->Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    {
      std::lock_guard<std::mutex> lock(gRegistryLock);
      if (gRegistry) {
        struct stat own {};
        if (::fstat(gRegistry.Get(), &own) == 0 && own.st_ino == st.st_ino && own.st_dev == st.st_dev) {
          ReadRegistry(fd.Get(), live);
          continue;
        }
      }
    }
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
      if (!ReadRegistry(fd.Get(), live)) liveUnknown = true;
      continue;
    }
    // Unlocked: its run has ended.
    if (ReadRegistry(fd.Get(), dead)) deadRegistries.push_back(name);
  }
  if (liveUnknown) return 0;

  size_t removed = 0;
  for (const std::string& name : names) {
    if (!IsJobFolderName(name)) continue;
    struct stat st {};
    if (::fstatat(temp->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
      continue;
    if (Recorded(live, st.st_ino, name)) continue;
    if (!Recorded(dead, st.st_ino, name) && young(st)) continue;
    temp->RemoveTree(name);
    ++removed;
  }
  for (const std::string& name : deadRegistries) (void)::unlinkat(temp->Fd(), name.c_str(), 0);
  return removed;
}
