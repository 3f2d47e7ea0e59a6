#pragma once
// File descriptors: TUniqueFd owns one and closes it when it goes (move-only), so no path
// forgets to close it or closes it twice; WriteAll is the one loop that writes a whole buffer.
#include <unistd.h>

#include <cstddef>
#include <utility>

// Writes all bytes, going on after EINTR and short writes. False on failure, errno set.
bool WriteAll(int fd, const void* data, size_t size);

class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : FFd(fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& other) noexcept : FFd(other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(FFd, -1); }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }
  // Closes now and reports close(2)'s result (writes to some file systems fail only here).
  bool Close() {
    int fd = Release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int FFd = -1;
};
