#include "printing/kinds/network_printer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/json_fields.h"
#include "base/streams.h"
#include "printing/files/job_file_info.h"
#include "printing/jobs/job_workers.h"
#include "printing/kinds/nested_wait.h"

namespace {

using TClock = std::chrono::steady_clock;

// A socket failure with its code and text, turned into the page's message on the main thread.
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

// One transfer: the name look-up, the connect and every copy of the file, on a thread of its
// own. The main thread waits for it in a nested event loop and can cancel it (the agent quits).
class TNetworkTransfer {
 public:
  // stop: a descriptor that turns readable when the transfer is to end early (-1: none).
  TNetworkTransfer(std::string host, int port, TFileStream file, int32_t copies, const TPrinterKindSettings& settings,
                   int stop = -1)
      : FHost(std::move(host)), FPort(port), FFile(std::move(file)), FCopies(copies), FSettings(settings),
        FCancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), FStop(stop) {
    if (!FCancel) throw TSocketFailure{errno, std::strerror(errno)};
  }

  // Runs the whole transfer in the calling thread (a worker's); raises the kind's messages.
  void RunHere() { Translated([this] { Transfer(); }); }

  template <class F>
  static void Translated(F work) {
    try {
      work();
    } catch (const TConnectFailure& failure) {
      throw EVelmoraError(kErrorNetworkConnect + std::to_string(failure.Code));
    } catch (const TSocketFailure& failure) {
      throw EVelmoraError(NetworkSocketErrorMessage(failure.Code, failure.Message));
    }
  }

  // Runs the transfer; the failure comes back as the exception the kind raises.
  void Run() {
    TNestedWait wait;
    std::thread worker([this, &wait] {
      try {
        Transfer();
      } catch (...) {
        FError = std::current_exception();
      }
      wait.Done();
    });
    bool finished = false;
    try {
      finished = wait.Run();
    } catch (...) {
      Cancel();
      worker.join();
      throw;
    }
    if (!finished) Cancel();
    worker.join();
    if (!finished) throw EVelmoraError(kErrorPrintingInterrupted);
    if (FError) std::rethrow_exception(FError);
  }

 private:
  void Cancel() {
    uint64_t one = 1;
    (void)!::write(FCancel.Get(), &one, sizeof one);
  }

  // Waits until the socket is ready for events, the time is up (false) or the transfer is
  // cancelled.
  bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    auto until = TClock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd entries[3] = {{fd, events, 0}, {FCancel.Get(), POLLIN, 0}, {FStop, POLLIN, 0}};
      int n = ::poll(entries, FStop >= 0 ? 3 : 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw TSocketFailure{errno, std::strerror(errno)};
      if (entries[1].revents || (FStop >= 0 && entries[2].revents))
        throw TSocketFailure{ECANCELED, std::strerror(ECANCELED)};
      if (n == 0) return false;
      return true;
    }
  }

  TUniqueFd Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(FHost.c_str(), std::to_string(FPort).c_str(), &hints, &found);
    TAddrInfoPtr addresses(found);
    if (status != 0) throw TSocketFailure{status, ::gai_strerror(status)};

    auto until = TClock::now() + FSettings.NetworkConnectTimeout;
    int lastError = ETIMEDOUT;
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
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

  void Transfer() {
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
    // No more data from us; what the printer sent back is read away first, since closing with
    // unread data would reset the connection and could drop bytes still on their way.
    ::shutdown(socket.Get(), SHUT_WR);
    char scrap[4096];
    while (::recv(socket.Get(), scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
  }

  std::string FHost;
  int FPort;
  TFileStream FFile;
  int32_t FCopies;
  TPrinterKindSettings FSettings;
  TUniqueFd FCancel;
  int FStop;
  std::exception_ptr FError;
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
  CheckCopies();
  TFileStream stream = TFileStream::OpenRead(file.FilePath());
  const std::string& address = IPAddr.empty() ? DNSName : IPAddr;
  FName = address + ":" + std::to_string(Port);
  TNetworkTransfer::Translated([&] { TNetworkTransfer(address, Port, std::move(stream), Copies, FSettings).Run(); });
  return 0;
}

void TNetworkPrinter::StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done) {
  CheckCopies();
  const std::string& address = IPAddr.empty() ? DNSName : IPAddr;
  FName = address + ":" + std::to_string(Port);
  TJobWorkers& workers = PrinterTransfers();
  // The file and the socket are opened by the worker: a transfer that waits for one holds no
  // descriptor.
  auto work = [path = file.FilePath(), address, port = Port, copies = Copies, settings = FSettings,
               stop = workers.StopFd(), post = std::move(post), done = std::move(done)]() mutable {
    std::exception_ptr error;
    try {
      TFileStream stream = TFileStream::OpenRead(path);
      TNetworkTransfer::Translated([&] { TNetworkTransfer(address, port, std::move(stream), copies, settings, stop).RunHere(); });
    } catch (...) {
      error = std::current_exception();
    }
    // Moved, not copied: the worker keeps no share of the failure the main thread reads.
    post([done = std::move(done), error = std::move(error)] { done(error); });
  };
  if (!workers.Post(std::move(work))) throw EVelmoraError(kErrorTooManyTransfers);
}
