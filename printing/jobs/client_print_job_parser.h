#pragma once
// TClientPrintJobParser: reads the payload of one print job: the data length N (4 bytes,
// little-endian), N bytes of data (a ZIP archive with "metadata.json", or raw printer data with
// an optional "PCC=<copies>|" prefix) and the printer description (JSON) after them. It makes
// the printer kind, a fresh job folder "pfg<N>" (mode 0700) in the run's private folder
// (base/job_folders.h) and the list of file descriptions, and writes the job's files into that
// folder on request.
//
// The payload is read through bounded reads only: nothing beyond its N bytes of data or its
// description is ever asked for. It must stay readable until ReleasePayload (the handler's
// CreateFromStream, after which the dispatcher empties it). One thread at a time; no locks.
// Ownership: the parser owns the printer kind, the descriptions, the archive reader and the job
// folder: the folder and everything in it is removed when the parser goes, or when its
// construction fails. What a killed agent left goes with its run's folder at the next start.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/folder.h"
#include "base/job_folders.h"
#include "base/json.h"
#include "base/zen_file_stream.h"
#include "printing/files/job_file_info.h"
#include "printing/jobs/client_job_parser.h"
#include "printing/kinds/client_print_printer_parser.h"
#include "printing/zip_archive.h"

class TStream;

inline constexpr const char* kErrorJobIndexes = "Invalid ClientPrintJob: The data indexes are not consistent";
inline constexpr const char* kErrorJobJSON = "Invalid ClientPrintJob: JSON data is invalid: ";
inline constexpr const char* kErrorJobCorrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
inline constexpr const char* kErrorJobNoMetadata = "Invalid ClientPrintJob: Invalid ZIP file";
inline constexpr const char* kErrorCopiesPrefix = "Invalid ClientPrintJob: the copies prefix \"PCC=\" holds no valid number of copies";
inline constexpr const char* kErrorEntryInGroupFolder = "Invalid ClientPrintJob: the entry \"%s\" lies in the folder of the file group \"%s\"";
inline constexpr const char* kErrorPayloadReleased = "The print job's data is no longer available";

inline constexpr const char* kMetadataFileName = "metadata.json";
inline constexpr const char* kRawFileName = "raw";
inline constexpr const char* kJobFolderPrefix = kJobFolderNamePrefix;
inline constexpr const char* kCopiesPrefix = "PCC=";

// A printer description, a "metadata.json" or an index table is read whole: at most this much.
inline constexpr int64_t kMaxJSONTextBytes = int64_t(1) << 20;

enum class TFileType { ftRaw = 0, ftZIP = 1 };

class TClientPrintJobParser : public TClientJobParser {
 public:
  // Reads and checks the whole payload (its position is set as needed). Raises EVelmoraError
  // with the texts above, a printer kind's own message, or the job-file messages; nothing of
  // the parser survives a failure, its job folder included.
  // The kind is made with settings; budget caps what the job's files may unpack to.
  explicit TClientPrintJobParser(TStream& payload, const TPrinterKindSettings& settings = {},
                                 TExtractBudget budget = {});
  ~TClientPrintJobParser() override;

  TJobFileInfoList& Files() { return FFiles; }
  TFileType FileType() const { return FFileType; }
  TClientPrintPrinterParser& PrinterInfo() const { return *FPrinterInfo; }
  uint32_t DataLength() const { return FDataLength; }
  const TJSON& PrinterJSON() const { return FPrinterJSON; }
  // What the job may still unpack (a group hands it on to its next job).
  const TExtractBudget& Budget() const { return FBudget; }
  // Full path of the job folder, without a trailing "/".
  const std::string& JobFolder() const { return FJobFolder; }

  // Writes the file of that name into the job folder and returns the job folder followed by
  // "/". Raw data: the whole data, prefix included, as "raw" (the name is not used). ZIP: the
  // entry of that name; a name the archive lacks writes nothing. A name written once is not
  // written again. Raises for a refused name, an exhausted budget, a released payload, and the
  // reader's and the file system's errors.
  std::string ExtractFile(const std::string& fileName);
  // Closes the archive and the job folder and forgets the payload; ExtractFile raises afterwards.
  void ReleasePayload();

 private:
  void CheckDataLength(TStream& payload);
  void ParsePrinter(const TPrinterKindSettings& settings);
  void LoadFiles();
  void LoadZipFiles();
  void LoadRawFile();
  void CheckGroupFolders();
  void CopyRawData();
  void RemoveJobFolder();
  std::string FolderWithSlash() const { return FJobFolder + "/"; }

  std::unique_ptr<TZenFileStream> FDataStream;
  TJSON FPrinterJSON;
  uint32_t FDataLength = 0;
  TJobFileInfoList FFiles;
  TFileType FFileType = TFileType::ftRaw;
  std::unique_ptr<TClientPrintPrinterParser> FPrinterInfo;
  std::unique_ptr<TZipArchive> FZipReader;
  std::string FJobFolder;
  std::unique_ptr<TFolder> FFolder;
  std::unique_ptr<TFolder> FParent;  // the run's folder that holds it, until ReleasePayload
  std::string FRunFolder;
  std::string FJobFolderName;
  TExtractBudget FBudget;
  std::set<std::string> FExtracted;
};

// Reads stream[offset, offset + length) whole: bounded reads, placed from the stream's start.
// Raises EStreamError when the stream gives fewer bytes.
std::string ReadStreamRange(TStream& stream, int64_t offset, int64_t length);
// Parses UTF-8 JSON text of at most kMaxJSONTextBytes read from stream[offset, end); the
// message of a failure is prefix followed by the reader's text.
TJSON ParseJSONRange(TStream& stream, int64_t offset, int64_t end, const char* prefix);
