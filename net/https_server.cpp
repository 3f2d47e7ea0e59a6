#include "net/https_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/event_log.h"
#include "base/streams.h"
#include "base/utilities.h"
#include "net/write_combiner.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// TLS handshake plus the upgrade request: a page that stalls longer is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The 101 answer and the close handshake (the refusal's 403 and the page's reply).
constexpr auto kCloseTimeout = std::chrono::seconds(3);
// Reads between messages are small, so an idle connection holds little; a message being
// received is read in larger pieces.
constexpr size_t kIdleRead = 1024;
constexpr size_t kMessageRead = size_t(64) << 10;
// Browsers send cookies with the upgrade request; Beast's 8 KiB default is too small.
constexpr uint32_t kHeaderLimit = 64u << 10;
constexpr auto kRepeatLogInterval = std::chrono::seconds(1);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr auto kPortPollPause = std::chrono::milliseconds(1000);
constexpr auto kStopWait = std::chrono::seconds(5);
// Threads that parse large text messages (and free what they leave).
constexpr int kWorkerThreads = 2;

std::string FormatSSLError(const beast::error_code& ec) {
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  // Reasons from this offset on are alerts the peer sent.
  bool remote = reason >= SSL_AD_REASON_OFFSET;
  return "[ERROR] SSL Error. Code: " + std::to_string(ec.value()) + ", IsFatal: " + BoolToText(true) +
         ", Remote: " + BoolToText(remote);
}

std::string MiBText(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t(1) << 19)) >> 20) + " MiB";
}

struct TStopWaiting {};

// A temporary file that cannot be made, with the system's reason.
struct ETempFileError : EVelmoraError {
  ETempFileError(const std::string& message, int error) : EVelmoraError(message), Error(error) {}
  int Error;
};

// What a close frame's reason may hold.
constexpr size_t kMaxCloseReason = 123;

struct TWrite {
  bool Binary;
  std::string Data;
};

// A connection's part of a budget. Guarded by the budget's lock; once condemned (the
// connection is ending) it counts nothing more.
struct TShare {
  uint64_t Held = 0;
  bool Condemned = false;
};

// Bytes that all connections together may make the server hold of one kind.
struct TBudget {
  explicit TBudget(uint64_t limit) : Limit(limit) {}
  // True when the total has passed the limit.
  bool Charge(TShare& share, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(Lock);
    if (share.Condemned) return false;
    share.Held += bytes;
    Total += bytes;
    return Total > Limit;
  }
  void Release(TShare& share, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(Lock);
    if (share.Condemned) return;
    bytes = std::min(bytes, share.Held);
    share.Held -= bytes;
    Total -= bytes;
  }
  void ReleaseAll(TShare& share) { Release(share, UINT64_MAX); }
  // Caller holds Lock.
  void CondemnLocked(TShare& share) {
    Total -= share.Held;
    share.Held = 0;
    share.Condemned = true;
  }
  void Condemn(TShare& share) {
    std::lock_guard<std::mutex> lock(Lock);
    CondemnLocked(share);
  }

  uint64_t Limit;
  std::mutex Lock;
  uint64_t Total = 0;
};

// A log line that can come in floods (a burst of connects): written at most once a second,
// with the count of the ones left out.
class TRepeatedLog {
 public:
  void Write(TEventLog* log, const std::string& text) {
    size_t skipped;
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto now = std::chrono::steady_clock::now();
      if (FLast != std::chrono::steady_clock::time_point{} && now - FLast < kRepeatLogInterval) {
        ++FSkipped;
        return;
      }
      FLast = now;
      skipped = std::exchange(FSkipped, 0);
    }
    if (log)
      log->Warning(text + (skipped ? " (and " + std::to_string(skipped) + " more since the last such entry)" : ""));
  }

 private:
  std::mutex FLock;
  std::chrono::steady_clock::time_point FLast{};
  size_t FSkipped = 0;
};

using TStrand = asio::strand<asio::io_context::executor_type>;
using TWebSocket = websocket::stream<beast::ssl_stream<TWriteCombiner<beast::tcp_stream>>>;

// The folder of the connections' temporary files, opened once; every file is made and removed
// through it, never by a path that someone could change meanwhile.
struct TTempFolder {
  std::string Path;  // with a trailing "/"
  TUniqueFd Dir;
  bool Made = false;  // a private folder of this run, removed at its end
  std::atomic<uint64_t> Next{1};

  // Opens (making it when missing) a folder of this user that only this user can enter.
  static std::optional<TUniqueFd> OpenPrivate(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    TUniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.Get(), &st) != 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
      error = "it belongs to another user";
      return std::nullopt;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.Get(), 0700) != 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    return dir;
  }

  // The configured folder; a private one in the temporary folder when that is empty or
  // cannot be used. Returns the reason the configured one was not taken.
  std::string Open(const std::string& configured) {
    std::string error;
    if (!configured.empty()) {
      if (auto dir = OpenPrivate(configured, error)) {
        Dir = std::move(*dir);
        Path = configured.back() == '/' ? configured : configured + "/";
        RemoveEntries();  // left by a run that did not end normally
        return "";
      }
      error = "Unable to use the folder \"" + configured + "\" for temporary files: " + error;
    }
    std::string pattern = GetTempDir() + "vlmr4-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::string reason = std::strerror(errno);
      return (error.empty() ? "" : error + "; ") + "Unable to make a folder for temporary files in " +
             GetTempDir() + ": " + reason;
    }
    std::string unused;
    if (auto dir = OpenPrivate(pattern, unused)) {
      Dir = std::move(*dir);
      Path = pattern + "/";
      Made = true;
    }
    return error;
  }

  void RemoveEntries() {
    if (!Dir) return;
    int copy = ::fcntl(Dir.Get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
      if (copy >= 0) ::close(copy);
      return;
    }
    while (dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name.rfind(kTempFilePrefix, 0) == 0) ::unlinkat(Dir.Get(), name.c_str(), 0);
    }
    ::closedir(listing);
  }

  // A private folder of this run goes with its last file; a configured one stays.
  void Close() {
    if (Made) RemoveEntries();
    Dir.Reset();
    if (Made) ::rmdir(Path.c_str());
    Made = false;
  }
  ~TTempFolder() { Close(); }
};

// The temporary file of the binary message being received.
struct TTempMessage {
  TUniqueFd Fd;
  std::string Name, Path;
  int64_t Size = 0;
  std::unique_ptr<TFileStream> Stream;  // over Fd, which stays owned here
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
  using TImpl = THTTPSServerThread::TImpl;

  // One I/O context per thread, connections spread over them in turn: a connection's handlers
  // then stay on one thread, which keeps hand-overs to and from the main thread short.
  std::vector<std::unique_ptr<asio::io_context>> Ios = MakeIoContexts();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Guards;
  size_t NextIo = 0;  // acceptor strand only
  asio::thread_pool Workers{kWorkerThreads};
  ssl::context Tls{ssl::context::tls_server};
  TMainThreadPoster Poster;
  std::shared_ptr<TEventLog> Logger;
  int Port = 0;
  TServerLimits Limits;
  size_t MaxConnections = 0;  // Limits.MaxConnections, lowered to the descriptor limit
  std::string TempFolderSetting;
  TTempFolder Temp;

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
  // What ended connections freed stays with the allocator's arenas of the threads that used it
  // unless it is handed back: a flood of connections left the agent hundreds of MiB larger for
  // good. A second after connections end (at most once a second) free pages go back.
  std::optional<asio::steady_timer> TrimTimer;
  std::atomic<bool> TrimScheduled{false};
  std::atomic<bool> Terminated{false};
  std::atomic<int> RunningThreads{0};
  // Set when Run() returns: until then its set-up may still be on the way to the event loop,
  // with the stop step already queued for that loop.
  std::atomic<bool> RunReturned{false};
  std::thread Thread;
  std::vector<std::thread> IoThreads;
  TRepeatedLog RefusalLog, FullLog, EvictionLog;

  // Bytes held for all connections: text messages being received or handled, data waiting to
  // be sent, temporary files.
  std::optional<TBudget> TextBudget, UnsentBudget, TempBudget;

  mutable std::mutex Lock;  // guards Connections, Handshakes, Closing and each connection's place in them
  // Every connection whose socket is open, those dropped and not yet closed among them.
  std::vector<std::shared_ptr<THTTPSServerThread>> Connections;
  std::list<THTTPSServerThread*> Handshakes;  // oldest first
  size_t Closing = 0;  // dropped from Handshakes, their sockets not yet closed

  uint8_t State = kServerStateWaitingForPort;  // main thread

  // Closed once the loops and workers have finished for good: a step posted to them later
  // would wait there forever, keeping its connection and, through it, this core.
  std::mutex GateLock;
  bool GateClosed = false;

  // Posts fn unless the gate is closed. A step that is dropped goes with the parameter, after
  // the lock is released (it may hold the last reference to this core).
  template <class E, class F>
  void PostUnlessClosed(E& executor, F fn) {
    std::lock_guard<std::mutex> lock(GateLock);
    if (!GateClosed) asio::post(executor, std::move(fn));
  }

  void Run();
  static std::vector<std::unique_ptr<asio::io_context>> MakeIoContexts() {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    return contexts;
  }
  void RunIo(asio::io_context& io);
  void DrainStoppedLoops(std::chrono::steady_clock::duration within);
  void Stop();
  void ReportState(uint8_t state);
  void Log(const std::string& text, bool toEventLog);
  void DoAccept();
  void OnReadable(const beast::error_code& ec);
  void Admit(tcp::socket socket, TStrand strand, const std::string& address);
  // Ends the connection holding the most of a budget that has passed its limit.
  void EndLargest(TBudget& budget, TShare TImpl::*share, const std::string& what);
  void Remove(const THTTPSServerThread* connection);
  void TrimSoon();
  void LeaveHandshakes(TImpl& impl);
};

// ---------------------------------------------------------------------------------------------
// One connection's network side; every member below is used on its strand only, except where
// marked.

struct THTTPSServerThread::TImpl {
  using TCore = THTTPSServerListeningThread::TCore;

  std::shared_ptr<TCore> Core;  // first: outlives the stream
  THTTPSServerThread* Owner;
  TStrand Strand;
  TWebSocket Ws;
  beast::flat_buffer Buffer;  // the upgrade request; emptied after it
  std::optional<http::request_parser<http::empty_body>> Parser;
  std::string Origin, RemoteAddress;  // written before the accept question, then read-only
  TTempMessage Temp;  // strand while reading, main thread while handing over
  mutable std::mutex TempPathLock;  // Temp.Path, for TempFilePath on any thread
  char IdleBuffer[kIdleRead];
  std::unique_ptr<char[]> MessageBuffer;  // while a message is being received
  bool InMessage = false;
  std::string Text;
  // The accept step's copy of OnTextPrepare, so a worker never reads the main thread's slot.
  std::function<std::function<void()>(const std::string&)> TextPrepare;
  bool Delivering = false;  // a message is with the main thread (which may read Temp)
  bool AskedMainThread = false;
  std::atomic<bool> StatePosted{false};
  std::deque<TWrite> Writes;
  bool Writing = false;
  bool Closing = false;
  // While the accept question is open a read is already under way, so that a page that goes
  // away is noticed (and its question withdrawn); what it reads waits for the answer.
  bool Answered = false;
  struct TEarlyRead {
    const char* Data;
    size_t Count;
  };
  std::optional<TEarlyRead> EarlyRead;
  std::optional<asio::steady_timer> CloseTimer;
  // Bounds the TLS handshake and the upgrade request. A timer of its own rather than the TCP
  // stream's expiry: that one cannot be cleared while a write is still going out (the end of
  // the handshake often is), and it would later cut off a slow write of the open connection.
  std::optional<asio::steady_timer> HandshakeTimer;

  // Guarded by the core's Lock.
  bool InHandshakes = false;
  bool Evicted = false;  // dropped to make room; counted in Closing until its socket closes
  std::list<THTTPSServerThread*>::iterator HandshakeEntry;
  // Guarded by the budgets' locks.
  TShare TextShare, UnsentShare, TempShare;

  mutable std::mutex EndLock;  // orders sends against the end
  // Frames handed over and not yet taken by the strand (guarded by EndLock): a burst of frames
  // from one step costs the strand one posted step, not one each.
  std::vector<TWrite> Handed;
  bool Ended = false;
  bool Ending = false;  // its end is on the way: later frames are dropped
  // Sizes of the frames handed to Send and not yet written or dropped, oldest first.
  std::deque<size_t> Unsent;
  size_t UnsentBytes = 0;

  TImpl(std::shared_ptr<TCore> core, THTTPSServerThread* owner, TStrand strand, tcp::socket socket)
      : Core(std::move(core)), Owner(owner), Strand(strand), Ws(std::move(socket), Core->Tls) {}

  std::shared_ptr<THTTPSServerThread> Self() { return Owner->shared_from_this(); }
  const TServerLimits& Limits() const { return Core->Limits; }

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
    Ws.next_layer().next_layer().SetOwner(self, [this] { return !Writes.empty(); });
    HandshakeTimer.emplace(Strand);
    HandshakeTimer->expires_after(kHandshakeTimeout);
    HandshakeTimer->async_wait([self](const beast::error_code& ec) {
      if (!ec) self->FImpl->End();
    });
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
    HandshakeTimer->cancel();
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
    Ws.read_message_max(0);  // messages are limited below, by kind
    Ws.auto_fragment(false);
    Ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    auto self = Self();
    Ws.async_accept(request, [self](const beast::error_code& ec) { self->FImpl->OnUpgraded(ec); });
  }

  // The answer to one accept question, on the main thread: the first answer counts (a later
  // one, or an error after it, changes nothing), and one that never comes refuses when the
  // last copy of the completion goes.
  struct TAcceptDecision {
    std::shared_ptr<THTTPSServerThread> Connection;
    std::atomic<bool> Given{false};

    explicit TAcceptDecision(std::shared_ptr<THTTPSServerThread> connection) : Connection(std::move(connection)) {}
    ~TAcceptDecision() {
      if (!Given) Hand(false, "", nullptr);
    }
    void Answer(bool accepted) {
      if (Given.exchange(true)) return;
      std::function<std::function<void()>(const std::string&)> prepare;
      if (accepted && Connection->OnText) prepare = Connection->OnTextPrepare;
      Hand(accepted, "", std::move(prepare));
    }
    void Fail(const std::string& error) {
      if (!Given.exchange(true)) Hand(false, error, nullptr);
    }
    void Hand(bool accepted, std::string error, std::function<std::function<void()>(const std::string&)> prepare) {
      Connection->FImpl->OnStrand([accepted, error = std::move(error), prepare = std::move(prepare)](
                                      TImpl& impl) mutable { impl.OnAnswer(accepted, error, std::move(prepare)); });
    }
  };

  void OnUpgraded(const beast::error_code& ec) {
    Parser.reset();
    Buffer = beast::flat_buffer();
    if (ec) {
      End();
      return;
    }
    Core->LeaveHandshakes(*this);
    AskedMainThread = true;
    auto self = Self();
    Core->Poster([self] {
      auto decision = std::make_shared<TAcceptDecision>(self);
      try {
        if (self->OnAccept)
          self->OnAccept(self->FImpl->Origin, self, [decision](bool accepted) { decision->Answer(accepted); });
        else
          decision->Answer(false);
      } catch (const std::exception& e) {
        decision->Fail(e.what());
      }
    });
    // A page that says goodbye before the answer needs no close handshake: it has gone.
    Ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && !Answered) OnStrand([](TImpl& impl) { impl.End(); });
    });
    ReadSome();
  }

  void OnAnswer(bool accepted, const std::string& error,
                std::function<std::function<void()>(const std::string&)> prepare) {
    Answered = true;
    if (Ended) return;
    if (!error.empty()) {
      EndWithError(error);
      return;
    }
    if (accepted) {
      TextPrepare = std::move(prepare);
      // The read started with the question goes on; one that already arrived is taken now.
      if (EarlyRead) {
        TEarlyRead early = *EarlyRead;
        EarlyRead.reset();
        OnRead({}, early.Data, early.Count);
      }
      return;
    }
    // Refused: the close frame carries the HTTP status.
    CloseWith(websocket::close_reason(403));
  }

  // Sends a close frame (frames not yet started are dropped); the page's close reply, or the
  // time-out, ends the connection, and the TCP connection is dropped so the page sees it.
  void CloseWith(const websocket::close_reason& reason) {
    Closing = true;
    // The close is bounded by the timer below only: Beast's own time-out would reach a read
    // still under way (from the accept question), which Beast does not allow for.
    Ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    auto self = Self();
    CloseTimer.emplace(Strand);
    CloseTimer->expires_after(kCloseTimeout + std::chrono::seconds(1));
    CloseTimer->async_wait([self](const beast::error_code& ec) {
      if (!ec) self->FImpl->End();
    });
    Ws.async_close(reason, [self](const beast::error_code&) { self->FImpl->End(); });
  }

  // Ends a connection whose page is told why: a close frame with the code and the reason (at
  // most the 123 bytes a close frame holds), and a line in the event log.
  void EndWithClose(websocket::close_code code, std::string reason, const std::string& logged) {
    if (Ended || Closing) return;
    if (Core->Logger) Core->Logger->Error("Connection from " + RemoteAddress + " ended: " + logged);
    Text = std::string();
    Core->TextBudget->ReleaseAll(TextShare);
    RemoveTempFile();
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    CloseWith(websocket::close_reason(code, reason));
  }

  void ReadSome() {
    char* into = IdleBuffer;
    size_t size = kIdleRead;
    if (!InMessage) MessageBuffer.reset();  // no read uses it now
    if (InMessage) {
      if (!MessageBuffer) MessageBuffer.reset(new char[kMessageRead]);
      into = MessageBuffer.get();
      size = kMessageRead;
    }
    auto self = Self();
    Ws.async_read_some(asio::buffer(into, size), [self, into](const beast::error_code& ec, size_t count) {
      self->FImpl->OnRead(ec, into, count);
    });
  }

  void OnRead(const beast::error_code& ec, const char* data, size_t count) {
    if (ec) {
      End();
      return;
    }
    if (!Answered) {
      EarlyRead = TEarlyRead{data, count};
      return;
    }
    InMessage = !Ws.is_message_done();
    if (Ws.got_text()) {
      if (Text.size() + count > Limits().MaxTextMessage) {
        const std::string why = "text message larger than " + MiBText(Limits().MaxTextMessage);
        EndWithClose(websocket::close_code::too_big, why, why);
        return;
      }
      Text.append(data, count);
      if (Core->TextBudget->Charge(TextShare, count))
        Core->EndLargest(*Core->TextBudget, &TImpl::TextShare,
                         "text messages held for all connections passed " + MiBText(Limits().TextBudget));
      if (!InMessage) {
        DeliverText();
        return;
      }
      ReadSome();
      return;
    }
    ReportReceiving();
    if (Temp.Size + static_cast<int64_t>(count) > Limits().MaxBinaryMessage) {
      const std::string why =
          "binary message larger than " + MiBText(static_cast<uint64_t>(Limits().MaxBinaryMessage));
      EndWithClose(websocket::close_code::too_big, why, why);
      return;
    }
    if (count > 0) {
      // A full disk (or no inode left) is the agent's trouble, not the page's: it is told so.
      int error = 0;
      std::string failed;
      try {
        if (!Temp.Stream) OpenTempFile();
        if (!WriteAll(Temp.Fd.Get(), data, count)) {
          error = errno;
          failed = "Unable to write to \"" + Temp.Path + "\": " + std::strerror(error);
        }
      } catch (const ETempFileError& e) {
        error = e.Error;
        failed = e.what();
      } catch (const std::exception& e) {
        failed = e.what();
      }
      if (!failed.empty()) {
        EndWithClose(websocket::close_code::internal_error, error ? std::strerror(error) : failed,
                     "temporary file: " + failed);
        return;
      }
      Temp.Size += static_cast<int64_t>(count);
    }
    if (Core->TempBudget->Charge(TempShare, count))
      Core->EndLargest(*Core->TempBudget, &TImpl::TempShare,
                       "binary messages held for all connections passed " +
                           MiBText(static_cast<uint64_t>(Limits().TempBudget)));
    if (!InMessage) {
      DeliverBinary();
      return;
    }
    ReadSome();
  }

  void OpenTempFile() {
    TTempFolder& folder = Core->Temp;
    if (!folder.Dir) throw EVelmoraError("no folder for temporary files");
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = kTempFilePrefix + std::to_string(folder.Next++);
      TUniqueFd fd(::openat(folder.Dir.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) {
        const int error = errno;
        if (error == EEXIST) continue;
        throw ETempFileError("Unable to create file \"" + folder.Path + name + "\": " + std::strerror(error), error);
      }
      Temp.Stream = std::make_unique<TFileStream>(fd.Get(), false);
      Temp.Fd = std::move(fd);
      Temp.Name = name;
      Temp.Size = 0;
      std::lock_guard<std::mutex> lock(TempPathLock);
      Temp.Path = folder.Path + name;
      return;
    }
    throw EVelmoraError("Unable to create a temporary file in " + folder.Path);
  }

  // Not while the main thread reads the file: the hand-over's end removes it then.
  void RemoveTempFile() {
    if (!Delivering) RemoveTempFileNow();
  }
  void RemoveTempFileNow() {
    if (!Temp.Fd) return;
    ::unlinkat(Core->Temp.Dir.Get(), Temp.Name.c_str(), 0);
    std::lock_guard<std::mutex> lock(TempPathLock);
    Temp = TTempMessage();
    Core->TempBudget->ReleaseAll(TempShare);
  }

  ~TImpl() { RemoveTempFileNow(); }

  // The tray shows that data arrives; one report at a time waits for the main thread.
  void ReportReceiving() {
    if (StatePosted.exchange(true)) return;
    auto self = Self();
    Core->Poster([self] {
      self->FImpl->StatePosted = false;
      self->FState = kServerStateReceivingBinary;
      if (self->OnState) self->OnState(kServerStateReceivingBinary);
    });
  }

  // Runs ended or not (it removes the message's temporary file); once the server has gone, the
  // clearing of its temporary folder does that instead.
  void ResumeLater(const std::shared_ptr<THTTPSServerThread>& self, const std::string& error) {
    Core->PostUnlessClosed(Strand, [self, error] { self->FImpl->Resume(error); });
  }

  // Reading resumes when the main thread is done with the message.
  void Resume(const std::string& error) {
    Delivering = false;
    Core->TextBudget->ReleaseAll(TextShare);
    RemoveTempFile();
    if (Ended) return;
    if (!error.empty())
      EndWithError(error);
    else
      ReadSome();
  }

  static std::string ErrorText(const std::exception& e) {
    std::string error = e.what();
    return error.empty() ? "error" : error;
  }

  void DeliverText() {
    auto self = Self();
    Delivering = true;
    std::string text = std::move(Text);
    Text = std::string();
    if (TextPrepare && text.size() >= Limits().OffMainTextSize) {
      Core->PostUnlessClosed(Core->Workers, [self, prepare = TextPrepare, text = std::move(text)]() mutable {
        std::function<void()> step;
        std::string error;
        try {
          step = prepare(text);
        } catch (const std::exception& e) {
          error = ErrorText(e);
        }
        text = std::string();
        prepare = nullptr;
        if (!error.empty()) {
          self->FImpl->ResumeLater(self, error);
          return;
        }
        self->FImpl->Core->Poster([self, step = std::move(step)]() mutable {
          std::string error;
          try {
            // Like OnText: nothing once the connection's end has reached the main thread.
            if (step && self->OnText) step();
          } catch (const std::exception& e) {
            error = ErrorText(e);
          }
          // What the step holds (a parsed message) may be large: freed off the main thread.
          TCore& core = *self->FImpl->Core;
          core.PostUnlessClosed(core.Workers, [self, step = std::move(step), error]() mutable {
            step = nullptr;
            self->FImpl->ResumeLater(self, error);
          });
        });
      });
      return;
    }
    Core->Poster([self, text = std::move(text)] {
      std::string error;
      try {
        if (self->OnText && !text.empty()) self->OnText(text);
      } catch (const std::exception& e) {
        error = ErrorText(e);
      }
      self->FImpl->ResumeLater(self, error);
    });
  }

  void DeliverBinary() {
    auto self = Self();
    Delivering = true;
    Core->Poster([self] {
      std::string error;
      TImpl& impl = *self->FImpl;
      try {
        if (impl.Temp.Stream) {
          impl.Temp.Stream->SetPosition(0);
          if (self->OnBinary && impl.Temp.Size > 0) self->OnBinary(*impl.Temp.Stream);
        }
      } catch (const std::exception& e) {
        error = ErrorText(e);
      }
      self->FState = kServerStateServing;
      if (self->OnState) self->OnState(kServerStateServing);
      impl.ResumeLater(self, error);
    });
  }

  // Takes a frame from any thread and never waits for the socket: a sender may hold locks that
  // others need (a dispatcher's send lock, a handler's job map). False when the page has
  // stopped reading (more than UnsentLimit waits behind its oldest unsent frame): the frame is
  // dropped and the connection is to be ended.
  bool Queue(bool binary, std::string data) {
    std::lock_guard<std::mutex> lock(EndLock);
    if (Ended || Ending) return true;
    size_t behindOldest = Unsent.empty() ? 0 : UnsentBytes - Unsent.front();
    if (behindOldest > Limits().UnsentLimit) {
      Ending = true;
      return false;
    }
    size_t size = data.size();
    Unsent.push_back(size);
    UnsentBytes += size;
    bool overBudget = Core->UnsentBudget->Charge(UnsentShare, size);
    Handed.push_back(TWrite{binary, std::move(data)});
    if (Handed.size() == 1) {
      // The step keeps its connection alive until its frames are written or dropped.
      Core->PostUnlessClosed(Strand, [self = Self()] { self->FImpl->TakeHanded(); });
    }
    if (overBudget)
      Core->PostUnlessClosed(Core->AcceptStrand, [core = Core] {
        core->EndLargest(*core->UnsentBudget, &TImpl::UnsentShare,
                         "data waiting to be sent to all connections passed " + MiBText(core->Limits.UnsentBudget));
      });
    return true;
  }

  void Unqueue(TWrite& write) {
    {
      std::lock_guard<std::mutex> lock(EndLock);
      if (!Unsent.empty()) {
        UnsentBytes -= Unsent.front();
        Unsent.pop_front();
      }
    }
    Core->UnsentBudget->Release(UnsentShare, write.Data.size());
  }

  void TakeHanded() {
    std::vector<TWrite> handed;
    {
      std::lock_guard<std::mutex> lock(EndLock);
      handed.swap(Handed);
    }
    for (TWrite& write : handed) QueueWrite(std::move(write));
  }

  void QueueWrite(TWrite write) {
    if (Ended || Closing) {
      Unqueue(write);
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
    Unqueue(done);
    if (ec) {
      End();
      return;
    }
    if (!Writes.empty() && !Ended) StartWrite();
  }

  void EndWithError(const std::string& error) {
    if (Ended) return;  // written on this strand only
    if (Core->Logger) Core->Logger->Error("Connection from " + RemoteAddress + " ended: " + error);
    End();
  }

  // Closes the socket at once; frames not yet started are dropped without error.
  void End() {
    {
      std::lock_guard<std::mutex> lock(EndLock);
      if (Ended) return;
      Ended = true;
      Unsent.clear();
      UnsentBytes = 0;
    }
    Core->UnsentBudget->Condemn(UnsentShare);
    Core->TextBudget->Condemn(TextShare);
    if (CloseTimer) CloseTimer->cancel();
    if (HandshakeTimer) HandshakeTimer->cancel();
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(Ws);
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    while (Writes.size() > (Writing ? 1u : 0u)) Writes.pop_back();
    Text = std::string();
    TextPrepare = nullptr;
    RemoveTempFile();
    Core->Remove(Owner);
    if (!AskedMainThread) {
      // The main thread has never seen this connection: its slots can be let go here.
      Owner->OnText = nullptr;
      Owner->OnBinary = nullptr;
      Owner->OnEnded = nullptr;
      Owner->OnTextPrepare = nullptr;
      return;
    }
    auto self = Self();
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
      self->OnTextPrepare = nullptr;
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
  TImpl& impl = *FImpl;
  if (!impl.Queue(binary, std::move(data))) {
    // Ended on its strand; this frame and every later one are dropped.
    std::string reason = "more than " + MiBText(impl.Limits().UnsentLimit) + " waiting to be sent (the page does not read)";
    impl.OnStrand([reason](TImpl& i) { i.EndWithError(reason); });
  }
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
std::string THTTPSServerThread::TempFilePath() const {
  std::lock_guard<std::mutex> lock(FImpl->TempPathLock);
  return FImpl->Temp.Path;
}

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
  struct TReturned {
    std::atomic<bool>& Flag;
    ~TReturned() { Flag = true; }
  } returned{RunReturned};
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

  std::string tempError = Temp.Open(TempFolderSetting);
  if (!tempError.empty() && Logger) Logger->Error(tempError);
  rlimit files{};
  MaxConnections = Limits.MaxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    MaxConnections = std::min<size_t>(MaxConnections, std::max<rlim_t>(files.rlim_cur / 2, 1));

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
  for (size_t i = 1; i < Ios.size(); ++i) IoThreads.emplace_back([this, i] { RunIo(*Ios[i]); });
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

// Runs what stopped loops still hold (steps posted before the gate closed, and what a stop that
// outlasted its wait left: the steps that end connections, handlers of cancelled operations):
// each holds a connection, which holds this core. Runs on the stopping thread once the loops'
// own threads and the workers are gone.
void THTTPSServerListeningThread::TCore::DrainStoppedLoops(std::chrono::steady_clock::duration within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (auto& io : Ios) io->restart();
  for (;;) {
    bool busy = false;
    for (auto& io : Ios) {
      io->poll();
      busy = busy || !io->stopped();  // a loop stops by itself once it is out of work
    }
    if (!busy || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void THTTPSServerListeningThread::TCore::Stop() {
  std::weak_ptr<TCore> weak = shared_from_this();
  auto stop = [weak] {
    auto self = weak.lock();
    if (!self) return;
    beast::error_code ignored;
    if (self->Acceptor) self->Acceptor->close(ignored);
    if (self->AcceptRetry) self->AcceptRetry->cancel();
    if (self->TrimTimer) self->TrimTimer->cancel();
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
  TUniqueFd fd;
  if (!ec) {
    // accept4 gives the socket close-on-exec at once (Asio's accept would leave a window).
    fd = TUniqueFd(::accept4(Acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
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
  socket.assign(tcp::v4(), fd.Get(), assignError);
  if (assignError) {
    DoAccept();
    return;
  }
  fd.Release();  // the socket owns it now
  // A reply and its closing message are two small frames: without this the second would wait
  // for the page's delayed acknowledgement of the first (they mostly leave together anyway, in
  // one write; see TWriteCombiner).
  beast::error_code noDelayError;
  socket.set_option(tcp::no_delay(true), noDelayError);
  beast::error_code peerError;
  tcp::endpoint peer = socket.remote_endpoint(peerError);
  std::string address = peerError ? std::string() : peer.address().to_string();
  // Loopback needs no look at the interfaces; other addresses are checked against the current ones.
  bool allowed = !peerError && peer.address().is_v4() &&
                 (peer.address().is_loopback() || IsLocalPeerAddress(address, GetLocalIPv4Addresses()));
  if (!allowed) {
    if (!peerError)
      RefusalLog.Write(Logger.get(), "Refused a connection from " + address + ": not an address of this machine");
    beast::error_code ignored;
    socket.close(ignored);
    DoAccept();
    return;
  }
  Admit(std::move(socket), strand, address);
  DoAccept();
}

// Makes room for a new connection (dropping the oldest unfinished handshake when too many are
// unfinished, or when every place is taken) and starts it; refuses it when all places are
// taken by established connections. A dropped connection keeps its place until its socket is
// closed (on its own strand, later): a flood of connects then meets the limit instead of
// piling up sockets that are on their way out; at most MaxHandshakes of them may be closing.
void THTTPSServerListeningThread::TCore::Admit(tcp::socket socket, TStrand strand, const std::string& address) {
  std::shared_ptr<THTTPSServerThread> evicted;
  std::string evictedBecause;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(Lock);
    const size_t live = Connections.size() - Closing;
    if (Handshakes.size() >= Limits.MaxHandshakes)
      evictedBecause = std::to_string(Handshakes.size()) + " handshakes were unfinished, the most there may be";
    else if (live >= MaxConnections)
      evictedBecause = "all " + std::to_string(MaxConnections) + " places for connections were taken";
    if (!evictedBecause.empty() && !Handshakes.empty() && Closing < Limits.MaxHandshakes) {
      THTTPSServerThread* oldest = Handshakes.front();
      oldest->FImpl->InHandshakes = false;
      oldest->FImpl->Evicted = true;
      ++Closing;
      Handshakes.pop_front();
      for (const auto& connection : Connections) {
        if (connection.get() == oldest) {
          evicted = connection;
          break;
        }
      }
    }
    full = Connections.size() - Closing >= MaxConnections || Handshakes.size() >= Limits.MaxHandshakes;
  }
  if (evicted) {
    EvictionLog.Write(Logger.get(), "Dropped a connection from " + evicted->FImpl->RemoteAddress +
                                        " that had not finished its TLS handshake and upgrade request: " +
                                        evictedBecause);
    evicted->Terminate();
  }
  if (full) {
    FullLog.Write(Logger.get(), "Refused a connection from " + address + ": " + std::to_string(MaxConnections) +
                                    " connections are open, the most there may be");
    beast::error_code ignored;
    socket.close(ignored);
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
      connection->FImpl->HandshakeEntry = Handshakes.insert(Handshakes.end(), connection.get());
      connection->FImpl->InHandshakes = true;
    }
    asio::post(strand, [connection] { connection->FImpl->Start(); });
  } catch (const std::exception& e) {
    // One connection that cannot be set up must not stop the server.
    Log(std::string("Unable to serve a connection from ") + address + ": " + e.what(), true);
  }
}

void THTTPSServerListeningThread::TCore::EndLargest(TBudget& budget, TShare TImpl::*share, const std::string& what) {
  std::shared_ptr<THTTPSServerThread> victim;
  uint64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(Lock);
    std::lock_guard<std::mutex> budgetLock(budget.Lock);
    if (budget.Total <= budget.Limit) return;  // another caller made room meanwhile
    for (const auto& connection : Connections) {
      TShare& s = connection->FImpl.get()->*share;
      if (!s.Condemned && s.Held > held) {
        held = s.Held;
        victim = connection;
      }
    }
    // Its bytes leave the total now, so the next charge does not pick it again.
    if (victim) budget.CondemnLocked(victim->FImpl.get()->*share);
  }
  if (!victim) return;
  std::string reason = what + "; this connection held the most (" + MiBText(held) + ")";
  victim->FImpl->OnStrand([reason](TImpl& impl) { impl.EndWithError(reason); });
}

void THTTPSServerListeningThread::TCore::LeaveHandshakes(TImpl& impl) {
  std::lock_guard<std::mutex> lock(Lock);
  if (!impl.InHandshakes) return;
  Handshakes.erase(impl.HandshakeEntry);
  impl.InHandshakes = false;
}

void THTTPSServerListeningThread::TCore::Remove(const THTTPSServerThread* connection) {
  LeaveHandshakes(*connection->FImpl);
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (connection->FImpl->Evicted) {
      connection->FImpl->Evicted = false;
      --Closing;
    }
    Connections.erase(std::remove_if(Connections.begin(), Connections.end(),
                                     [connection](const auto& c) { return c.get() == connection; }),
                      Connections.end());
  }
  TrimSoon();
}

void THTTPSServerListeningThread::TCore::TrimSoon() {
  if (Terminated || TrimScheduled.exchange(true)) return;
  std::weak_ptr<TCore> weak = shared_from_this();
  PostUnlessClosed(AcceptStrand, [weak] {
    auto self = weak.lock();
    if (!self || self->Terminated) return;
    self->TrimTimer.emplace(self->AcceptStrand);
    self->TrimTimer->expires_after(std::chrono::seconds(1));
    self->TrimTimer->async_wait([weak](const beast::error_code& ec) {
      auto core = weak.lock();
      if (!core) return;
      core->TrimScheduled = false;
      // On a worker: it takes the arenas' locks for a few milliseconds.
      if (!ec) core->PostUnlessClosed(core->Workers, [] { ::malloc_trim(0); });
    });
  });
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
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(FCore->Tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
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
    while ((!FCore->RunReturned || FCore->RunningThreads > 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& io : FCore->Ios) io->stop();
    FCore->Thread.join();
    for (auto& thread : FCore->IoThreads) thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(FCore->GateLock);
    FCore->GateClosed = true;
  }
  FCore->Workers.join();
  FCore->DrainStoppedLoops(kStopWait);
  FCore->Temp.Close();
}

void THTTPSServerListeningThread::Start() {
  FCore->OnLog = OnLog;
  FCore->OnRequest = OnRequest;
  FCore->OnBinary = OnBinary;
  FCore->OnText = OnText;
  FCore->OnState = OnState;
  FCore->OnAccept = OnAccept;
  FCore->PortWaitPause = PortWaitPause;
  FCore->Limits = Limits;
  FCore->TempFolderSetting = TempFolder;
  FCore->TextBudget.emplace(Limits.TextBudget);
  FCore->UnsentBudget.emplace(Limits.UnsentBudget);
  FCore->TempBudget.emplace(static_cast<uint64_t>(Limits.TempBudget));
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
