#pragma once
// TZenFileStream: a read-only window over a byte range of another stream, so payload parts
// reach their readers without copying. The window has no position of its own: reading or
// seeking through it moves the inner stream. Reads are deliberately not bounded by End
// (callers bound their own reads); the inner stream is not owned.
#include <cstdint>

#include "base/streams.h"

class TZenFileStream : public TStream {
 public:
  // Offset and End are 32-bit, as the payload format defines them; both 0 means the whole
  // inner stream. Does not move the inner stream.
  TZenFileStream(TStream& inner, int32_t offset, int32_t end) : Offset(offset), End(end), Inner(inner) {}

  int64_t Read(void* buffer, int64_t count) override { return Inner.Read(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

  // The stream the window looks into (a handler that keeps a payload past its call finds the
  // message's file here).
  TStream& InnerStream() const { return Inner; }

  const int32_t Offset;
  const int32_t End;

 private:
  TStream& Inner;
};
