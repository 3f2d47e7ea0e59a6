#pragma once
// A listening TCP socket on a free loopback port, for stand-ins of network printers, and a raw
// TCP printer that serves one connection at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The listening descriptor (close-on-exec) and its port in *port; -1 when none could be made.
inline int ListenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A raw TCP printer on a free loopback port that serves one connection at a time, as many do:
// while it reads one connection, every other one that comes is taken and reset at once (its
// sender sees a broken pipe or a reset). It reads at most bytesPerSecond (0: as fast as it can),
// so that a large file keeps it busy for a while. Any thread.
class TOneConnectionPrinter {
 public:
  explicit TOneConnectionPrinter(int64_t bytesPerSecond = 0);
  ~TOneConnectionPrinter();
  TOneConnectionPrinter(const TOneConnectionPrinter&) = delete;
  TOneConnectionPrinter& operator=(const TOneConnectionPrinter&) = delete;

  int Port() const { return FPort; }
  // The printer description of a network printer at it, by ip, or by dns when a name is given.
  std::string Description(const std::string& dnsName = "") const;
  // What each connection that it served carried, in the order they came (the one it serves
  // now last).
  std::vector<std::string> Served() const;
  std::vector<size_t> ServedSizes() const;
  // Connections reset because another one was being served.
  int TurnedAway() const { return FTurnedAway; }
  // Reads at most this many bytes a second from now on (0: as fast as it can).
  void SetPace(int64_t bytesPerSecond) { FBytesPerSecond = bytesPerSecond; }

 private:
  void Serve();

  std::atomic<int64_t> FBytesPerSecond;
  int FListener = -1, FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FTurnedAway{0};
  mutable std::mutex FLock;
  std::vector<std::string> FServed;
  std::thread FThread;
};
