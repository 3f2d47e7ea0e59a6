#include "tests/printing/payload_test_support.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::string MakeZip(const std::vector<TZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip_source_buffer_create");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source");
  for (const TZipEntry& entry : entries) {
    zip_int64_t index;
    if (entry.Name.back() == '/') {
      index = zip_dir_add(archive, entry.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip frees the copy with the source; an empty entry needs no buffer at all.
      void* copy = nullptr;
      if (!entry.Content.empty()) {
        copy = std::malloc(entry.Content.size());
        std::memcpy(copy, entry.Content.data(), entry.Content.size());
      }
      zip_source_t* source = zip_source_buffer(archive, copy, entry.Content.size(), copy != nullptr);
      index = zip_file_add(archive, entry.Name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    if (entry.UnixMode) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, entry.UnixMode << 16);
    if (entry.Store) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::string bytes;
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
    index += "{\"startIndex\":" + std::to_string(data.size()) + ",\"endIndex\":" +
             std::to_string(data.size() + job.size() - 1) + "}";
    data += job;
  }
  index += "]";
  return LongWord(static_cast<uint32_t>(jobs.size())) + LongWord(static_cast<uint32_t>(data.size())) + data +
         (table.empty() ? index : table);
}

std::string JobMessage(const std::string& payload, const std::string& id) {
  return std::string("cpj\x02", 4) + payload + std::string(2, '\0') + id;
}

std::string GroupMessage(const std::string& payload, const std::string& id) {
  return std::string("cpjg\x02", 5) + payload + std::string(2, '\0') + id;
}
