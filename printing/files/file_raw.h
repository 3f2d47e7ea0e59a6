#pragma once
// TFileRAW: raw printer data (a job without archive) sent to the printer in raw mode, the whole
// data once per copy of the description, in one document submitted with CUPS copies 1.
// Main thread only.
#include "printing/files/file_base.h"

inline constexpr const char* kErrorRawWriteStalled = "Raw printing: the printer took no data";
// The copies of raw data are held together until the document is submitted.
inline constexpr int64_t kMaxRawDocumentBytes = int64_t(1) << 30;
inline constexpr const char* kErrorRawTooLarge = "Raw printing: the copies of the data would exceed 1 GiB";

class TFileRAW : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // The CUPS job id of the raw document. Leaves the printer in raw mode.
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }
};
