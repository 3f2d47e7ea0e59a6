#pragma once
// Owning handles for libzip objects. Ownership handed to libzip is written out at the call:
// zip_open_from_source takes the source only when it succeeds, so it is released from its
// holder after the archive is open.
#include <zip.h>

#include <memory>

struct TZipDiscarder {
  // A read-only archive is never written back: discard, not close.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct TZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct TZipSourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

using TZipPtr = std::unique_ptr<zip_t, TZipDiscarder>;
using TZipFilePtr = std::unique_ptr<zip_file_t, TZipFileCloser>;
using TZipSourcePtr = std::unique_ptr<zip_source_t, TZipSourceFreer>;
