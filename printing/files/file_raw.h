#pragma once
// TFileRAW: raw printer data (a job without archive) sent to the printer in raw mode, the whole
// data once per copy of the description, in one document submitted with CUPS copies 1.
// Main thread only.
#include <cstdint>

#include "printing/files/file_base.h"

inline constexpr const char* kErrorRawWriteStalled = "Raw printing: the printer took no data";
// The copies of raw data make one spool file, submitted whole: it may hold at most what the
// largest binary message can carry, so one copy of any raw data a page can send prints. The
// data streams from the file to the spool file; memory holds one piece.
inline constexpr int64_t kMaxRawDocumentBytes = INT32_MAX;
// The file is read and written in pieces of this size.
inline constexpr int64_t kRawPieceSize = int64_t(1) << 20;
inline constexpr const char* kErrorRawTooLarge = "Raw printing: the copies of the data would exceed 2 GiB";

class TFileRAW : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // The CUPS job id of the raw document. Leaves the printer in raw mode.
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }
};
