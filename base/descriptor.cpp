/*
 * Writes a whole buffer by looping over write(2), retrying interrupted calls and reporting a
 * zero-byte write as EIO.
 */
#include "base/descriptor.h"

#include <cerrno>

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
