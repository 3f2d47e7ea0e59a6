#include "printing/jobs/client_print_job_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/job_folders.h"
#include "base/streams.h"
#include "base/utilities.h"
#include "printing/files/job_file_info_factory.h"

namespace {

constexpr int64_t kCopyChunk = 1 << 20;
const uint8_t kZipSignature[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr const char* kErrorJSONTooLarge = "the JSON text is larger than 1 MiB";
constexpr const char* kErrorMetadataTooLarge = "Invalid ClientPrintJob: metadata.json is larger than 1 MiB";

std::string TooLarge(int64_t limit) {
  std::string text = kErrorTooLarge;
  text.replace(text.find("%lld"), 4, std::to_string(limit));
  return text;
}

}  // namespace

std::string ReadStreamRange(TStream& stream, int64_t offset, int64_t length) {
  std::string bytes(static_cast<size_t>(std::max<int64_t>(0, length)), '\0');
  if (bytes.empty()) return bytes;
  stream.SetPosition(offset);
  int64_t done = 0;
  while (done < length) {
    int64_t n = stream.Read(bytes.data() + done, length - done);
    if (n <= 0) throw EStreamError("Stream read error");
    done += n;
  }
  return bytes;
}

TJSON ParseJSONRange(TStream& stream, int64_t offset, int64_t end, const char* prefix) {
  if (end - offset > kMaxJSONTextBytes) throw EVelmoraError(std::string(prefix) + kErrorJSONTooLarge);
  std::string text = ReadStreamRange(stream, offset, end - offset);
  try {
    return ParseJSON(text);
  } catch (const std::exception& e) {  // not JSON, or nested too deep
    throw EVelmoraError(std::string(prefix) + e.what());
  }
}

TClientPrintJobParser::TClientPrintJobParser(TStream& payload, const TPrinterKindSettings& settings,
                                             TExtractBudget budget)
    : FBudget(budget) {
  CheckDataLength(payload);
  const int64_t size = payload.Size();
  FPrinterJSON = ParseJSONRange(payload, 4 + int64_t(FDataLength), size, kErrorJobJSON);
  ParsePrinter(settings);
  FDataStream = std::make_unique<TZenFileStream>(payload, 4, static_cast<int32_t>(4 + int64_t(FDataLength)));

  // In the run's private folder: no other user can make a name there first.
  std::string path;
  const std::string name = CreateRunEntry(kJobFolderPrefix, TRunEntryKind::reFolder, &path);
  FRunFolder = path.substr(0, path.rfind('/'));
  FJobFolder = path;
  FJobFolderName = name;
  // A constructor that throws runs no destructor: the folder, and what was unpacked into it,
  // goes here.
  try {
    FParent = std::make_unique<TFolder>(TFolder::Open(FRunFolder, "", false));
    FFolder = std::make_unique<TFolder>(TFolder::Open(FRunFolder, name, false));
    LoadFiles();
  } catch (...) {
    RemoveJobFolder();
    throw;
  }
}

// The job's files were handed to CUPS or lpr, which keep their own copies: the folder goes with
// the job, so that every job a page sends does not stay on the disk for good.
TClientPrintJobParser::~TClientPrintJobParser() { RemoveJobFolder(); }

void TClientPrintJobParser::RemoveJobFolder() {
  FZipReader.reset();
  FFolder.reset();
  if (FJobFolderName.empty()) return;
  try {
    // A released parser holds no descriptor: the run's folder is opened again here.
    if (!FParent) FParent = std::make_unique<TFolder>(TFolder::Open(FRunFolder, "", false));
    FParent->RemoveTree(FJobFolderName);
  } catch (...) {
  }
  FParent.reset();
  FJobFolderName.clear();
}

void TClientPrintJobParser::CheckDataLength(TStream& payload) {
  const int64_t size = payload.Size();
  // A window's position fits 32 bits: a payload that does not cannot be described.
  if (size < 4 || size > INT32_MAX) throw EVelmoraError(kErrorJobIndexes);
  std::string head = ReadStreamRange(payload, 0, 4);
  FDataLength = BytesToLongWord(std::vector<uint8_t>(head.begin(), head.end()));
  if (4 + int64_t(FDataLength) > size) throw EVelmoraError(kErrorJobIndexes);
}

void TClientPrintJobParser::ParsePrinter(const TPrinterKindSettings& settings) {
  FPrinterInfo = TClientPrintPrinterParser::Create(FPrinterJSON, settings);
}

void TClientPrintJobParser::LoadFiles() {
  bool zip = false;
  if (FDataLength >= 4) {
    std::string head = ReadStreamRange(*FDataStream, 0, 4);
    zip = std::equal(head.begin(), head.end(), reinterpret_cast<const char*>(kZipSignature));
  }
  if (zip) {
    FFileType = TFileType::ftZIP;
    LoadZipFiles();
  } else {
    FFileType = TFileType::ftRaw;
    LoadRawFile();
  }
}

void TClientPrintJobParser::LoadZipFiles() {
  try {
    FZipReader = TZipArchive::Open(*FDataStream, FDataLength);
  } catch (const std::exception& e) {
    throw EVelmoraError(std::string(kErrorJobCorrupt) + e.what());
  }
  // Read only up to one byte past its cap: a bomb is never inflated whole.
  try {
    if (FZipReader->ExtractEntry(kMetadataFileName, *FFolder, FBudget, kMaxJSONTextBytes))
      FExtracted.insert(kMetadataFileName);
  } catch (const EZipEntryTooLarge&) {
    throw EVelmoraError(kErrorMetadataTooLarge);
  }
  std::optional<int64_t> size = FFolder->RegularFileSize(kMetadataFileName);
  if (!size) throw EVelmoraError(kErrorJobNoMetadata);
  if (*size > kMaxJSONTextBytes) throw EVelmoraError(kErrorMetadataTooLarge);
  FFiles = TJobFileInfoFactory::CreateFileInfoList(FFolder->ReadFile(kMetadataFileName));
  CheckGroupFolders();
}

// A file group unpacks into "<name>_files" beside it: no entry the job unpacks may lie there, or
// the two would meet in one folder. Entries "metadata.json" does not list are never unpacked, so
// they do not count.
void TClientPrintJobParser::CheckGroupFolders() {
  std::map<std::vector<std::string>, std::string> groupFolders;
  for (const auto& file : FFiles)
    if (dynamic_cast<const TJobFileGroupInfo*>(file.get()))
      groupFolders.emplace(EntryNameComponents(TJobFileGroupInfo::GroupFolderOf(file->FileName)), file->FileName);
  if (groupFolders.empty()) return;
  std::set<std::string> checked;
  for (const auto& file : FFiles) {
    const std::string& entry = file->FileName;
    if (!checked.insert(entry).second || !FZipReader->Contains(entry)) continue;
    std::vector<std::string> parts = EntryNameComponents(entry);
    // Each leading part of the entry's path, the whole path included (at most 32 levels once
    // extracted; longer names are refused anyway).
    for (size_t levels = std::min(parts.size(), kMaxEntryNameLevels + 1); levels > 0; --levels) {
      parts.resize(levels);
      auto group = groupFolders.find(parts);
      if (group != groupFolders.end()) {
        std::string message = kErrorEntryInGroupFolder;
        message.replace(message.find("%s"), 2, entry.substr(0, 80));
        message.replace(message.find("%s"), 2, group->second.substr(0, 80));
        throw EVelmoraError(message);
      }
    }
  }
}

void TClientPrintJobParser::LoadRawFile() {
  auto raw = std::make_unique<TJobFileRAW>();
  raw->FileName = kRawFileName;
  raw->Folder = FJobFolder;
  int32_t copies = 1;
  const int64_t prefixLength = static_cast<int64_t>(std::strlen(kCopiesPrefix));
  if (FDataLength >= prefixLength && ReadStreamRange(*FDataStream, 0, prefixLength) == kCopiesPrefix) {
    // The digits up to the first other byte, read in chunks and never past the data; the value
    // is checked as it grows, so a long run of digits costs one pass and no memory.
    int64_t value = 0;
    bool anyDigit = false, stop = false;
    for (int64_t at = prefixLength; at < FDataLength && !stop;) {
      const int64_t length = std::min<int64_t>(4096, FDataLength - at);
      const std::string chunk = ReadStreamRange(*FDataStream, at, length);
      for (char c : chunk) {
        if (c < '0' || c > '9') {
          stop = true;
          break;
        }
        anyDigit = true;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) throw EVelmoraError(kErrorCopiesPrefix);
      }
      at += length;
    }
    if (!anyDigit) throw EVelmoraError(kErrorCopiesPrefix);
    copies = static_cast<int32_t>(value);
  }
  raw->Copies = copies;
  FFiles.push_back(std::move(raw));
}

std::string TClientPrintJobParser::ExtractFile(const std::string& fileName) {
  if (!FDataStream) throw EVelmoraError(kErrorPayloadReleased);
  const std::string key = FFileType == TFileType::ftRaw ? std::string(kRawFileName) : fileName;
  if (FExtracted.count(key)) return FolderWithSlash();
  if (FFileType == TFileType::ftRaw)
    CopyRawData();
  else
    FZipReader->ExtractEntry(fileName, *FFolder, FBudget);
  FExtracted.insert(key);
  return FolderWithSlash();
}

void TClientPrintJobParser::CopyRawData() {
  if (int64_t(FDataLength) > FBudget.Bytes) throw EVelmoraError(TooLarge(FBudget.ByteLimit));
  TUniqueFd out(::openat(FFolder->Fd(), kRawFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw EVelmoraError(FJobFolder + "/" + kRawFileName + ": " + std::strerror(errno));
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(kCopyChunk, std::max<int64_t>(1, FDataLength))));
  FDataStream->SetPosition(0);
  int64_t done = 0;
  try {
    while (done < FDataLength) {
      const int64_t wanted = std::min<int64_t>(static_cast<int64_t>(buffer.size()), FDataLength - done);
      // Every read is placed anew: the window itself would not stop at the data's end.
      FDataStream->SetPosition(done);
      const int64_t n = FDataStream->Read(buffer.data(), wanted);
      if (n <= 0) throw EStreamError("Stream read error");
      if (!WriteAll(out.Get(), buffer.data(), static_cast<size_t>(n)))
        throw EVelmoraError(FJobFolder + "/" + kRawFileName + ": " + std::strerror(errno));
      done += n;
    }
    if (!out.Close()) throw EVelmoraError(FJobFolder + "/" + kRawFileName + ": " + std::strerror(errno));
  } catch (...) {
    out.Reset();
    (void)::unlinkat(FFolder->Fd(), kRawFileName, 0);
    throw;
  }
  FBudget.Bytes -= FDataLength;
}

void TClientPrintJobParser::ReleasePayload() {
  FZipReader.reset();
  FDataStream.reset();
  FFolder.reset();  // a group of many jobs must not hold a descriptor per job
  FParent.reset();
}
