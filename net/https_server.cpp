#include "net/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/errors.h"
#include "base/event_log.h"
#include "base/streams.h"
#include "base/utilities.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using TStrand = asio::strand<asio::io_context::executor_type>;
using TWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// TLS handshake plus the upgrade request: a page that stalls longer is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The 101 answer and the close handshake (the refusal's 403 and the page's reply).
constexpr auto kCloseTimeout = std::chrono::seconds(3);
// How long a sender waits for its frame to reach the socket.
constexpr auto kSendTimeout = std::chrono::seconds(30);
// A sender waits for its own frame only when, with it, more than this many bytes wait to be
// written: small replies never hold up the main thread, and a page that stops reading cannot
// make the agent queue without bound.
constexpr size_t kSendQueueLimit = size_t(4) << 20;
constexpr size_t kMaxTextMessage = size_t(64) << 20;
constexpr size_t kReadChunk = size_t(256) << 10;
// Browsers send cookies with the upgrade request; Beast's 8 KiB default is too small.
constexpr uint32_t kHeaderLimit = 64u << 10;
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr auto kPortPollPause = std::chrono::milliseconds(1000);
constexpr auto kStopWait = std::chrono::seconds(5);

std::string FormatSSLError(const beast::error_code& ec) {
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  // Reasons from this offset on are alerts the peer sent.
  bool remote = reason >= SSL_AD_REASON_OFFSET;
  return "[ERROR] SSL Error. Code: " + std::to_string(ec.value()) + ", IsFatal: " + BoolToText(true) +
         ", Remote: " + BoolToText(remote);
}

struct TStopWaiting {};

// One sender waiting for its frame.
struct TSendWait {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Finished = false;
  std::string Error;
};

void FinishSend(const std::shared_ptr<TSendWait>& wait, std::string error) {
  if (!wait) return;
  {
    std::lock_guard<std::mutex> lock(wait->Lock);
    wait->Finished = true;
    wait->Error = std::move(error);
  }
  wait->Changed.notify_all();
}

struct TWrite {
  bool Binary;
  std::string Data;
  std::shared_ptr<TSendWait> Wait;
};

}  // namespace

bool IsLocalPeerAddress(const std::string& address, const std::vector<std::string>& localAddresses) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  if ((ntohl(parsed.s_addr) >> 24) == 127) return true;
  return std::find(localAddresses.begin(), localAddresses.end(), address) != localAddresses.end();
}

// ---------------------------------------------------------------------------------------------
// What the listener and its connections share; it owns the I/O context, so it outlives every
// connection object (each keeps a reference).

struct THTTPSServerListeningThread::TCore : std::enable_shared_from_this<TCore> {
  // One I/O context per thread, connections spread over them in turn: a connection's handlers
  // then stay on one thread, which keeps hand-overs to and from the main thread short.
  std::vector<std::unique_ptr<asio::io_context>> Ios = MakeIoContexts();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Guards;
  size_t NextIo = 0;  // acceptor strand only
  ssl::context Tls{ssl::context::tls_server};
  TMainThreadPoster Poster;
  std::shared_ptr<TEventLog> Logger;
  int Port = 0;

  TServerLogEvent OnLog;
  TServerRequestEvent OnRequest;
  std::function<void(TStream&)> OnBinary;
  std::function<void(const std::string&)> OnText;
  TServerStateEvent OnState;
  TServerAcceptEvent OnAccept;
  std::function<void()> PortWaitPause;

  TStrand AcceptStrand{asio::make_strand(*Ios[0])};  // the acceptor and its retry timer live on it
  std::optional<tcp::acceptor> Acceptor;
  std::optional<asio::steady_timer> AcceptRetry;
  std::atomic<bool> Terminated{false};
  std::atomic<int> RunningThreads{0};
  std::thread Thread;
  std::vector<std::thread> Workers;
  std::mutex RefusalLock;
  std::chrono::steady_clock::time_point LastRefusalLog{};

  mutable std::mutex Lock;  // guards Connections
  std::vector<std::shared_ptr<THTTPSServerThread>> Connections;

  uint8_t State = kServerStateWaitingForPort;  // main thread

  void Run();
  static std::vector<std::unique_ptr<asio::io_context>> MakeIoContexts() {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    return contexts;
  }
  void RunIo(asio::io_context& io);
  void Stop();
  void ReportState(uint8_t state);
  void Log(const std::string& text, bool toEventLog);
  void DoAccept();
  void OnReadable(const beast::error_code& ec);
  void LogRefusal(const std::string& address);
  void Remove(const THTTPSServerThread* connection);
};

// ---------------------------------------------------------------------------------------------
// One connection's network side; every member below is used on its strand only, except where
// marked.

struct THTTPSServerThread::TImpl {
  std::shared_ptr<THTTPSServerListeningThread::TCore> Core;  // first: outlives the stream
  THTTPSServerThread* Owner;
  TStrand Strand;
  TWebSocket Ws;
  beast::flat_buffer Buffer;
  std::optional<http::request_parser<http::empty_body>> Parser;
  std::string Origin, RemoteAddress;  // written before the accept question, then read-only
  TTempFile Temp;
  std::unique_ptr<TFileStream> TempStream;  // strand while reading, main thread while delivering
  std::vector<char> Chunk;
  std::string Text;
  std::deque<TWrite> Writes;
  bool Writing = false;
  bool Closing = false;
  // While the accept question is open a read is already under way, so that a page that goes
  // away is noticed (and its question withdrawn); what it reads waits for the answer.
  bool Answered = false;
  std::optional<size_t> EarlyRead;
  std::optional<asio::steady_timer> CloseTimer;

  mutable std::mutex EndLock;  // orders sends against the end
  bool Ended = false;
  std::atomic<size_t> QueuedBytes{0};  // handed to Send, not yet written or dropped

  TImpl(std::shared_ptr<THTTPSServerListeningThread::TCore> core, THTTPSServerThread* owner, TStrand strand,
        tcp::socket socket)
      : Core(std::move(core)), Owner(owner), Strand(strand), Ws(std::move(socket), Core->Tls), Chunk(kReadChunk) {
    Temp = CreateTempFile(kTempFilePrefix);
    TempStream = std::make_unique<TFileStream>(Temp.Fd.Release(), true);
  }

  std::shared_ptr<THTTPSServerThread> Self() { return Owner->shared_from_this(); }

  // Runs fn on the strand if the connection still exists.
  template <class F>
  void OnStrand(F fn) {
    std::weak_ptr<THTTPSServerThread> weak = Self();
    asio::post(Strand, [weak, fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self->FImpl);
    });
  }

  void Start() {
    auto self = Self();
    beast::get_lowest_layer(Ws).expires_after(kHandshakeTimeout);
    Ws.next_layer().async_handshake(ssl::stream_base::server,
                                    [self](const beast::error_code& ec) { self->FImpl->OnHandshake(ec); });
  }

  void OnHandshake(const beast::error_code& ec) {
    if (ec) {
      if (ec.category() == asio::error::get_ssl_category() && Owner->OnLog) {
        auto self = Self();
        Core->Poster([self, text = FormatSSLError(ec)] {
          if (self->OnLog) self->OnLog(text);
        });
      }
      End();
      return;
    }
    Parser.emplace();
    Parser->header_limit(kHeaderLimit);
    auto self = Self();
    http::async_read(Ws.next_layer(), Buffer, *Parser,
                     [self](const beast::error_code& ec, size_t) { self->FImpl->OnRequestRead(ec); });
  }

  void OnRequestRead(const beast::error_code& ec) {
    if (ec) {
      End();
      return;
    }
    beast::get_lowest_layer(Ws).expires_never();
    const auto& request = Parser->get();
    // Only the exact spelling counts, and only the first such line.
    for (const auto& field : request) {
      if (field.name_string() == "Origin") {
        Origin = TrimSpaces(std::string(field.value()));
        break;
      }
    }
    if (Origin.empty()) {
      beast::error_code ignored;
      beast::get_lowest_layer(Ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
      End();
      return;
    }
    if (Owner->OnRequest) {
      THTTPRequestInfo info;
      info.Method = std::string(request.method_string());
      info.Path = GetURLPath(std::string(request.target()));
      for (const auto& field : request) info.Headers.emplace_back(field.name_string(), field.value());
      auto self = Self();
      Core->Poster([self, info = std::move(info)] {
        if (self->OnRequest) self->OnRequest(info);
      });
    }
    Ws.read_message_max(0);  // binary messages have no size limit; text is limited below
    Ws.auto_fragment(false);
    Ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    auto self = Self();
    Ws.async_accept(request, [self](const beast::error_code& ec) { self->FImpl->OnUpgraded(ec); });
  }

  void OnUpgraded(const beast::error_code& ec) {
    Parser.reset();
    if (ec) {
      End();
      return;
    }
    auto self = Self();
    Core->Poster([self] {
      bool accepted = false;
      std::string error;
      try {
        if (self->OnAccept) accepted = self->OnAccept(self->FImpl->Origin, self);
      } catch (const std::exception& e) {
        error = e.what();
      }
      self->FImpl->OnStrand([accepted, error](TImpl& impl) { impl.OnAnswer(accepted, error); });
    });
    // A page that says goodbye before the answer needs no close handshake: it has gone.
    Ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && !Answered) OnStrand([](TImpl& impl) { impl.End(); });
    });
    ReadSome();
  }

  void OnAnswer(bool accepted, const std::string& error) {
    Answered = true;
    if (Ended) return;
    if (!error.empty()) {
      EndWithError(error);
      return;
    }
    if (accepted) {
      // The read started with the question goes on; one that already arrived is taken now.
      if (EarlyRead) {
        size_t count = *EarlyRead;
        EarlyRead.reset();
        OnRead({}, count);
      }
      return;
    }
    // Refused: the close frame carries the HTTP status; the page's close reply (or the
    // timeout) ends the connection, and the TCP connection is dropped so the page sees it.
    Closing = true;
    // The close is bounded by the timer below only: Beast's own time-out would reach the read
    // still under way from the question, which Beast does not allow for.
    Ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    auto self = Self();
    CloseTimer.emplace(Strand);
    CloseTimer->expires_after(kCloseTimeout + std::chrono::seconds(1));
    CloseTimer->async_wait([self](const beast::error_code& ec) {
      if (!ec) self->FImpl->End();
    });
    Ws.async_close(websocket::close_reason(403), [self](const beast::error_code&) { self->FImpl->End(); });
  }

  void ReadSome() {
    auto self = Self();
    Ws.async_read_some(asio::buffer(Chunk.data(), Chunk.size()),
                       [self](const beast::error_code& ec, size_t count) { self->FImpl->OnRead(ec, count); });
  }

  void OnRead(const beast::error_code& ec, size_t count) {
    if (ec) {
      End();
      return;
    }
    if (!Answered) {
      EarlyRead = count;
      return;
    }
    if (Ws.got_text()) {
      if (Text.size() + count > kMaxTextMessage) {
        EndWithError("text message larger than " + std::to_string(kMaxTextMessage >> 20) + " MiB");
        return;
      }
      Text.append(Chunk.data(), count);
      if (Ws.is_message_done()) {
        DeliverText();
        return;
      }
      ReadSome();
      return;
    }
    ReportState(kServerStateReceivingBinary);
    try {
      TempStream->Write(Chunk.data(), static_cast<int64_t>(count));
    } catch (const std::exception& e) {
      EndWithError(std::string("temporary file: ") + e.what());
      return;
    }
    if (Ws.is_message_done()) {
      DeliverBinary();
      return;
    }
    ReadSome();
  }

  void ReportState(uint8_t state) {
    auto self = Self();
    Core->Poster([self, state] {
      self->FState = state;
      if (self->OnState) self->OnState(state);
    });
  }

  // Reading resumes when the main thread is done with the message.
  void Resume(const std::string& error) {
    if (Ended) return;
    if (!error.empty())
      EndWithError(error);
    else
      ReadSome();
  }

  void DeliverText() {
    auto self = Self();
    Core->Poster([self, text = std::move(Text)] {
      std::string error;
      try {
        if (self->OnText && !text.empty()) self->OnText(text);
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "error";
      }
      self->FImpl->OnStrand([error](TImpl& impl) { impl.Resume(error); });
    });
    Text.clear();
  }

  void DeliverBinary() {
    auto self = Self();
    Core->Poster([self] {
      std::string error;
      TFileStream& stream = *self->FImpl->TempStream;
      try {
        stream.SetPosition(0);
        if (self->OnBinary && stream.Size() > 0) self->OnBinary(stream);
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "error";
      }
      // Emptied in every case: the message must not linger in the shared folder.
      if (::ftruncate(stream.Handle(), 0) != 0 && error.empty()) error = "Unable to empty the temporary file";
      try {
        stream.SetPosition(0);
      } catch (const std::exception&) {
      }
      self->FState = kServerStateServing;
      if (self->OnState) self->OnState(kServerStateServing);
      self->FImpl->OnStrand([error](TImpl& impl) { impl.Resume(error); });
    });
  }

  void Unqueue(TWrite& write, std::string error) {
    QueuedBytes -= write.Data.size();
    FinishSend(write.Wait, std::move(error));
  }

  void QueueWrite(TWrite write) {
    if (Ended || Closing) {
      Unqueue(write, "");
      return;
    }
    Writes.push_back(std::move(write));
    if (!Writing) StartWrite();
  }

  void StartWrite() {
    Writing = true;
    TWrite& write = Writes.front();
    Ws.binary(write.Binary);
    auto self = Self();
    Ws.async_write(asio::buffer(write.Data),
                   [self](const beast::error_code& ec, size_t) { self->FImpl->OnWritten(ec); });
  }

  void OnWritten(const beast::error_code& ec) {
    Writing = false;
    TWrite done = std::move(Writes.front());
    Writes.pop_front();
    Unqueue(done, ec ? "Unable to send to the page: " + ec.message() : "");
    if (ec) {
      End();
      return;
    }
    if (!Writes.empty() && !Ended) StartWrite();
  }

  void EndWithError(const std::string& error) {
    if (Core->Logger) Core->Logger->Error("Connection from " + RemoteAddress + " ended: " + error);
    End();
  }

  // Closes the socket at once; frames not yet started are dropped without error.
  void End() {
    {
      std::lock_guard<std::mutex> lock(EndLock);
      if (Ended) return;
      Ended = true;
    }
    if (CloseTimer) CloseTimer->cancel();
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(Ws);
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    while (Writes.size() > (Writing ? 1u : 0u)) {
      Unqueue(Writes.back(), "");
      Writes.pop_back();
    }
    auto self = Self();
    Core->Remove(Owner);
    Core->Poster([self] {
      // Taken out first: what it runs may touch the slots, and it runs once.
      std::function<void()> ended = std::move(self->OnEnded);
      self->OnEnded = nullptr;
      if (ended) {
        try {
          ended();
        } catch (...) {
          // The connection is gone either way; nothing is left to report to.
        }
      }
      self->OnText = nullptr;
      self->OnBinary = nullptr;
    });
  }
};

// ---------------------------------------------------------------------------------------------

THTTPSServerThread::~THTTPSServerThread() = default;

void THTTPSServerThread::SendText(const std::string& text) { Send(false, text); }

void THTTPSServerThread::SendBinary(const std::vector<uint8_t>& bytes) {
  Send(true, std::string(bytes.begin(), bytes.end()));
}

void THTTPSServerThread::Send(bool binary, std::string data) {
  std::shared_ptr<TSendWait> wait;
  {
    std::lock_guard<std::mutex> lock(FImpl->EndLock);
    if (FImpl->Ended) return;
    size_t queued = FImpl->QueuedBytes += data.size();
    // On the connection's own strand nobody can wait for the write: it is queued only.
    if (queued > kSendQueueLimit && !FImpl->Strand.running_in_this_thread()) wait = std::make_shared<TSendWait>();
    // The frame keeps its connection alive until it is written or dropped.
    asio::post(FImpl->Strand, [self = shared_from_this(), write = TWrite{binary, std::move(data), wait}]() mutable {
      self->FImpl->QueueWrite(std::move(write));
    });
  }
  if (!wait) return;
  std::unique_lock<std::mutex> lock(wait->Lock);
  if (!wait->Changed.wait_for(lock, kSendTimeout, [&] { return wait->Finished; }))
    throw EConnectionError("Timed out sending to the page");
  if (!wait->Error.empty()) throw EConnectionError(wait->Error);
}

void THTTPSServerThread::Terminate() {
  FImpl->OnStrand([](TImpl& impl) { impl.End(); });
}

bool THTTPSServerThread::Ended() const {
  std::lock_guard<std::mutex> lock(FImpl->EndLock);
  return FImpl->Ended;
}

const std::string& THTTPSServerThread::Origin() const { return FImpl->Origin; }
const std::string& THTTPSServerThread::RemoteAddress() const { return FImpl->RemoteAddress; }
const std::string& THTTPSServerThread::TempFilePath() const { return FImpl->Temp.Path; }

// ---------------------------------------------------------------------------------------------

void THTTPSServerListeningThread::TCore::ReportState(uint8_t state) {
  auto self = shared_from_this();
  Poster([self, state] {
    self->State = state;
    if (self->OnState) self->OnState(state);
  });
}

void THTTPSServerListeningThread::TCore::Log(const std::string& text, bool toEventLog) {
  if (toEventLog && Logger) Logger->Error(text);
  if (OnLog && !text.empty()) {
    auto self = shared_from_this();
    Poster([self, text] { self->OnLog(text); });
  }
}

void THTTPSServerListeningThread::TCore::Run() {
  ReportState(kServerStateWaitingForPort);
  try {
    WaitForPortFree(Port, [this] {
      if (PortWaitPause) {
        PortWaitPause();
      } else {
        auto until = std::chrono::steady_clock::now() + kPortPollPause;
        while (!Terminated && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (Terminated) throw TStopWaiting{};
    });
  } catch (const TStopWaiting&) {
    return;
  }
  if (Terminated) return;

  beast::error_code ec;
  Acceptor.emplace(AcceptStrand);
  // Asio would open the socket without close-on-exec; children must never inherit it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  if (!ec) {
    Acceptor->assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) Acceptor->non_blocking(true, ec);
  if (!ec) Acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) Acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(Port)), ec);
  if (!ec) Acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (Logger) Logger->Error(std::string(kLogFailedToBind) + " " + std::to_string(Port) + ": " + ec.message());
    Log(kLogFailedToBind, false);
    Acceptor.reset();
    return;
  }
  ReportState(kServerStateServing);
  DoAccept();
  for (auto& io : Ios) Guards.push_back(asio::make_work_guard(*io));
  for (size_t i = 1; i < Ios.size(); ++i) Workers.emplace_back([this, i] { RunIo(*Ios[i]); });
  RunIo(*Ios[0]);
}

void THTTPSServerListeningThread::TCore::RunIo(asio::io_context& io) {
  ++RunningThreads;
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      if (Logger) Logger->Error(std::string("Server thread: ") + e.what());
    }
  }
  --RunningThreads;
}

void THTTPSServerListeningThread::TCore::Stop() {
  std::weak_ptr<TCore> weak = shared_from_this();
  auto stop = [weak] {
    auto self = weak.lock();
    if (!self) return;
    beast::error_code ignored;
    if (self->Acceptor) self->Acceptor->close(ignored);
    if (self->AcceptRetry) self->AcceptRetry->cancel();
    std::vector<std::shared_ptr<THTTPSServerThread>> all;
    {
      std::lock_guard<std::mutex> lock(self->Lock);
      all = self->Connections;
    }
    for (auto& connection : all) connection->Terminate();
    for (auto& guard : self->Guards) guard.reset();
  };
  asio::post(AcceptStrand, stop);
}

void THTTPSServerListeningThread::TCore::DoAccept() {
  if (Terminated || !Acceptor) return;
  auto self = shared_from_this();
  Acceptor->async_wait(tcp::acceptor::wait_read, [self](const beast::error_code& ec) { self->OnReadable(ec); });
}

void THTTPSServerListeningThread::TCore::OnReadable(const beast::error_code& waitError) {
  if (Terminated || waitError == asio::error::operation_aborted || !Acceptor || !Acceptor->is_open()) return;
  beast::error_code ec = waitError;
  int fd = -1;
  if (!ec) {
    // accept4 gives the socket close-on-exec at once (Asio's accept would leave a window).
    fd = ::accept4(Acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
        DoAccept();
        return;
      }
      ec.assign(error, boost::system::system_category());
    }
  }
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than spin.
    AcceptRetry.emplace(AcceptStrand);
    AcceptRetry->expires_after(kAcceptRetryPause);
    auto self = shared_from_this();
    AcceptRetry->async_wait([self](const beast::error_code& e) {
      if (!e) self->DoAccept();
    });
    return;
  }
  TStrand strand = asio::make_strand(*Ios[NextIo++ % Ios.size()]);
  tcp::socket socket(strand);
  beast::error_code assignError;
  socket.assign(tcp::v4(), fd, assignError);
  if (assignError) {
    ::close(fd);
    DoAccept();
    return;
  }
  // A reply and its closing message are two small frames: without this the second waits for
  // the page's delayed acknowledgement of the first.
  beast::error_code noDelayError;
  socket.set_option(tcp::no_delay(true), noDelayError);
  beast::error_code peerError;
  tcp::endpoint peer = socket.remote_endpoint(peerError);
  std::string address = peerError ? std::string() : peer.address().to_string();
  // Loopback needs no look at the interfaces; other addresses are checked against the current ones.
  bool allowed = !peerError && peer.address().is_v4() &&
                 (peer.address().is_loopback() || IsLocalPeerAddress(address, GetLocalIPv4Addresses()));
  if (!allowed) {
    if (!peerError) LogRefusal(address);
    beast::error_code ignored;
    socket.close(ignored);
    DoAccept();
    return;
  }
  try {
    std::shared_ptr<THTTPSServerThread> connection(new THTTPSServerThread());
    connection->FImpl =
        std::make_unique<THTTPSServerThread::TImpl>(shared_from_this(), connection.get(), strand, std::move(socket));
    connection->FImpl->RemoteAddress = address;
    connection->OnLog = OnLog;
    connection->OnRequest = OnRequest;
    connection->OnAccept = OnAccept;
    connection->OnBinary = OnBinary;
    connection->OnText = OnText;
    connection->OnState = OnState;
    {
      std::lock_guard<std::mutex> lock(Lock);
      Connections.push_back(connection);
    }
    asio::post(strand, [connection] { connection->FImpl->Start(); });
  } catch (const std::exception& e) {
    // One connection that cannot be set up (no temporary file) must not stop the server.
    Log(std::string("Unable to serve a connection from ") + address + ": " + e.what(), true);
  }
  DoAccept();
}

void THTTPSServerListeningThread::TCore::LogRefusal(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(RefusalLock);
    auto now = std::chrono::steady_clock::now();
    if (LastRefusalLog != std::chrono::steady_clock::time_point{} && now - LastRefusalLog < kRefusalLogInterval)
      return;
    LastRefusalLog = now;
  }
  if (Logger) Logger->Warning("Refused a connection from " + address + ": not an address of this machine");
}

void THTTPSServerListeningThread::TCore::Remove(const THTTPSServerThread* connection) {
  std::lock_guard<std::mutex> lock(Lock);
  Connections.erase(std::remove_if(Connections.begin(), Connections.end(),
                                   [connection](const auto& c) { return c.get() == connection; }),
                    Connections.end());
}

// ---------------------------------------------------------------------------------------------

THTTPSServerListeningThread::THTTPSServerListeningThread(int port, const TServerCredentials& credentials,
                                                         TMainThreadPoster poster, std::shared_ptr<TEventLog> logger)
    : FPort(port), FCore(std::make_shared<TCore>()) {
  FCore->Port = port;
  FCore->Poster = std::move(poster);
  FCore->Logger = std::move(logger);
  try {
    FCore->Tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(FCore->Tls.native_handle(), TLS1_2_VERSION);
    std::string chain = credentials.CertificatePEM;
    if (!chain.empty() && chain.back() != '\n') chain += '\n';
    chain += credentials.ChainPEM;
    FCore->Tls.use_certificate_chain(asio::buffer(chain));
    FCore->Tls.use_private_key(asio::buffer(credentials.PrivateKeyPEM), ssl::context::pem);
    if (SSL_CTX_check_private_key(FCore->Tls.native_handle()) != 1)
      throw EVelmoraError("the private key does not match the certificate");
  } catch (const boost::system::system_error& e) {
    throw EVelmoraError(std::string("Unable to use the server certificate: ") + e.what());
  }
}

THTTPSServerListeningThread::~THTTPSServerListeningThread() {
  Terminate();
  if (FCore->Thread.joinable()) {
    // Ending a connection only closes its socket; give the strands a moment to finish.
    auto until = std::chrono::steady_clock::now() + kStopWait;
    while (FCore->RunningThreads > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& io : FCore->Ios) io->stop();
    FCore->Thread.join();
    for (auto& worker : FCore->Workers) worker.join();
  }
}

void THTTPSServerListeningThread::Start() {
  FCore->OnLog = OnLog;
  FCore->OnRequest = OnRequest;
  FCore->OnBinary = OnBinary;
  FCore->OnText = OnText;
  FCore->OnState = OnState;
  FCore->OnAccept = OnAccept;
  FCore->PortWaitPause = PortWaitPause;
  TCore* core = FCore.get();
  FCore->Thread = std::thread([core] { core->Run(); });
}

void THTTPSServerListeningThread::Terminate() {
  if (FCore->Terminated.exchange(true)) return;
  FCore->Stop();
}

uint8_t THTTPSServerListeningThread::State() const { return FCore->State; }

size_t THTTPSServerListeningThread::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(FCore->Lock);
  return FCore->Connections.size();
}
