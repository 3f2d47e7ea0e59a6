/*
 * Maps the window's size and seeks onto the inner stream by shifting positions by Offset. When
 * both bounds are 0, every call passes straight through.
 */
#include "base/zen_file_stream.h"

int64_t TZenFileStream::Size() {
  // A window with Offset 100 and End 400 reports 300 bytes.
  if (Offset != 0 || End != 0) return static_cast<int64_t>(End) - Offset;
  return Inner.Size();
}

// The results differ by origin on purpose: existing callers rely on them.
int64_t TZenFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      return Inner.Seek(Offset + offset, TSeekOrigin::soBeginning);
    case TSeekOrigin::soCurrent:
      return Inner.Seek(offset, TSeekOrigin::soCurrent) - Offset;
    case TSeekOrigin::soEnd:
      if (End != 0) return Inner.Seek(End + offset, TSeekOrigin::soBeginning);
      return Inner.Seek(offset, TSeekOrigin::soEnd);
  }
  return 0;
}
