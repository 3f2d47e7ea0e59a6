/*
 * Builds test inputs in memory: ZIP archives through libzip, little-endian length-prefixed job and
 * group payloads, whole binary messages, and small PDFs with a matching xref table. MakeZip writes
 * into a libzip buffer source and reads the finished archive back from it. The payload builders
 * share LongWord for their counts. NestedFormsPdf and FlatPagesPdf fill body lists that
 * PdfOfObjects numbers from 1.
 */
#include "tests/printing/payload_test_support.h"

#include <algorithm>

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::string MakeZip(const std::vector<TZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip_source_buffer_create");
  // zip_close releases the source the archive was opened on; this extra reference keeps the buffer
  // alive so the written bytes can be read afterwards, and zip_source_free below drops it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  for (const TZipEntry& entry : entries) {
    zip_int64_t index;
    // A name ending in '/' becomes a directory entry, and its Content is ignored.
    if (entry.Name.back() == '/') {
      index = zip_dir_add(archive, entry.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip frees the copy with the source; an empty entry needs no buffer at all.
      void* copy = nullptr;
      if (!entry.Content.empty()) {
        copy = std::malloc(entry.Content.size());
        std::memcpy(copy, entry.Content.data(), entry.Content.size());
      }
      // libzip is told to free only a buffer allocated here; an empty entry passes a null,
      // zero-length buffer with nothing to free.
      zip_source_t* source = zip_source_buffer(archive, copy, entry.Content.size(), copy != nullptr);
      index = zip_file_add(archive, entry.Name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    // Unix mode sits in the high 16 bits of the external attributes, so 0100644 is stored as
    // 0100644 << 16.
    if (entry.UnixMode) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, entry.UnixMode << 16);
    if (entry.Store) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::string bytes;
  // If the source cannot be reopened, the result is an empty string rather than an error.
  if (zip_source_open(buffer) == 0) {
    char chunk[65536];
    zip_int64_t n;
    while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

std::string LongWord(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string SinglePayload(const std::string& data, const std::string& description) {
  return LongWord(static_cast<uint32_t>(data.size())) + data + description;
}

std::string GroupPayload(const std::vector<std::string>& jobs, const std::string& table) {
  std::string data, index = "[";
  for (const std::string& job : jobs) {
    if (index.size() > 1) index += ",";
    // endIndex is inclusive: jobs of 3 and 5 bytes give {0,2} and {3,7}.
    index += "{\"startIndex\":" + std::to_string(data.size()) + ",\"endIndex\":" +
             std::to_string(data.size() + job.size() - 1) + "}";
    data += job;
  }
  index += "]";
  // A non-empty table replaces the generated index, so callers can supply inconsistent tables.
  return LongWord(static_cast<uint32_t>(jobs.size())) + LongWord(static_cast<uint32_t>(data.size())) + data +
         (table.empty() ? index : table);
}

std::string JobMessage(const std::string& payload, const std::string& id) {
  // The explicit length keeps the \x02 byte part of the magic.
  return std::string("cpj\x02", 4) + payload + std::string(2, '\0') + id;
}

std::string GroupMessage(const std::string& payload, const std::string& id) {
  return std::string("cpjg\x02", 5) + payload + std::string(2, '\0') + id;
}

std::string PdfOfObjects(const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Each xref entry must point at the "N 0 obj" header, so the offset is taken before that
    // header is appended.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    std::string number = std::to_string(offset);
    // Offsets are zero-padded to ten digits, so 9 becomes "0000000009".
    out += std::string(10 - std::min<size_t>(10, number.size()), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string PdfStream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string NestedFormsPdf(int levels) {
  // Slot 2, the page, stays empty until the last form's object number is known. Object 4 draws /F,
  // and object 5 is the innermost form.
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "",
                                PdfStream("", "/F Do"),
                                PdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", "0 0 1 rg 10 10 100 100 re f")};
  for (int level = 1; level < levels; ++level) {
    std::string draw;
    for (int k = 0; k < 10; ++k) draw += "q 1 0 0 1 " + std::to_string(k) + " " + std::to_string(k) + " cm /G Do Q ";
    // Before the push, b.size() is the object number of the previous body, so each new form draws
    // the one before it.
    b.push_back(PdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /G " +
                              std::to_string(b.size()) + " 0 R >> >>",
                          draw));
  }
  // The page's /F names the outermost form: with three levels, the forms are objects 5 to 7 and /F
  // is 7 0 R.
  b[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /F " +
         std::to_string(b.size()) + " 0 R >> >> /Contents 4 0 R >>";
  return PdfOfObjects(b);
}

std::string FlatPagesPdf(int pages) {
  std::vector<std::string> b = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    // Page i is object i + 3, after the catalog and the page tree.
    kids += std::to_string(i + 3) + " 0 R ";
    b.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>");
  }
  // With zero pages, Kids is empty and Count is 0.
  b[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return PdfOfObjects(b);
}
