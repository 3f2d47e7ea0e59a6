/*
 * Implements the stream interface. The base refuses writes and turns a short read into an error. A
 * file stream loops over read and write on a descriptor it may own. A memory stream keeps its
 * bytes in a vector, with a position of its own that may lie past the end.
 */
#include "base/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/descriptor.h"
#include "base/errors.h"

int64_t TStream::Write(const void*, int64_t) { throw EStreamError("Stream write not supported"); }

// Read returns fewer bytes at the end of the data, so anything short of count, an empty source
// included, raises.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (Read(buffer, count) != count) throw EStreamError("Stream read error");
}

TFileStream TFileStream::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EStreamError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  return TFileStream(fd, true);
}

TFileStream::TFileStream(int fd, bool ownsFd) : FFd(fd), FOwnsFd(ownsFd) {}

// The moved-from stream keeps -1 and no ownership, so only one destructor closes the descriptor.
TFileStream::TFileStream(TFileStream&& other) noexcept : FFd(other.FFd), FOwnsFd(other.FOwnsFd) {
  other.FFd = -1;
  other.FOwnsFd = false;
}

TFileStream::~TFileStream() {
  if (FOwnsFd && FFd >= 0) ::close(FFd);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  // Looped because read may return fewer bytes than asked; EINTR retries, and 0 (end of file)
  // returns the partial count.
  while (done < count) {
    ssize_t n = ::read(FFd, out + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EStreamError(std::string("Stream read error: ") + std::strerror(errno));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  // Nothing is written for a zero or negative count, and a negative count reports 0; the message
  // uses errno as WriteAll left it.
  if (count > 0 && !WriteAll(FFd, buffer, static_cast<size_t>(count)))
    throw EStreamError(std::string("Stream write error: ") + std::strerror(errno));
  return count < 0 ? 0 : count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  // lseek refuses a resulting negative offset, which raises here, whereas the memory stream stops
  // at 0.
  off_t result = ::lseek(FFd, static_cast<off_t>(offset), whence);
  if (result < 0) throw EStreamError(std::string("Stream seek error: ") + std::strerror(errno));
  return result;
}

int64_t TFileStream::Size() {
  struct stat st {};
  // The size comes from fstat rather than from seeking, so the position does not move.
  if (::fstat(FFd, &st) != 0) throw EStreamError(std::string("Stream size error: ") + std::strerror(errno));
  return st.st_size;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // A position at or past the end reads nothing; with 10 bytes, position 8 and count 5, 2 bytes
  // are read.
  if (count <= 0 || FPosition >= Size()) return 0;
  int64_t n = std::min(count, Size() - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing past the end grows the vector and zero-fills the gap: size 4, position 6 and 2 bytes
  // give size 8, with bytes 4 and 5 zero.
  if (FPosition + count > Size()) FBytes.resize(static_cast<size_t>(FPosition + count));
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? FPosition : Size();
  // Like a file, a memory stream may be positioned past its end but never before its start.
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}
