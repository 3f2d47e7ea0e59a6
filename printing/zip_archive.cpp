/*
 * Reads ZIP archives through a libzip function source built over a TStream, and writes their
 * entries below a folder while charging a shared TExtractBudget. Open first scans the archive's
 * tail for end records and refuses an oversized directory before libzip reads anything. After
 * that, TState answers libzip's source commands with reads clamped to [0, Size). ExtractEntry and
 * ExtractAll check each name's length, depth and safety before ExtractIndex, which checks the
 * recorded mode and size, makes missing folders relative to descriptors, and copies the entry in
 * chunks. A failed copy removes the file it was writing before the error is raised.
 */
#include "printing/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/descriptor.h"
#include "base/folder.h"
#include "base/streams.h"
#include "printing/zip_deleters.h"

namespace {

// Bytes asked of zip_fread at a time; the buffer of this size is allocated once per extracted
// file.
constexpr size_t kCopyChunk = 256 * 1024;

// Only the first "%s" is replaced, by plain text and not by printf, so a name holding "%"
// sequences is inserted literally; a pattern without "%s" comes back unchanged.
std::string Format(const char* pattern, const std::string& name) {
  std::string text = pattern;
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// Replaces the first "%lld" with the decimal text, e.g. ("more than %lld bytes", 10000) gives
// "more than 10000 bytes".
std::string FormatNumber(const char* pattern, int64_t value) {
  std::string text = pattern;
  size_t at = text.find("%lld");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(value));
  return text;
}

// A name as shown in a message: a long one is cut, so a refusal never echoes kilobytes.
std::string Shown(const std::string& name) {
  // A 200-byte name shows as its first 80 bytes followed by "...".
  constexpr size_t kShown = 80;
  return name.size() <= kShown ? name : name.substr(0, kShown) + "...";
}

std::string FormatNameNumber(const char* pattern, const std::string& name, int64_t value) {
  // The shortened name is put in first and the number second.
  return FormatNumber(Format(pattern, Shown(name)).c_str(), value);
}

uint64_t LittleEndian(const unsigned char* bytes, int width) {
  uint64_t value = 0;
  // Builds the value from the highest byte down, so the first byte is least significant: bytes
  // {0x10, 0x27} with width 2 give 0x2710 = 10000.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Reads stream[offset, offset + length) placed from the stream's start; fewer bytes at its end.
std::string ReadAt(TStream& stream, int64_t size, int64_t offset, int64_t length) {
  // Clamps the request to what lies before size: with size 100, offset 90 and length 22, only 10
  // bytes are read; an offset at or past size gives 0 and an empty result.
  length = std::max<int64_t>(0, std::min(length, size - offset));
  std::string bytes(static_cast<size_t>(length), '\0');
  int64_t done = 0;
  // The stream is positioned only when something is to be read.
  if (length > 0) stream.SetPosition(offset);
  while (done < length) {
    int64_t n = stream.Read(bytes.data() + done, length - done);
    // A failed or empty read ends the loop early; callers notice a short result by its size.
    if (n <= 0) break;
    done += n;
  }
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

void CheckDirectoryFigures(uint64_t entries, uint64_t directoryBytes) {
  // Both limits are compared as unsigned, so the 8-byte ZIP64 fields compare correctly at any
  // value.
  if (entries > static_cast<uint64_t>(kMaxArchiveEntries))
    throw EZipError(FormatNumber(kErrorTooManyEntries, kMaxArchiveEntries));
  if (directoryBytes > static_cast<uint64_t>(kMaxArchiveDirectoryBytes))
    throw EZipError(FormatNumber(kErrorDirectoryTooLarge, kMaxArchiveDirectoryBytes));
}

// The reader loads the whole central directory, sized by the end record, before anything can
// be counted. Every end record in the archive's tail (the reader tries each one it finds), and
// the ZIP64 end record a locator right before it points to, is checked first.
void CheckEndRecords(TStream& stream, int64_t size) {
  // These are the fixed sizes of the ZIP format's records; an end record can start at most 22 +
  // 65535 bytes before the end, because its comment is at most 65535 bytes long.
  constexpr int64_t kEndRecord = 22, kMaxComment = 65535, kLocator = 20, kEnd64Record = 56;
  // For a 1,000,000-byte archive the tail starts at 934,443; an archive smaller than 65,557 bytes
  // is scanned whole.
  const int64_t tailStart = std::max<int64_t>(0, size - (kEndRecord + kMaxComment));
  const std::string tail = ReadAt(stream, size, tailStart, size - tailStart);
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  // Every offset that holds the end-record signature is checked, not only the last one.
  for (int64_t at = 0; at + kEndRecord <= static_cast<int64_t>(tail.size()); ++at) {
    const unsigned char* record = bytes + at;
    if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6) continue;
    // Bytes 8 and 10 hold the entry counts for this disk and in total, and the larger of the two
    // is checked; bytes 12 to 15 hold the directory size.
    CheckDirectoryFigures(std::max(LittleEndian(record + 8, 2), LittleEndian(record + 10, 2)),
                          LittleEndian(record + 12, 4));
    const int64_t recordOffset = tailStart + at;
    // The ZIP64 locator would occupy the 20 bytes right before the end record, so an end record
    // closer to the start than that has none.
    if (recordOffset < kLocator) continue;
    const std::string locator = ReadAt(stream, size, recordOffset - kLocator, kLocator);
    if (locator.size() != kLocator || locator.compare(0, 4, "PK\x06\x07") != 0) continue;
    // Locator bytes 8 to 15 give the offset of the ZIP64 end record.
    const uint64_t end64 = LittleEndian(reinterpret_cast<const unsigned char*>(locator.data()) + 8, 8);
    if (end64 > static_cast<uint64_t>(size)) continue;  // the reader refuses it itself
    const std::string record64 = ReadAt(stream, size, static_cast<int64_t>(end64), kEnd64Record);
    if (record64.size() != kEnd64Record || record64.compare(0, 4, "PK\x06\x06") != 0) continue;
    const auto* fields = reinterpret_cast<const unsigned char*>(record64.data());
    // In the ZIP64 end record, bytes 24 and 32 hold the two entry counts and bytes 40 to 47 hold
    // the directory size.
    CheckDirectoryFigures(std::max(LittleEndian(fields + 24, 8), LittleEndian(fields + 32, 8)),
                          LittleEndian(fields + 40, 8));
  }
}

// EEXIST comes from O_EXCL when a second entry has the same name. ELOOP and ENOTDIR come from
// O_NOFOLLOW or O_DIRECTORY meeting a link or a non-folder, so those names are refused as unsafe.
[[noreturn]] void FailErrno(const std::string& name, int error) {
  if (error == EEXIST) throw EZipError(Format(kErrorEntryExists, name));
  if (error == ELOOP || error == ENOTDIR) throw EZipError(Format(kErrorUnsafeEntryName, name));
  throw EZipError(name + ": " + std::strerror(error));
}

// Opens (making it when missing, mode 0700) each folder component below dirFd without following
// links; returns the descriptor of the last one. Each folder made counts against the budget's
// entries: a job makes at most that many files and folders together, however deep its names.
TUniqueFd OpenFolders(int dirFd, const std::vector<std::string>& parts, size_t count, const std::string& name,
                      TExtractBudget& budget) {
  // Works on a duplicate so that Reset never closes the caller's descriptor; with count 0 the
  // duplicate itself is returned.
  TUniqueFd current(::dup(dirFd));
  if (!current) FailErrno(name, errno);
  for (size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    int next = ::openat(current.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing component is made, and the budget is checked before mkdirat, so an exhausted
    // budget creates nothing.
    if (next < 0 && errno == ENOENT) {
      if (budget.Entries <= 0) throw EZipError(FormatNumber(kErrorTooManyFiles, budget.EntryLimit));
      // A folder that appeared between the open and mkdirat is not charged; the second open
      // decides whether it is usable.
      if (::mkdirat(current.Get(), part, 0700) == 0)
        --budget.Entries;
      else if (errno != EEXIST)
        FailErrno(name, errno);
      next = ::openat(current.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) FailErrno(name, errno);
    // Reset closes the previous level, so only one descriptor is held at a time.
    current.Reset(next);
  }
  return current;
}

}  // namespace

std::vector<std::string> EntryNameComponents(const std::string& name) {
  // Splits on '/': "a//./b/" gives {"a", "b"}, while "" and "./" give an empty list. ".." is kept
  // as a component.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    size_t end = slash == std::string::npos ? name.size() : slash;
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

void CheckEntryNameBounds(const std::string& name) {
  // The length is checked first, so an overlong name is never split. Depth counts components, so
  // "a/./b" has 2 levels.
  if (name.size() > kMaxEntryNameBytes)
    throw EZipError(FormatNameNumber(kErrorNameTooLong, name, static_cast<int64_t>(kMaxEntryNameBytes)));
  if (EntryNameComponents(name).size() > kMaxEntryNameLevels)
    throw EZipError(FormatNameNumber(kErrorNameTooDeep, name, static_cast<int64_t>(kMaxEntryNameLevels)));
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    size_t end = slash == std::string::npos ? name.size() : slash;
    // Each part is compared exactly with "..": "..a" and "a.." pass, while "a/../b" and a trailing
    // ".." are refused.
    if (name.compare(start, end - start, "..") == 0) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// The libzip source over a stream: its own position in [0, Size], every read bounded by Size
// and placed from the stream's start, so a window's unbounded reads and its odd seek results
// never reach the reader.
struct TZipArchive::TState {
  // Borrowed; OwnedStream is set only by OpenFile, so that it keeps its file open for as long as
  // the archive lives.
  TStream* Stream = nullptr;
  std::unique_ptr<TStream> OwnedStream;
  int64_t Size = 0;
  // The source's own offset. The stream is repositioned before each read, so the stream's own
  // position is never relied upon.
  int64_t Position = 0;
  // Holds the error that libzip fetches with ZIP_SOURCE_ERROR; it is set by Callback, GET_ARGS,
  // the seek computation and the default case.
  zip_error_t Error{};
  TZipPtr Archive;

  TState() { zip_error_init(&Error); }
  ~TState() {
    Archive.reset();  // the archive frees the source, which still reads this state
    zip_error_fini(&Error);
  }

  // Called by libzip for every source command, with the TState pointer passed at creation.
  static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<TState*>(userdata);
    // No exception may leave a C callback: a failing stream becomes a read error.
    try {
      return self->Handle(data, length, command);
    } catch (const std::exception&) {
      zip_error_set(&self->Error, ZIP_ER_READ, EIO);
      return -1;
    }
  }

  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        Position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // With Size 1000 and Position 990, a request for 4096 bytes reads 10; at Size it returns
        // 0, which signals the end of the data.
        const int64_t wanted = static_cast<int64_t>(std::min<zip_uint64_t>(length, static_cast<zip_uint64_t>(Size - Position)));
        if (wanted <= 0) return 0;
        Stream->SetPosition(Position);
        auto* out = static_cast<char*>(data);
        int64_t done = 0;
        while (done < wanted) {
          int64_t n = Stream->Read(out + done, wanted - done);
          // A short or failed stream read returns what was read; a 0 result looks to libzip like
          // the end of the data.
          if (n <= 0) break;
          done += n;
        }
        Position += done;
        return done;
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // The macro checks that the buffer is large enough for a zip_stat_t and sets Error if it
        // is not.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &Error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(Size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&Error, data, length);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Decodes libzip's seek arguments and refuses a target outside [0, Size], so Position
        // stays in range.
        zip_int64_t next = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(Position),
                                                          static_cast<zip_uint64_t>(Size), data, length, &Error);
        if (next < 0) return -1;
        Position = next;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return Position;
      case ZIP_SOURCE_SUPPORTS:
        // Only these commands are advertised, so libzip treats the source as read-only and
        // seekable; -1 ends the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&Error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

TZipArchive::TZipArchive(std::unique_ptr<TState> state) : FState(std::move(state)) {}
TZipArchive::~TZipArchive() = default;

std::unique_ptr<TZipArchive> TZipArchive::Open(TStream& stream, int64_t size) {
  auto state = std::make_unique<TState>();
  state->Stream = &stream;
  // A negative size is treated as an empty archive.
  state->Size = std::max<int64_t>(0, size);
  // The limits must hold before zip_open_from_source loads the central directory.
  CheckEndRecords(stream, state->Size);
  zip_error_t error;
  zip_error_init(&error);
  // The callback keeps state.get(); the object stays at the same address when ownership moves into
  // TZipArchive.
  TZipSourcePtr source(zip_source_function_create(&TState::Callback, state.get(), &error));
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EZipError(message);
  }
  zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
  if (!archive) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EZipError(message);
  }
  source.release();  // the archive owns the source now
  zip_error_fini(&error);
  // Stored in the state, whose destructor discards it before the rest of the state is destroyed.
  state->Archive.reset(archive);
  return std::unique_ptr<TZipArchive>(new TZipArchive(std::move(state)));
}

std::unique_ptr<TZipArchive> TZipArchive::OpenFile(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link as the last path component fail to open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw EZipError(path + ": " + std::strerror(errno));
  auto stream = std::make_unique<TFileStream>(fd, true);
  const int64_t size = stream->Size();
  std::unique_ptr<TZipArchive> archive = Open(*stream, size);
  // Attached only after Open succeeds; if Open throws, the local unique_ptr closes the file.
  archive->FState->OwnedStream = std::move(stream);
  return archive;
}

bool TZipArchive::Contains(const std::string& name) const {
  // Flags 0 mean an exact, case-sensitive match.
  return zip_name_locate(FState->Archive.get(), name.c_str(), 0) >= 0;
}

std::vector<std::string> TZipArchive::EntryNames() const {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(FState->Archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(FState->Archive.get(), static_cast<zip_uint64_t>(i), 0);
    // A name libzip cannot give becomes "", so names stay aligned with entry indexes.
    names.push_back(name ? name : "");
  }
  return names;
}

bool TZipArchive::ExtractEntry(const std::string& name, const TFolder& folder, TExtractBudget& budget, int64_t cap) {
  CheckEntryNameBounds(name);
  if (!IsSafeEntryName(name)) throw EZipError(Format(kErrorUnsafeEntryName, name));
  zip_int64_t index = zip_name_locate(FState->Archive.get(), name.c_str(), 0);
  // The lookup comes after the checks, so a refused name throws even when the archive lacks it. An
  // absent entry leaves the budget untouched.
  if (index < 0) return false;
  ExtractIndex(static_cast<uint64_t>(index), name, folder, budget, cap);
  return true;
}

void TZipArchive::ExtractAll(const TFolder& folder, TExtractBudget& budget, const std::string& cappedName,
                             int64_t cap) {
  zip_int64_t count = zip_get_num_entries(FState->Archive.get(), 0);
  // Entries are processed in directory order; when one fails, the entries written before it stay
  // on disk.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(FState->Archive.get(), static_cast<zip_uint64_t>(i), 0);
    std::string name = raw ? raw : "";
    CheckEntryNameBounds(name);
    if (!IsSafeEntryName(name)) throw EZipError(Format(kErrorUnsafeEntryName, Shown(name)));
    // Names are compared by components, so "./doc.txt" or "a//b" match "doc.txt" or "a/b".
    const bool capped = !cappedName.empty() && EntryNameComponents(name) == EntryNameComponents(cappedName);
    ExtractIndex(static_cast<uint64_t>(i), name, folder, budget, capped ? cap : kNoEntryCap);
  }
}

void TZipArchive::ExtractIndex(uint64_t index, const std::string& name, const TFolder& folder, TExtractBudget& budget,
                               int64_t cap) {
  zip_t* archive = FState->Archive.get();
  // Charged for every entry, folder entries and "./" included.
  if (budget.Entries <= 0) throw EZipError(FormatNumber(kErrorTooManyFiles, budget.EntryLimit));
  --budget.Entries;

  // Folder entries end in "/"; everything else must be a regular file by its recorded mode.
  const bool folderEntry = !name.empty() && name.back() == '/';
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Only Unix-made entries carry a mode, in the upper 16 bits; for example 0x81A40000 gives
  // 0x81A4, a regular file with mode 0644. Entries from other systems skip this check.
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    // A mode without a type is accepted as a file or as a folder.
    const bool regular = (mode & S_IFMT) == 0 || S_ISREG(mode);
    if (!(folderEntry ? (mode & S_IFMT) == 0 || S_ISDIR(mode) : regular))
      throw EZipError(Format(kErrorNotRegularEntry, name));
  }

  std::vector<std::string> parts = EntryNameComponents(name);
  if (parts.empty()) {
    if (folderEntry) return;  // "./" names the folder itself
    throw EZipError(Format(kErrorUnsafeEntryName, name));
  }
  if (folderEntry) {
    // Makes every component of a folder entry; the returned descriptor is closed at once.
    OpenFolders(folder.Fd(), parts, parts.size(), name, budget);
    return;
  }

  zip_stat_t st;
  zip_stat_init(&st);
  const bool sized = zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
  // An early refusal based on the recorded size; the copy below still checks the bytes actually
  // read. A negative cap counts as 0.
  if (sized && cap != kNoEntryCap && st.size > static_cast<zip_uint64_t>(std::max<int64_t>(0, cap)))
    throw EZipEntryTooLarge(Shown(name));
  if (sized && st.size > static_cast<zip_uint64_t>(std::max<int64_t>(0, budget.Bytes)))
    throw EZipError(FormatNumber(kErrorTooLarge, budget.ByteLimit));

  // Opened before any folder or file is made, so a failure here leaves nothing on disk.
  TZipFilePtr entry(zip_fopen_index(archive, index, 0));
  if (!entry) throw EZipError(name + ": " + zip_strerror(archive));

  // All components except the leaf are folders.
  TUniqueFd parent = OpenFolders(folder.Fd(), parts, parts.size() - 1, name, budget);
  const std::string& leaf = parts.back();
  // O_EXCL turns a repeated name into EEXIST, and O_NOFOLLOW refuses a link at the leaf.
  TUniqueFd out(::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) FailErrno(name, errno);

  // From here on a failure removes what was written.
  // The recorded size may lie: what is read counts. Reads never go more than one byte past what
  // the entry may still hold, so a bomb is never inflated further than its cap.
  std::optional<std::string> failure;
  bool overCap = false;
  std::vector<char> buffer(kCopyChunk);
  int64_t written = 0;
  for (;;) {
    // With cap 1000, 900 bytes written and a large budget, allowed is 100 and wanted is 101, so a
    // single extra byte proves the overrun.
    const int64_t allowed = std::max<int64_t>(0, cap == kNoEntryCap ? budget.Bytes : std::min(budget.Bytes, cap - written));
    const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(buffer.size()), allowed + 1);
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), static_cast<zip_uint64_t>(wanted));
    if (n < 0) {
      failure = name + ": " + zip_error_strerror(zip_file_get_error(entry.get()));
      break;
    }
    if (n == 0) break;
    // Checks the bytes actually read, since the recorded size may be wrong or missing.
    if (cap != kNoEntryCap && written + n > cap) {
      overCap = true;
      failure = Shown(name);
      break;
    }
    if (n > budget.Bytes) {
      failure = FormatNumber(kErrorTooLarge, budget.ByteLimit);
      break;
    }
    budget.Bytes -= n;
    written += n;
    if (!WriteAll(out.Get(), buffer.data(), static_cast<size_t>(n))) {
      failure = name + ": " + std::strerror(errno);
      break;
    }
  }
  // A failing close counts as a write failure.
  if (!failure && !out.Close()) failure = name + ": " + std::strerror(errno);
  if (failure) {
    // The descriptor is closed before unlinkat; the result of the unlink is ignored.
    out.Reset();
    (void)::unlinkat(parent.Get(), leaf.c_str(), 0);
    // Carries only the shortened name, so the caller can word the message.
    if (overCap) throw EZipEntryTooLarge(*failure);
    throw EZipError(*failure);
  }
}
