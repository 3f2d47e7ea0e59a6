#include "printing/files/file_raw.h"

#include <algorithm>
#include <vector>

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

void WriteAllRaw(TPrinter& printer, const char* data, int64_t size) {
  int64_t done = 0;
  while (done < size) {
    int64_t written = 0;
    bool ok = printer.Write(data + done, size - done, written);
    if (!ok || written <= 0) throw EPrinter(kErrorRawWriteStalled);
    done += written;
  }
}

}  // namespace

int32_t TFileRAW::Print() {
  TFileStream file = TFileStream::OpenRead(Path);
  const int64_t size = file.Size();
  const int32_t copies = Info.Copies;
  if (copies > 0 && size > kMaxRawDocumentBytes / copies) throw EPrinter(kErrorRawTooLarge);

  Printer.SetRawMode(true);
  TSingleCopyScope singleCopy(Printer);
  Printer.BeginDoc();
  try {
    // The file is read piece by piece for every copy: memory stays at one piece, whatever the size.
    std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(kRawPieceSize, std::max<int64_t>(1, size))));
    for (int32_t copy = 1; copy <= copies; ++copy) {
      file.SetPosition(0);
      for (int64_t done = 0; done < size;) {
        const int64_t n = file.Read(piece.data(), std::min<int64_t>(static_cast<int64_t>(piece.size()), size - done));
        if (n <= 0) throw EStreamError("Stream read error");
        WriteAllRaw(Printer, piece.data(), n);
        done += n;
        Printer.BetweenSteps();
      }
    }
  } catch (...) {
    AbortOpenDocument(Printer);
    throw;
  }
  return Printer.EndDoc();
}
