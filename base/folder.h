#pragma once
// TFolder: an open folder through which files are read, written and handed to a user without
// ever following a symbolic link below the place it was opened from. The root runs of the
// certificate code write into a user's home, where the user may have planted links; every step
// there goes through a descriptor opened with O_NOFOLLOW, so a link is refused, never followed.
// Any thread; each object is used by one thread at a time.
#include <sys/types.h>

#include "base/descriptor.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

struct TOwner {
  uid_t Uid = 0;
  gid_t Gid = 0;
  // The user's id and primary group; empty when there is no such user.
  static std::optional<TOwner> Of(const std::string& userName);
  // In a root (or installer) run: the real user, to whom files made for it are handed.
  // Empty otherwise: a user's own run leaves ownership alone.
  static std::optional<TOwner> OfRootRun();
};

class TFolder {
 public:
  // Opens base as given (links in it are followed), then each "/"-separated component of
  // relative without following links. With create, missing components are made with mode 0755
  // (whatever the umask) and handed to owner when one is given. Raises EVelmoraError with the
  // system's message.
  static TFolder Open(const std::string& base, const std::string& relative, bool create,
                      const TOwner* owner = nullptr);
  // Like Open without create; empty (and the errno value in *error) when it cannot be opened.
  static std::optional<TFolder> TryOpen(const std::string& base, const std::string& relative,
                                        int* error = nullptr);
  // Takes over an open folder descriptor; path is what Path() shows.
  static TFolder Adopt(TUniqueFd fd, std::string path) { return TFolder(fd.Release(), std::move(path)); }

  TFolder(TFolder&& other) noexcept;
  TFolder& operator=(TFolder&& other) noexcept;
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;
  ~TFolder();

  int Fd() const { return FFd.Get(); }
  // The path it was opened as (for messages and for programs that take a path).
  const std::string& Path() const { return FPath; }

  // The folder name directly below this one, never through a link; empty when it cannot be
  // opened (missing, a link, not a folder).
  std::optional<TFolder> TrySub(const std::string& name) const;
  // Mode bits of name here (a link itself is looked at); -1 when it does not exist.
  int ModeOf(const std::string& name) const;

  // True when name is a regular file here (a link is not).
  bool HasRegularFile(const std::string& name) const;
  // The size of name when it is a regular file here (a link is not); empty otherwise.
  std::optional<int64_t> RegularFileSize(const std::string& name) const;
  // The names in the folder, sorted, without "." and "..".
  std::vector<std::string> Names() const;
  // Reads a regular file here (a link is refused). Raises EVelmoraError.
  std::string ReadFile(const std::string& name) const;
  // Writes a temporary file here and renames it over name: mode exactly newMode, handed to
  // owner when given. Raises EVelmoraError; nothing is left behind on failure.
  void WriteFile(const std::string& name, const std::string& bytes, unsigned newMode,
                 const TOwner* owner = nullptr) const;
  // Hands this folder and, when recursive, everything below it to owner; links themselves are
  // changed, never followed. With onlyRootOwned, only entries now owned by root are changed.
  // Errors are ignored, as for "chown".
  void HandTo(const TOwner& owner, bool recursive, bool onlyRootOwned = false) const;
  // Removes name (a file, or a folder with everything below it, however deep) without following
  // links, without recursion, and with a few descriptors whatever the depth.
  void RemoveTree(const std::string& name) const;

 private:
  TFolder(int fd, std::string path) : FFd(fd), FPath(std::move(path)) {}
  TUniqueFd FFd;
  std::string FPath;
};
