#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

TPtyPair::TPtyPair() {
  termios raw {};
  ::cfmakeraw(&raw);
  int device = -1;
  char name[128] = {};
  if (::openpty(&FDriver, &device, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::close(device);
  ::fcntl(FDriver, F_SETFL, ::fcntl(FDriver, F_GETFL) | O_NONBLOCK);
  ::fcntl(FDriver, F_SETFD, FD_CLOEXEC);
  FDevicePath = name;
}

TPtyPair::~TPtyPair() { CloseDriver(); }

void TPtyPair::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(FDriver, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("writing to the pty failed");
    done += static_cast<size_t>(n);
  }
}

std::string TPtyPair::ReadAvailable() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(FDriver, buffer, sizeof buffer);
    if (n <= 0) break;  // nothing waiting (EAGAIN), or no device end open (EIO)
    Received.append(buffer, static_cast<size_t>(n));
  }
  return Received;
}

bool TPtyPair::DeviceOpen() const {
  pollfd entry{FDriver, POLLIN, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & POLLHUP) == 0;
}

void TPtyPair::CloseDriver() {
  if (FDriver >= 0) ::close(FDriver);
  FDriver = -1;
}
