#include "printing/jobs/client_print_job_group_parser.h"

#include <climits>
#include <cmath>
#include <optional>

#include "base/errors.h"
#include "base/streams.h"
#include "base/utilities.h"
#include "base/zen_file_stream.h"

namespace {

// An index as a 64-bit number: one of another JSON type counts as 0; a fraction rounds half to
// even; a number beyond 64 bits has no value (and so is out of range).
std::optional<int64_t> IndexValue(const TJSON& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = std::nearbyint(value.get<double>());
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// A job parser that keeps its own window over the group payload: the window must outlive the
// parser, which reads through it.
class TGroupJobParser : public TClientPrintJobParser {
 public:
  TGroupJobParser(std::unique_ptr<TZenFileStream> window, const TPrinterKindSettings& settings, TExtractBudget budget)
      : TClientPrintJobParser(*window, settings, budget), FWindow(std::move(window)) {}
  ~TGroupJobParser() override { ReleasePayload(); }

 private:
  std::unique_ptr<TZenFileStream> FWindow;
};

}  // namespace

TClientPrintJobGroupParser::TClientPrintJobGroupParser(TStream& payload) : FPayload(payload) {
  const int64_t size = payload.Size();
  // Windows over the payload have 32-bit bounds.
  if (size < 8 || size > INT32_MAX) throw EVelmoraError(kErrorGroupIndexes);
  std::string head = ReadStreamRange(payload, 0, 8);
  FCount = BytesToLongWord(std::vector<uint8_t>(head.begin(), head.begin() + 4));
  const uint32_t dataLength = BytesToLongWord(std::vector<uint8_t>(head.begin() + 4, head.end()));
  if (8 + int64_t(dataLength) > size) throw EVelmoraError(kErrorGroupIndexes);
  FIndexJSON = ParseJSONRange(payload, 8 + int64_t(dataLength), size, kErrorGroupJSON);
  ParseJobsIndex(dataLength);
}

TClientPrintJobGroupParser::~TClientPrintJobGroupParser() = default;

void TClientPrintJobGroupParser::ParseJobsIndex(uint32_t dataLength) {
  // The table must be an array of objects; anything else is an incomplete table.
  if (!FIndexJSON.is_array()) throw EVelmoraError(kErrorGroupIncomplete);
  if (static_cast<uint64_t>(FIndexJSON.size()) != static_cast<uint64_t>(FCount)) throw EVelmoraError(kErrorGroupCount);
  FJobInfos.reserve(FIndexJSON.size());
  for (const TJSON& element : FIndexJSON) {
    if (!element.is_object() || !element.contains(kGroupKeyStartIndex) || !element.contains(kGroupKeyEndIndex))
      throw EVelmoraError(kErrorGroupIncomplete);
    std::optional<int64_t> start = IndexValue(element[kGroupKeyStartIndex]);
    std::optional<int64_t> end = IndexValue(element[kGroupKeyEndIndex]);
    if (!start || !end || *start < 0 || *end >= int64_t(dataLength) || *start >= int64_t(dataLength))
      throw EVelmoraError(kErrorGroupIndexOverflow);
    FJobInfos.push_back({*start, *end});
  }
}

std::unique_ptr<TClientPrintJobParser> TClientPrintJobGroupParser::GetJob(int64_t index,
                                                                          const TPrinterKindSettings& settings,
                                                                          TExtractBudget budget) {
  if (index < 0 || index >= int64_t(FJobInfos.size())) throw EVelmoraError(kErrorGroupIndexOverflow);
  const TClientPrintJobInfo& info = FJobInfos[static_cast<size_t>(index)];
  // Inside the jobs data by the checks above; a job that ends before it starts is empty.
  const int64_t offset = info.StartIndex + 8;
  const int64_t end = std::max(info.EndIndex + 9, offset);
  auto window = std::make_unique<TZenFileStream>(FPayload, static_cast<int32_t>(offset), static_cast<int32_t>(end));
  return std::make_unique<TGroupJobParser>(std::move(window), settings, budget);
}
