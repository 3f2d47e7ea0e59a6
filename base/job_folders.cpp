#include "base/job_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/utilities.h"

namespace {

// A random name may be taken by someone else's entry: so many fresh names are tried.
constexpr int kNameAttempts = 100;
// A run's names are numbered; one that exists (it cannot, in a folder of its own) takes the next.
constexpr int kEntryAttempts = 1000;

struct TRunFolder {
  std::string TempDir;  // with its trailing "/"
  std::string Path;     // without a trailing "/"
  TUniqueFd Fd;         // open and locked for the life of the run
  dev_t Device = 0;
  ino_t Inode = 0;
  unsigned long Next = 1;
};

std::mutex gLock;
std::vector<TRunFolder> gFolders;  // one per temporary folder used, under gLock

bool HasPrefix(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

[[noreturn]] void FailToMake(const std::string& folder, int error) {
  throw EVelmoraError("Unable to create a private folder in " + folder + ": " + std::strerror(error));
}

// Makes and locks a fresh run folder in tempDir: made as "vlmrnew..." by mkdtemp, locked, and
// only then renamed to "vlmrrun..." with the same random part. A name someone else holds makes
// it try a fresh one.
TRunFolder MakeRunFolder(const std::string& tempDir) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string fresh = tempDir + kNewRunFolderPrefix + "XXXXXX";
    if (::mkdtemp(fresh.data()) == nullptr) FailToMake(tempDir, errno);
    TUniqueFd fd(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.Get(), &st) != 0) {
      const int error = errno;
      ::rmdir(fresh.c_str());
      FailToMake(tempDir, error);
    }
    const std::string path = tempDir + kRunFolderPrefix + fresh.substr(fresh.size() - 6);
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      TRunFolder folder;
      folder.TempDir = tempDir;
      folder.Path = path;
      folder.Fd = std::move(fd);
      folder.Device = st.st_dev;
      folder.Inode = st.st_ino;
      return folder;
    }
    const int error = errno;
    ::rmdir(fresh.c_str());
    if (error != EEXIST) FailToMake(tempDir, error);
  }
  FailToMake(tempDir, EEXIST);
}

// The run folder for the temporary folder of this moment; made when there is none yet, or when
// the one made earlier is no longer at its place (a test removed its temporary folder). Under
// gLock.
TRunFolder& CurrentRunFolder() {
  const std::string tempDir = GetTempDir();
  for (auto it = gFolders.begin(); it != gFolders.end(); ++it) {
    if (it->TempDir != tempDir) continue;
    struct stat st {};
    if (::lstat(it->Path.c_str(), &st) == 0 && st.st_dev == it->Device && st.st_ino == it->Inode) return *it;
    gFolders.erase(it);
    break;
  }
  gFolders.push_back(MakeRunFolder(tempDir));
  return gFolders.back();
}

// The names in an open folder that begin with one of the prefixes; read entry by entry, so a
// temporary folder with a million other names costs no memory.
std::vector<std::string> NamesWithPrefixes(int dirFd, const char* first, const char* second) {
  std::vector<std::string> names;
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir))
    if (HasPrefix(entry->d_name, first) || HasPrefix(entry->d_name, second)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

}  // namespace

std::string RunFolderPath() {
  std::lock_guard<std::mutex> lock(gLock);
  return CurrentRunFolder().Path;
}

TFolder OpenRunFolder() {
  std::lock_guard<std::mutex> lock(gLock);
  TRunFolder& folder = CurrentRunFolder();
  // A descriptor of its own: a reader's position in the folder is not shared with anyone.
  TUniqueFd fd(::openat(folder.Fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw EVelmoraError(folder.Path + ": " + std::strerror(errno));
  return TFolder::Adopt(std::move(fd), folder.Path);
}

std::string CreateRunEntry(const std::string& prefix, TRunEntryKind kind, std::string* path) {
  std::lock_guard<std::mutex> lock(gLock);
  TRunFolder& folder = CurrentRunFolder();
  for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
    const std::string name = prefix + std::to_string(folder.Next++);
    int made;
    if (kind == TRunEntryKind::reFolder) {
      made = ::mkdirat(folder.Fd.Get(), name.c_str(), 0700);
      // Whatever the umask: the run must be able to write into it.
      if (made == 0) made = ::fchmodat(folder.Fd.Get(), name.c_str(), 0700, 0);
    } else {
      int fd = ::openat(folder.Fd.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      made = fd < 0 ? -1 : ::close(fd);
    }
    if (made == 0) {
      if (path) *path = folder.Path + "/" + name;
      return name;
    }
    if (errno != EEXIST)
      throw EVelmoraError("Unable to create \"" + folder.Path + "/" + name + "\": " + std::strerror(errno));
  }
  throw EVelmoraError("Unable to create an entry in " + folder.Path);
}

size_t RemoveEndedRunFolders(const std::string& tempDir, std::chrono::seconds grace) {
  std::optional<TFolder> temp = TFolder::TryOpen(tempDir, "");
  if (!temp) return 0;
  const uid_t me = ::geteuid();
  const time_t now = std::time(nullptr);
  size_t removed = 0;
  for (const std::string& name : NamesWithPrefixes(temp->Fd(), kRunFolderPrefix, kNewRunFolderPrefix)) {
    // Looked at without opening first: another user's entry is never entered.
    struct stat st {};
    if (::fstatat(temp->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
      continue;
    const bool halfMade = HasPrefix(name.c_str(), kNewRunFolderPrefix);
    if (halfMade && now - st.st_ctime < grace.count()) continue;
    TUniqueFd fd(::openat(temp->Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.Get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) continue;
    // Locked: its run is alive (this run's own folders are locked through another descriptor).
    // Held until it is gone, so two starts never clear the same folder.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    temp->RemoveTree(name);
    ++removed;
  }
  return removed;
}

void StopRunFolders() {
  std::lock_guard<std::mutex> lock(gLock);
  for (TRunFolder& folder : gFolders) {
    const std::string name = folder.Path.substr(folder.Path.rfind('/') + 1);
    if (std::optional<TFolder> temp = TFolder::TryOpen(folder.TempDir, "")) {
      struct stat st {};
      if (::fstatat(temp->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == folder.Device &&
          st.st_ino == folder.Inode)
        temp->RemoveTree(name);
    }
  }
  gFolders.clear();
}
