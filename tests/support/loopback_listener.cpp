#include "tests/support/loopback_listener.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// Closes with a reset rather than an orderly end, as a printer that refuses the connection.
void Reset(int fd) {
  // With l_onoff 1 and l_linger 0, close discards unsent data and sends an RST, so the peer sees a
  // reset rather than an end of file.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

TOneConnectionPrinter::TOneConnectionPrinter(int64_t bytesPerSecond) : FBytesPerSecond(bytesPerSecond) {
  FListener = ListenOnLoopback(16, &FPort);
  if (FListener < 0) throw std::runtime_error("no loopback port to listen on");
  // The thread starts last, after FListener and FPort are set, because Serve reads them.
  FThread = std::thread([this] { Serve(); });
}

TOneConnectionPrinter::~TOneConnectionPrinter() {
  // Serve checks FStop after every poll, and no poll waits longer than 20 ms, so join returns
  // soon.
  FStop = true;
  FThread.join();
  ::close(FListener);
}

std::string TOneConnectionPrinter::Description(const std::string& dnsName) const {
  // With no name the address is the loopback IP. For example, dnsName "printer.test" and port 9100
  // give {"type":4,"dns":"printer.test","port":9100}.
  const std::string address = dnsName.empty() ? R"("ip":"127.0.0.1")" : R"("dns":")" + dnsName + "\"";
  return R"({"type":4,)" + address + R"(,"port":)" + std::to_string(FPort) + "}";
}

std::vector<std::string> TOneConnectionPrinter::Served() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FServed;
}

std::vector<size_t> TOneConnectionPrinter::ServedSizes() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<size_t> sizes;
  for (const std::string& bytes : FServed) sizes.push_back(bytes.size());
  return sizes;
}

void TOneConnectionPrinter::Serve() {
  int connection = -1;
  int64_t taken = 0;
  TClock::time_point since;
  std::vector<char> buffer(64 * 1024);
  while (!FStop) {
    // Paced: the connection is read again once the rate allows another buffer.
    bool mayRead = connection >= 0;
    const int64_t pace = FBytesPerSecond;
    if (mayRead && pace > 0) {
      double seconds = std::chrono::duration<double>(TClock::now() - since).count();
      // Reading is allowed only while the bytes taken stay below the elapsed time times the rate.
      // For example, at 1000 bytes a second and 0.5 s after the connection came, reading stops
      // once 500 bytes are taken. One recv can take up to 64 KiB and overshoot; later reads then
      // wait until time catches up.
      mayRead = taken < static_cast<int64_t>(seconds * static_cast<double>(pace));
    }
    // When the connection may not be read, only the listener is polled (count 1). The 2 ms timeout
    // then brings the pace check back soon; with no connection the timeout is 20 ms.
    pollfd entries[2] = {{FListener, POLLIN, 0}, {connection, POLLIN, 0}};
    int n = ::poll(entries, mayRead ? 2 : 1, connection >= 0 && !mayRead ? 2 : 20);
    if (n <= 0) continue;
    if (entries[0].revents & POLLIN) {
      int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      // A second connection that comes while one is being served is accepted only to be reset and
      // counted.
      if (fd >= 0 && connection >= 0) {
        Reset(fd);
        ++FTurnedAway;
      } else if (fd >= 0) {
        connection = fd;
        taken = 0;
        since = TClock::now();
        std::lock_guard<std::mutex> lock(FLock);
        // The empty entry is added at accept, so a connection that sends nothing still shows up in
        // Served as an empty string.
        FServed.emplace_back();
      }
    }
    if (mayRead && entries[1].revents) {
      ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
      // Zero is the peer's orderly end and a negative value is an error. Either way the connection
      // is closed, so the next one can be served.
      if (got <= 0) {
        ::close(connection);
        connection = -1;
        continue;
      }
      taken += got;
      std::lock_guard<std::mutex> lock(FLock);
      FServed.back().append(buffer.data(), static_cast<size_t>(got));
    }
  }
  if (connection >= 0) ::close(connection);
}
