#pragma once
// TClientPrintJobGroupParser: reads the payload of a job group: the job count C and the length
// M of the jobs data (4 bytes each, little-endian), M bytes of jobs data holding one single-job
// payload per job, and the index table after them, a JSON array of C objects
// {"startIndex", "endIndex"} (offsets into the jobs data, the end inclusive). Construction
// reads the head and the table only; GetJob makes the parser of one job over a window on its
// bytes. Every index is checked in 64 bits when the table is read: 0 <= startIndex and
// endIndex < M, so no job's window reaches outside the jobs data (an endIndex below its
// startIndex gives an empty job, which fails its own length check).
//
// Main thread only; no locks. The payload belongs to the caller and must stay readable while
// jobs are taken. A job parser that GetJob returns belongs to the caller.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/json.h"
#include "printing/jobs/client_job_parser.h"
#include "printing/jobs/client_print_job_parser.h"

class TStream;

inline constexpr const char* kErrorGroupIndexes = "Invalid ClientPrintJobGroup: The data indexes are not consistent";
inline constexpr const char* kErrorGroupJSON = "Invalid ClientPrintJobGroup: JSON data is not valid: ";
inline constexpr const char* kErrorGroupCount = "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value";
inline constexpr const char* kErrorGroupIncomplete = "Invalid ClientPrintJobGroup: JSON metadata is not complete";
inline constexpr const char* kErrorGroupIndexOverflow = "ClientPrintJobGroup parsing error: Index overflow";

inline constexpr const char* kGroupKeyStartIndex = "startIndex";
inline constexpr const char* kGroupKeyEndIndex = "endIndex";

// One element of the index table, as offsets into the jobs data.
struct TClientPrintJobInfo {
  int64_t StartIndex = 0;
  int64_t EndIndex = 0;
};

class TClientPrintJobGroupParser : public TClientJobParser {
 public:
  // Raises EVelmoraError with the texts above; nothing of the parser survives a failure.
  explicit TClientPrintJobGroupParser(TStream& payload);
  ~TClientPrintJobGroupParser() override;

  uint32_t Count() const { return FCount; }
  const std::vector<TClientPrintJobInfo>& JobInfos() const { return FJobInfos; }
  // A new parser over job i; "Index overflow" when i is not below Count, and the single-job
  // messages for a faulty job. The group stays usable after a failure.
  std::unique_ptr<TClientPrintJobParser> GetJob(int64_t index, const TPrinterKindSettings& settings = {},
                                                TExtractBudget budget = {});

 private:
  void ParseJobsIndex(uint32_t dataLength);

  TStream& FPayload;
  uint32_t FCount = 0;
  TJSON FIndexJSON;
  std::vector<TClientPrintJobInfo> FJobInfos;
};
