/*
 * Implements TFolder over descriptors: OpenChain walks a relative path one component at a time
 * with openat and O_NOFOLLOW, so each step starts from the folder opened before it and a link
 * anywhere below base ends the walk. Every later read, write, ownership change and removal goes
 * through the held descriptor with *at calls that look at links themselves. Failures become
 * EVelmoraError through Fail, which names the path and gives links their own message. Removing
 * trees and handing them over walk folders by descriptor, and tree removal checks device and inode
 * so a folder swapped meanwhile is not entered.
 */
#include "base/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/errors.h"
#include "base/utilities.h"

namespace {

[[noreturn]] void Fail(const std::string& path, int error) {
  // ELOOP is what an O_NOFOLLOW open gives on a link, so it gets its own message.
  if (error == ELOOP) throw EVelmoraError(path + ": is a symbolic link, which is not followed here");
  throw EVelmoraError(path + ": " + std::strerror(error));
}

// Drops empty and "." components but keeps "..", so OpenChain can refuse it: "a//./b/" gives {"a",
// "b"}, and "" gives none.
std::vector<std::string> SplitComponents(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t at = relative.find('/', start);
    std::string part = relative.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// The names in an open folder without "." and ".."; empty when it cannot be read.
bool ListNames(int dirFd, std::vector<std::string>& names) {
  // closedir closes the descriptor fdopendir took, so a duplicate is handed over and the caller's
  // stays open.
  int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return true;
}

// Calls visit for every entry below the open folder, a subfolder after its own entries;
// links are visited themselves, never followed.
void WalkEntries(int dirFd, int depth, const std::function<void(int, const std::string&, const struct stat&)>& visit) {
  // Entries more than 64 levels deep are not visited at all.
  if (depth > 64) return;
  std::vector<std::string> names;
  ListNames(dirFd, names);
  for (const std::string& name : names) {
    struct stat st {};
    // An entry removed since the listing is skipped.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        WalkEntries(sub, depth + 1, visit);
        ::close(sub);
      }
    }
    // Visited after its contents, so a visitor that removes entries finds each folder already
    // emptied.
    visit(dirFd, name, st);
  }
}

void RemoveEntry(int dirFd, const std::string& name, const struct stat& st) {
  (void)::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

// Removes everything below the open folder, however deep, without recursion and with one
// descriptor open beyond it: each level keeps the names it has still to look at, and the walk
// goes up through "..", checked against the level it left, so a folder moved meanwhile ends the
// walk instead of leading it elsewhere. Links are removed, never followed; an entry that cannot
// be removed is left and the walk goes on.
void RemoveBelow(int rootFd) {
  // One level per open folder: its name in the parent, its identity for the check on the way up,
  // and the names still to look at.
  struct TLevel {
    std::string Name;
    dev_t Device;
    ino_t Inode;
    std::vector<std::string> Left;
  };
  struct stat rootStat {};
  TUniqueFd current(::dup(rootFd));
  if (!current || ::fstat(current.Get(), &rootStat) != 0) return;
  std::vector<TLevel> levels;
  levels.push_back({"", rootStat.st_dev, rootStat.st_ino, {}});
  ListNames(current.Get(), levels.back().Left);
  while (!levels.empty()) {
    TLevel& level = levels.back();
    if (!level.Left.empty()) {
      const std::string name = std::move(level.Left.back());
      level.Left.pop_back();
      struct stat st {};
      if (::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        (void)::unlinkat(current.Get(), name.c_str(), 0);
        continue;
      }
      // Removing an empty folder directly saves opening it.
      if (::unlinkat(current.Get(), name.c_str(), AT_REMOVEDIR) == 0) continue;  // it was empty
      int sub = ::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat subStat {};
      if (sub < 0) continue;
      // The opened folder must be the one just examined; if something was swapped in between, it
      // is skipped.
      if (::fstat(sub, &subStat) != 0 || subStat.st_dev != st.st_dev || subStat.st_ino != st.st_ino) {
        ::close(sub);
        continue;
      }
      std::vector<std::string> names;
      ListNames(sub, names);
      // Closes the parent's descriptor, so only one beyond rootFd is ever open.
      current.Reset(sub);
      levels.push_back({name, st.st_dev, st.st_ino, std::move(names)});
      continue;
    }
    // The root level is finished; the folder itself is left for the caller to remove.
    if (levels.size() == 1) return;
    const std::string done = std::move(level.Name);
    levels.pop_back();
    // The parent reached through ".." must match the identity recorded on the way down, otherwise
    // the walk ends there.
    int parent = ::openat(current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat parentStat {};
    if (parent < 0) return;
    if (::fstat(parent, &parentStat) != 0 || parentStat.st_dev != levels.back().Device ||
        parentStat.st_ino != levels.back().Inode) {
      ::close(parent);
      return;
    }
    current.Reset(parent);
    (void)::unlinkat(current.Get(), done.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::optional<TOwner> TOwner::Of(const std::string& userName) {
  if (userName.empty()) return std::nullopt;
  // A passwd entry that needs more than this buffer makes getpwnam_r fail, which gives an empty
  // result.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return TOwner{pw.pw_uid, pw.pw_gid};
}

// Opens base, then each component of relative without following links; -1 and the errno
// value in error on failure, path naming the component that failed.
static int OpenChain(const std::string& base, const std::string& relative, bool create, const TOwner* owner,
                     std::string& path, int& error) {
  // path grows with each component, so an error names the exact component that failed.
  path = base;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  for (const std::string& part : SplitComponents(relative)) {
    path = JoinPath(path, part);
    // ".." is refused with EINVAL, so relative can never climb above base.
    if (part == "..") {
      ::close(fd);
      error = EINVAL;
      return -1;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing component is created; one that exists but cannot be opened fails below.
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated when the entry appears meanwhile; the open that follows still refuses
      // it if it is a link.
      if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno;
        ::close(fd);
        return -1;
      }
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        // fchmod is not subject to the umask.
        (void)::fchmod(next, 0755);
        if (owner) (void)::fchown(next, owner->Uid, owner->Gid);
      }
    }
    if (next < 0) {
      error = errno;
      struct stat st {};
      // Some systems report a link opened with O_NOFOLLOW and O_DIRECTORY as ENOTDIR; when the
      // entry really is a link, ELOOP is reported instead, so Fail gives the link message.
      if ((error == ENOTDIR || error == ELOOP) && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        error = ELOOP;
      ::close(fd);
      return -1;
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

std::optional<TOwner> TOwner::OfRootRun() {
  if (!IsRootOrInstallerSession()) return std::nullopt;
  return Of(GetRealUserName());
}

std::optional<TFolder> TFolder::TryOpen(const std::string& base, const std::string& relative, int* error) {
  std::string path;
  int err = 0;
  int fd = OpenChain(base, relative, false, nullptr, path, err);
  if (fd < 0) {
    if (error) *error = err;
    return std::nullopt;
  }
  return TFolder(fd, path);
}

TFolder TFolder::Open(const std::string& base, const std::string& relative, bool create, const TOwner* owner) {
  std::string path;
  int err = 0;
  int fd = OpenChain(base, relative, create, owner, path, err);
  if (fd < 0) Fail(path, err);
  return TFolder(fd, path);
}

TFolder::TFolder(TFolder&&) noexcept = default;
TFolder& TFolder::operator=(TFolder&&) noexcept = default;
TFolder::~TFolder() = default;

std::optional<TFolder> TFolder::TrySub(const std::string& name) const {
  // Only a single plain component is accepted, so the result always lies directly below this
  // folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  int fd = ::openat(FFd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return TFolder(fd, JoinPath(FPath, name));
}

int TFolder::ModeOf(const std::string& name) const {
  struct stat st {};
  if (::fstatat(FFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return static_cast<int>(st.st_mode);
}

bool TFolder::HasRegularFile(const std::string& name) const { return RegularFileSize(name).has_value(); }

std::optional<int64_t> TFolder::RegularFileSize(const std::string& name) const {
  struct stat st {};
  if (::fstatat(FFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> TFolder::Names() const {
  std::vector<std::string> names;
  // Unlike ListNames alone, a folder that cannot be listed raises here.
  if (!ListNames(FFd.Get(), names)) Fail(FPath, errno);
  std::sort(names.begin(), names.end());
  return names;
}

std::string TFolder::ReadFile(const std::string& name) const {
  std::string path = JoinPath(FPath, name);
  // O_NONBLOCK: a FIFO put in the place of a file must not hang the reader.
  int fd = ::openat(FFd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Fail(path, errno);
  struct stat st {};
  // The type is checked on the descriptor actually read, not on the name, so a swap after the
  // check cannot change what is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Fail(path, EINVAL);
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      Fail(path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void TFolder::WriteFile(const std::string& name, const std::string& bytes, unsigned newMode,
                        const TOwner* owner) const {
  int err = WriteFileAtomicallyAt(FFd.Get(), name, bytes, newMode, owner ? static_cast<int>(owner->Uid) : -1,
                                  owner ? static_cast<int>(owner->Gid) : -1);
  // On failure the path in the message is this folder's path joined with name.
  if (err != 0) Fail(JoinPath(FPath, name), err);
}

void TFolder::HandTo(const TOwner& owner, bool recursive, bool onlyRootOwned) const {
  struct stat st {};
  // The folder itself is handed over first; its contents follow only when recursive.
  if (::fstat(FFd.Get(), &st) == 0 && (!onlyRootOwned || st.st_uid == 0)) (void)::fchown(FFd.Get(), owner.Uid, owner.Gid);
  if (!recursive) return;
  WalkEntries(FFd.Get(), 0, [&](int dirFd, const std::string& name, const struct stat& entry) {
    if (!onlyRootOwned || entry.st_uid == 0)
      (void)::fchownat(dirFd, name.c_str(), owner.Uid, owner.Gid, AT_SYMLINK_NOFOLLOW);
  });
}

void TFolder::RemoveTree(const std::string& name) const {
  struct stat st {};
  // A missing name is not an error: nothing happens.
  if (::fstatat(FFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // TrySub refuses a link, so a link to a folder is never descended into; it is removed below as
    // a plain entry.
    if (std::optional<TFolder> sub = TrySub(name)) RemoveBelow(sub->Fd());
  }
  // Removes the file, the link, or the folder emptied above; failure is ignored, as within
  // RemoveBelow.
  RemoveEntry(FFd.Get(), name, st);
}
