#pragma once
// Builders for print-job payloads in tests, benchmarks and the fuzz seeds: ZIP archives made
// with libzip in memory, single-job and job-group payloads, and whole binary messages.
#include <cstdint>
#include <string>
#include <vector>

struct TZipEntry {
  std::string Name;
  std::string Content;
  // Unix mode recorded for the entry (0: none, as most writers leave it); S_IFLNK marks a link.
  uint32_t UnixMode = 0;
  bool Store = false;  // no compression
};

// The bytes of a ZIP archive holding the entries in order.
std::string MakeZip(const std::vector<TZipEntry>& entries);
// Little-endian 32-bit.
std::string LongWord(uint32_t value);
// N, the data, the printer description.
std::string SinglePayload(const std::string& data, const std::string& description);
// C, M, the jobs one after the other, and the index table (made from the jobs when empty).
std::string GroupPayload(const std::vector<std::string>& jobs, const std::string& table = "");
// A whole binary message: the magic of the kind, the payload, two bytes and the 8-byte id.
std::string JobMessage(const std::string& payload, const std::string& id);
std::string GroupMessage(const std::string& payload, const std::string& id);

// A PDF written object by object: body i is object i + 1, object 1 the catalog.
std::string PdfOfObjects(const std::vector<std::string>& bodies);
// A stream object's body.
std::string PdfStream(const std::string& dictionary, const std::string& data);
// One letter page whose form objects each draw the next one ten times, levels deep: 10^levels
// drawings of the last form (six levels take a minute at 600 dpi), in some 1.5 KB.
std::string NestedFormsPdf(int levels);
// pages pages of 1 x 1 pt, all in the one /Kids array of the page tree's root.
std::string FlatPagesPdf(int pages);
