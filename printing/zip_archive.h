#pragma once
// TZipArchive: a ZIP archive read through a stream, and the one routine that writes its entries
// to disk. Job payloads and file groups both unpack through ExtractEntry/ExtractAll, so the
// same rules hold everywhere: an entry name that is absolute, has a ".." component, a
// backslash or a NUL is refused, and so is every entry that is no regular file (symbolic
// links, devices); only regular files are written, below the given folder, each created anew
// with O_EXCL|O_NOFOLLOW (mode 0600, folders 0700), and a budget caps the bytes, files and
// folders a job may unpack, counted on what is actually written and made. Entry names are bounded in length and
// depth, and an archive's entry count and directory size are read from its end records before
// the reader loads the directory.
//
// The archive is read with bounded reads relative to the stream's start: the reader never asks
// for a byte outside [0, size), whatever the stream itself would return. The stream must stay
// readable while the archive is used. One thread at a time; no state shared between archives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

class TFolder;
class TStream;

VLMR_DECLARE_ERROR(EZipError);
// An entry past the cap its caller gave; the caller words the message.
VLMR_DECLARE_ERROR(EZipEntryTooLarge);

inline constexpr const char* kErrorUnsafeEntryName = "Refused archive entry \"%s\": the name must stay inside the job folder";
inline constexpr const char* kErrorNotRegularEntry = "Refused archive entry \"%s\": only regular files are unpacked";
inline constexpr const char* kErrorEntryExists = "Refused archive entry \"%s\": a file of that name was unpacked already";
inline constexpr const char* kErrorTooLarge = "The archive unpacks to more than %lld bytes";
inline constexpr const char* kErrorTooManyEntries = "The archive holds more than %lld entries";
inline constexpr const char* kErrorTooManyFiles = "The archive unpacks to more than %lld files and folders";
inline constexpr const char* kErrorDirectoryTooLarge = "The archive's directory is larger than %lld bytes";
inline constexpr const char* kErrorNameTooLong = "Refused archive entry \"%s\": the name is longer than %lld bytes";
inline constexpr const char* kErrorNameTooDeep = "Refused archive entry \"%s\": the name has more than %lld levels";

// What one archive may hold, checked from its end records before its directory is read.
inline constexpr int64_t kMaxArchiveEntries = 10000;
inline constexpr int64_t kMaxArchiveDirectoryBytes = int64_t(16) << 20;
// What one entry name may be: its bytes, and its folder levels (components).
inline constexpr size_t kMaxEntryNameBytes = 1024;
inline constexpr size_t kMaxEntryNameLevels = 32;
// No cap of its own on an entry: only the budget counts.
inline constexpr int64_t kNoEntryCap = -1;

// What one job may still unpack: bytes written, and files and folders made. A job shares one
// budget between all its archives.
struct TExtractBudget {
  static constexpr int64_t kDefaultBytes = int64_t(2) << 30;  // the largest message the agent takes
  static constexpr int64_t kDefaultEntries = 10000;
  int64_t Bytes = kDefaultBytes;
  int64_t Entries = kDefaultEntries;
  int64_t ByteLimit = kDefaultBytes;  // for the message
  int64_t EntryLimit = kDefaultEntries;
  static TExtractBudget Of(int64_t bytes, int64_t entries) { return {bytes, entries, bytes, entries}; }
};

// Whether a name may be written below a folder: relative, no ".." component, no backslash, no
// NUL. Empty and "." components are allowed (they name nothing).
bool IsSafeEntryName(const std::string& name);
// Raises EZipError when the name is longer or deeper than an entry name may be.
void CheckEntryNameBounds(const std::string& name);
// The components of a name that name something (empty and "." parts dropped).
std::vector<std::string> EntryNameComponents(const std::string& name);

class TZipArchive {
 public:
  // Opens the archive held in stream[0, size). Raises EZipError with the reader's message, or
  // when an end record counts more than kMaxArchiveEntries entries or a directory larger than
  // kMaxArchiveDirectoryBytes.
  static std::unique_ptr<TZipArchive> Open(TStream& stream, int64_t size);
  // Opens an archive file (read-only, never through a symbolic link).
  static std::unique_ptr<TZipArchive> OpenFile(const std::string& path);
  ~TZipArchive();
  TZipArchive(const TZipArchive&) = delete;
  TZipArchive& operator=(const TZipArchive&) = delete;

  // Whether the archive has an entry of exactly this name.
  bool Contains(const std::string& name) const;
  std::vector<std::string> EntryNames() const;

  // Writes the entry called name to folder/name, making missing folders on the way. False
  // (nothing written) when the archive has no such entry. Raises EZipError for a refused name
  // or entry, an exhausted budget, or the reader's and the file system's errors; a partly
  // written file is removed. With cap (bytes, not kNoEntryCap) the entry may be at most that
  // large: at most cap + 1 bytes are read, and a larger entry raises EZipEntryTooLarge.
  bool ExtractEntry(const std::string& name, const TFolder& folder, TExtractBudget& budget,
                    int64_t cap = kNoEntryCap);
  // Writes every entry below folder, keeping the entries' relative paths; folder entries
  // become folders. The first refused entry ends the extraction with its error. The entry
  // called cappedName (when not empty) has the cap of ExtractEntry.
  void ExtractAll(const TFolder& folder, TExtractBudget& budget, const std::string& cappedName = "",
                  int64_t cap = kNoEntryCap);

 private:
  struct TState;
  explicit TZipArchive(std::unique_ptr<TState> state);
  void ExtractIndex(uint64_t index, const std::string& name, const TFolder& folder, TExtractBudget& budget,
                    int64_t cap);

  std::unique_ptr<TState> FState;
};
