/*
 * Opens a raw pseudo-terminal pair, keeps only the driver end (non-blocking, close-on-exec) and
 * reads and writes it for the test. ReadAvailable adds everything read to Received. DeviceOpen
 * tells from a hang-up whether anything holds the device end.
 */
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
  int driver = -1, device = -1;
  char name[128] = {};
  if (::openpty(&driver, &device, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::close(device);
  FDriver.Reset(driver);
  ::fcntl(driver, F_SETFL, ::fcntl(driver, F_GETFL) | O_NONBLOCK);
  ::fcntl(driver, F_SETFD, FD_CLOEXEC);
  FDevicePath = name;
}

TPtyPair::~TPtyPair() = default;

void TPtyPair::Write(const std::string& bytes) {
  if (!WriteAll(FDriver.Get(), bytes.data(), bytes.size())) throw std::runtime_error("writing to the pty failed");
}

std::string TPtyPair::ReadAvailable() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(FDriver.Get(), buffer, sizeof buffer);
    if (n <= 0) break;  // nothing waiting (EAGAIN), or no device end open (EIO)
    Received.append(buffer, static_cast<size_t>(n));
  }
  // Returns everything received so far, not only the bytes read by this call.
  return Received;
}

bool TPtyPair::DeviceOpen() const {
  pollfd entry{FDriver.Get(), POLLIN, 0};
  if (::poll(&entry, 1, 0) < 0) return false;
  // A poll error counts as not open. With no hang-up flagged, something holds the device end.
  return (entry.revents & POLLHUP) == 0;
}

void TPtyPair::CloseDriver() { FDriver.Reset(); }
