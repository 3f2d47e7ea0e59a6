#pragma once
// TJobFileInfoFactory: turns the text of "metadata.json" (an array of one object per file)
// into descriptions. A key counts only when its value has the JSON type of that key; anything
// else takes the default. Every failure raises EVelmoraError with the texts below, so one bad
// entry refuses the whole list. The file's kind is told from "file_type" and, for type 1 and
// unknown types, from the name alone: no file is opened here. No state; any thread.
#include <string>

#include "base/json.h"
#include "printing/files/job_file_info.h"

inline constexpr const char* kErrorNoFileName = "FileInfo invalid. Must have file_name property";
inline constexpr const char* kErrorBadFileName =
    "FileInfo invalid. file_name must be a relative name inside the job, without \"..\" parts";
inline constexpr const char* kErrorNoCopies =
    "FileInfo invalid. Must have copies property and must be greater than 0";
inline constexpr const char* kErrorTooManyCopies = "FileInfo invalid. copies must not be greater than 9999";
inline constexpr const char* kErrorRotation = "FileInfo invalid. PageRotation out of range";
inline constexpr const char* kErrorSizing = "FileInfo invalid. Sizing out of range";
inline constexpr const char* kErrorAlignment = "FileInfo invalid. Alignment out of range";
inline constexpr const char* kErrorOrientation = "FileInfo invalid. Orientation out of range";
inline constexpr const char* kErrorMetadataNotArray = "FileInfo invalid. metadata.json must hold an array";

// The "file_type" numbers.
enum TJobFileType : int32_t {
  ftImage = 0,
  ftAuto = 1,
  ftDocument = 2,
  ftDOC = 3,
  ftXLS = 4,
  ftPDF = 5,
  ftText = 6,
  ftGroup = 7,
  ftTIFF = 8,
};

class TJobFileInfoFactory {
 public:
  // Parses UTF-8 JSON text; text that is not JSON (an empty text included) fails with the JSON
  // reader's message, a value that is no array with kErrorMetadataNotArray.
  static TJobFileInfoList CreateFileInfoList(const std::string& text);
  static TJobFileInfoList CreateFileInfoListFromArray(const TJSON& array);
  // An entry that is no object fails with kErrorNoFileName.
  static std::unique_ptr<TJobFileInfo> CreateFileInfo(const TJSON& entry);
  // Whether the name's extension (ASCII letters in any case) is an office document's.
  static bool IsDocumentExtension(const std::string& name);
  // Whether FreeImage reads a format that it tells from this name's extension.
  static bool IsImageName(const std::string& name);
};
