#include "printing/files/file_raw.h"

#include "base/streams.h"
#include "base/utilities.h"
#include "printing/printer.h"

std::unique_ptr<TFileBase> TJobFileRAW::CreateFile(TPrinter& printer) {
  return std::make_unique<TFileRAW>(FilePath(), printer, *this);
}

namespace {

// CUPS copies stay 1 for the raw document, which already holds every copy; the printer's own
// setting is put back afterwards for whatever prints next.
class TSingleCopyScope {
 public:
  explicit TSingleCopyScope(TPrinter& printer) : FPrinter(printer), FSaved(printer.Copies()) { FPrinter.SetCopies(1); }
  ~TSingleCopyScope() {
    try {
      FPrinter.SetCopies(FSaved);
    } catch (...) {
      // Nothing to report: the document is already submitted or failed with its own error.
    }
  }

 private:
  TPrinter& FPrinter;
  int FSaved;
};

void WriteAllRaw(TPrinter& printer, const std::vector<uint8_t>& data) {
  int64_t done = 0;
  const int64_t size = static_cast<int64_t>(data.size());
  while (done < size) {
    int64_t written = 0;
    bool ok = printer.Write(data.data() + done, size - done, written);
    if (!ok || written <= 0) throw EPrinter(kErrorRawWriteStalled);
    done += written;
  }
}

}  // namespace

int32_t TFileRAW::Print() {
  std::vector<uint8_t> data;
  {
    TFileStream file = TFileStream::OpenRead(Path);
    data = StreamToBytes(file);
  }
  const int32_t copies = Info.Copies;
  if (copies > 0 && static_cast<int64_t>(data.size()) > kMaxRawDocumentBytes / copies) throw EPrinter(kErrorRawTooLarge);

  Printer.SetRawMode(true);
  TSingleCopyScope singleCopy(Printer);
  Printer.BeginDoc();
  try {
    for (int32_t copy = 1; copy <= copies; ++copy) WriteAllRaw(Printer, data);
  } catch (...) {
    AbortOpenDocument(Printer);
    throw;
  }
  return Printer.EndDoc();
}
