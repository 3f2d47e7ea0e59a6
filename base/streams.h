#pragma once
// A small seekable byte-stream interface with 64-bit positions, and its file and memory
// implementations. Streams are not thread-safe; one owner uses each at a time.
#include <cstdint>
#include <string>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes at the current position; returns how many were read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writing is refused unless a stream supports it (raises EStreamError).
  virtual int64_t Write(const void* buffer, int64_t count);
  // Returns the resulting position as the stream defines it.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  // Reads exactly count bytes or raises EStreamError.
  void ReadBuffer(void* buffer, int64_t count);
};

// A stream over an open file descriptor (owned or borrowed).
class TFileStream : public TStream {
 public:
  // Opens path read-only (close-on-exec); raises EStreamError when it cannot.
  static TFileStream OpenRead(const std::string& path);
  TFileStream(int fd, bool ownsFd);
  TFileStream(TFileStream&& other) noexcept;
  TFileStream& operator=(TFileStream&&) = delete;
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  int Handle() const { return FFd; }

 private:
  int FFd;
  bool FOwnsFd;
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {}
  explicit TMemoryStream(const std::string& bytes) : FBytes(bytes.begin(), bytes.end()) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }

 private:
  std::vector<uint8_t> FBytes;
  int64_t FPosition = 0;
};
