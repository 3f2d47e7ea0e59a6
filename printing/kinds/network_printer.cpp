#include "printing/kinds/network_printer.h"

#include <netdb.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/json_fields.h"
#include "base/streams.h"
#include "base/text.h"
#include "printing/files/job_file_info.h"
#include "printing/jobs/job_workers.h"
#include "printing/kinds/device_turns.h"

namespace {

using TClock = std::chrono::steady_clock;

// How often the end of a transfer looks at what the printer has acknowledged.
constexpr std::chrono::milliseconds kEndCheckInterval{100};

// A socket failure with its code and text, turned into the page's message.
struct TSocketFailure {
  int Code;
  std::string Message;
};
// The connect gave no connection; Code is the last address's error.
struct TConnectFailure {
  int Code;
};

struct TAddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using TAddrInfoPtr = std::unique_ptr<addrinfo, TAddrInfoDeleter>;

// Jobs wait here for their printer: first for the name and port they were given, then for the
// addresses that name resolves to, so two names of one printer queue together. Deliberately
// never destroyed: jobs that the transfer workers drop when the program ends give their tickets
// back to it.
TDeviceTurns& NetworkPrinterTurns() {
  static TDeviceTurns* turns = new TDeviceTurns(kMaxNetworkJobsWaiting);
  return *turns;
}

std::string NameKey(const std::string& host, int port) {
  return "name " + AsciiLowerCase(host) + " " + std::to_string(port);
}

template <class F>
void Translated(F work) {
  try {
    work();
  } catch (const TConnectFailure& failure) {
    throw EVelmoraError(kErrorNetworkConnect + std::to_string(failure.Code));
  } catch (const TSocketFailure& failure) {
    throw EVelmoraError(NetworkSocketErrorMessage(failure.Code, failure.Message));
  }
}

// The addresses of the printer's name (a numeric address stands for itself).
TAddrInfoPtr LookUp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  TAddrInfoPtr addresses(found);
  if (status != 0) throw TSocketFailure{status, ::gai_strerror(status)};
  return addresses;
}

// One key per address and port the connect may reach.
std::vector<std::string> AddressKeys(const addrinfo* addresses, int port) {
  std::vector<std::string> keys;
  for (const addrinfo* a = addresses; a; a = a->ai_next) {
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    keys.push_back("address " + std::string(host) + " " + std::to_string(port));
  }
  return keys;
}

// The connect and every copy of the file, in the calling thread (a transfer worker's).
class TNetworkTransfer {
 public:
  // stop: a descriptor that turns readable when the transfer is to end early (-1: none).
  TNetworkTransfer(const addrinfo* addresses, TFileStream file, int32_t copies, const TPrinterKindSettings& settings,
                   int stop)
      : FAddresses(addresses), FFile(std::move(file)), FCopies(copies), FSettings(settings), FStop(stop) {}

  void Run() {
    TUniqueFd socket = Connect();
    const int64_t size = FFile.Size();
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(size, kNetworkPieceSize)));
    for (int32_t copy = 1; copy <= FCopies; ++copy) {
      FFile.SetPosition(0);
      for (int64_t done = 0; done < size;) {
        int64_t count = std::min<int64_t>(kNetworkPieceSize, size - done);
        FFile.ReadBuffer(piece.data(), count);
        SendAll(socket.Get(), piece.data(), static_cast<size_t>(count));
        done += count;
      }
    }
    // No more data from us. The file is with the printer once the printer has ended the
    // connection in turn: a printer that serves one connection at a time may still be reading
    // this one from its buffers, and would turn the next file's connection away until then.
    ::shutdown(socket.Get(), SHUT_WR);
    AwaitPrinterEnd(socket.Get());
  }

 private:
  // Waits until the socket is ready for events (true), the time is up (false) or the workers
  // stop.
  bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    auto until = TClock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd entries[2] = {{fd, events, 0}, {FStop, POLLIN, 0}};
      int n = ::poll(entries, FStop >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw TSocketFailure{errno, std::strerror(errno)};
      if (FStop >= 0 && entries[1].revents) throw TSocketFailure{ECANCELED, std::strerror(ECANCELED)};
      return n > 0;
    }
  }

  // Reads away what the printer sends back (closing with unread data would reset the
  // connection and could drop bytes still on their way) until it ends the connection. A printer
  // that takes no byte for the send timeout fails the file; one that has taken every byte and
  // keeps its end open for that long is left.
  void AwaitPrinterEnd(int fd) {
    auto lastProgress = TClock::now();
    int unacknowledged = Unacknowledged(fd);
    char scrap[4096];
    for (;;) {
      if (WaitFor(fd, POLLIN, kEndCheckInterval)) {
        ssize_t got = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (got == 0) return;
        if (got > 0) {
          lastProgress = TClock::now();
          continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // A printer that had every byte may end with a reset.
        if (errno == ECONNRESET && unacknowledged == 0) return;
        throw TSocketFailure{errno, std::strerror(errno)};
      }
      int now = Unacknowledged(fd);
      if (now < unacknowledged) lastProgress = TClock::now();
      unacknowledged = now;
      if (TClock::now() - lastProgress < FSettings.NetworkSendTimeout) continue;
      if (unacknowledged > 0) throw TSocketFailure{ETIMEDOUT, std::strerror(ETIMEDOUT)};
      return;
    }
  }

  // Bytes sent that the printer has not acknowledged yet.
  static int Unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
  }

  TUniqueFd Connect() {
    auto until = TClock::now() + FSettings.NetworkConnectTimeout;
    int lastError = ETIMEDOUT;
    for (const addrinfo* a = FAddresses; a; a = a->ai_next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
      if (left.count() <= 0) {
        lastError = ETIMEDOUT;
        break;
      }
      TUniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd) {
        lastError = errno;
        continue;
      }
      if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
      if (errno != EINPROGRESS) {
        lastError = errno;
        continue;
      }
      if (!WaitFor(fd.Get(), POLLOUT, left)) {
        lastError = ETIMEDOUT;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return fd;
      lastError = error;
    }
    throw TConnectFailure{lastError};
  }

  // Sends all bytes; a peer that takes none for the send timeout fails the transfer. Never
  // raises SIGPIPE: a closed peer is an error like any other.
  void SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent > 0) {
        data += sent;
        size -= static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(fd, POLLOUT, FSettings.NetworkSendTimeout)) throw TSocketFailure{ETIMEDOUT, std::strerror(ETIMEDOUT)};
        continue;
      }
      throw TSocketFailure{errno, std::strerror(errno)};
    }
  }

  const addrinfo* FAddresses;
  TFileStream FFile;
  int32_t FCopies;
  const TPrinterKindSettings& FSettings;
  int FStop;
};

// One file for a network printer, from StartPrint to its end: it waits for the printer's name,
// has the name looked up on a transfer worker, waits for the printer's addresses, then is sent
// on a transfer worker. The file is opened only then: a job that waits holds no descriptor. The
// steps that run keep the job alive.
class TNetworkJob : public std::enable_shared_from_this<TNetworkJob> {
 public:
  TNetworkJob(std::string path, std::string host, int port, int32_t copies, const TPrinterKindSettings& settings,
              TKindPoster post, TPrintDone done, TDeviceTurns::TTicketPtr ticket)
      : FPath(std::move(path)), FHost(std::move(host)), FPort(port), FCopies(copies), FSettings(settings),
        FPost(std::move(post)), FDone(std::move(done)), FTicket(std::move(ticket)) {}

  void Start() {
    NetworkPrinterTurns().Wait(FTicket, {NameKey(FHost, FPort)}, [self = shared_from_this()] {
      self->OnWorker(&TNetworkJob::LookUpAddresses);
    });
  }

 private:
  void OnWorker(void (TNetworkJob::*step)()) {
    // The workers refuse only when they stop: no more jobs wait than they queue.
    if (!PrinterTransfers().Post([self = shared_from_this(), step] { ((*self).*step)(); }))
      End(std::make_exception_ptr(EVelmoraError(kErrorTooManyTransfers)));
  }

  void LookUpAddresses() {
    try {
      Translated([this] { FAddresses = LookUp(FHost, FPort); });
    } catch (...) {
      End(std::current_exception());
      return;
    }
    NetworkPrinterTurns().Wait(FTicket, AddressKeys(FAddresses.get(), FPort), [self = shared_from_this()] {
      self->OnWorker(&TNetworkJob::Send);
    });
  }

  void Send() {
    NetworkPrinterTurns().Running(*FTicket);
    std::exception_ptr error;
    try {
      TFileStream stream = TFileStream::OpenRead(FPath);
      Translated([&] {
        TNetworkTransfer(FAddresses.get(), std::move(stream), FCopies, FSettings, PrinterTransfers().StopFd()).Run();
      });
    } catch (...) {
      error = std::current_exception();
    }
    End(std::move(error));
  }

  // The printer is free for the next job before the handler hears of the end.
  void End(std::exception_ptr error) {
    FTicket.reset();
    FAddresses.reset();
    TPrintDone done = std::move(FDone);
    TKindPoster post = std::move(FPost);
    // Moved, not copied: the worker keeps no share of the failure the main thread reads.
    post([done = std::move(done), error = std::move(error)] { done(error); });
  }

  const std::string FPath, FHost;
  const int FPort;
  const int32_t FCopies;
  const TPrinterKindSettings FSettings;
  TKindPoster FPost;
  TPrintDone FDone;
  TDeviceTurns::TTicketPtr FTicket;
  TAddrInfoPtr FAddresses;
};

}  // namespace

std::string NetworkSocketErrorMessage(int code, const std::string& message) {
  return "Connection error to printer\".\r\nDetails: " + std::to_string(code) + " - " + message;
}

TNetworkPrinter::TNetworkPrinter(const TJSON& description, const TPrinterKindSettings& settings) : FSettings(settings) {
  IPAddr = ReadJSONString(description, kNetworkKeyIP, "");
  DNSName = ReadJSONString(description, kNetworkKeyDNS, "");
  Port = ReadJSONRoundedInt32(description, kNetworkKeyPort, 0);
  if ((IPAddr.empty() && DNSName.empty()) || Port < 1 || Port > 65535) throw EVelmoraError(kErrorNetworkParameters);
}

int32_t TNetworkPrinter::Print(TJobFileInfo& file, TPrinter&) {
  // The end is handed over in the transfer worker: the wait needs no other thread.
  WaitForStartPrint(file, [](std::function<void()> step) { step(); });
  return 0;
}

void TNetworkPrinter::StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done) {
  CheckCopies();
  const std::string& address = IPAddr.empty() ? DNSName : IPAddr;
  FName = address + ":" + std::to_string(Port);
  TDeviceTurns::TTicketPtr ticket = NetworkPrinterTurns().Enter();
  if (!ticket) throw EVelmoraError(kErrorTooManyTransfers);
  std::make_shared<TNetworkJob>(file.FilePath(), address, Port, Copies, FSettings, std::move(post), std::move(done),
                                std::move(ticket))
      ->Start();
}
