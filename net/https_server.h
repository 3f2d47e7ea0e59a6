#pragma once
// THTTPSServerListeningThread and THTTPSServerThread: the agent's TLS WebSocket server.
//
// The listening thread waits until the port is free, listens on every local IPv4 address and
// accepts connections from this machine only; each accepted socket becomes one
// THTTPSServerThread (a TConnection): TLS handshake, the HTTP upgrade request with its
// "Origin", the accept question, then text and binary messages.
//
// Threads: network work runs on a small pool of I/O threads, one strand per connection; it
// never blocks on the main thread. Every event (state change, log text, request, accept
// question, message) runs on the main thread through the injected poster, and a connection
// reads nothing more until the main thread is done with its accept question or message. Large
// text messages are first prepared (parsed) on two worker threads, when the connection has an
// OnTextPrepare. SendText/SendBinary may be called from any thread.
//
// Events are set before Start() and not changed afterwards; the listener copies them into each
// connection. Ownership: the creator owns the listener; connections are shared (the accept
// handler's dispatcher keeps its connection); when a connection ends it calls OnEnded on the
// main thread, then clears OnText, OnBinary, OnTextPrepare and OnEnded, releasing what they hold.
//
// Pages and local processes cannot make it hold more than TServerLimits allows: connections
// and unfinished handshakes are counted (the oldest unfinished handshake makes room for a new
// one), and the memory of text messages being received, the data waiting to be sent and the
// disk taken by binary messages are bounded per connection and for all connections together;
// past a bound the connection holding the most is ended, with a line in the event log. A
// connection holds one descriptor, two while a binary message arrives (its temporary file in
// the server's own folder, removed once the message has been handed over).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/server_credentials.h"

class TEventLog;
class TStream;

// Runs a step on the main thread later (queued); it must never run the step inline.
using TMainThreadPoster = std::function<void(std::function<void()>)>;


// The upgrade request as the connection received it: method, path (without query) and the
// header lines in order, names as sent.
struct THTTPRequestInfo {
  std::string Method, Path;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// States reported through OnState.
inline constexpr uint8_t kServerStateWaitingForPort = 0;
inline constexpr uint8_t kServerStateServing = 1;
inline constexpr uint8_t kServerStateReceivingBinary = 2;

inline constexpr const char* kTempFilePrefix = "tmpfile";
inline constexpr const char* kLogFailedToBind = "Failed to bind socket to the port";

// What pages (and other local processes) can make the server hold. Tests lower them.
struct TServerLimits {
  // Connections held at once, and those among them still in their TLS handshake or upgrade
  // request. The descriptor limit lowers the first: at most half the descriptors go to them.
  size_t MaxConnections = 1000;
  size_t MaxHandshakes = 64;
  // One text message, and all text messages being received or handled at once.
  size_t MaxTextMessage = size_t(64) << 20;
  size_t TextBudget = size_t(128) << 20;
  // One binary message (the largest a payload window can describe), and all temporary files.
  int64_t MaxBinaryMessage = INT32_MAX;
  int64_t TempBudget = int64_t(8) << 30;
  // Data waiting to be sent behind a connection's oldest unsent frame, and all unsent data.
  size_t UnsentLimit = size_t(64) << 20;
  size_t UnsentBudget = size_t(256) << 20;
  // Text messages from this size on are parsed off the main thread (OnTextPrepare).
  size_t OffMainTextSize = size_t(16) << 10;
};

// True for a peer this server may serve: 127.0.0.0/8 or one of this machine's own addresses.
bool IsLocalPeerAddress(const std::string& address, const std::vector<std::string>& localAddresses);

class THTTPSServerThread;

using TServerLogEvent = std::function<void(const std::string& text)>;
using TServerStateEvent = std::function<void(uint8_t state)>;
using TServerRequestEvent = std::function<void(const THTTPRequestInfo& request)>;
// The accept decision's answer: call it once, on the main thread, at once or later (after a
// question to the person at the desk). Until it is called the connection reads nothing; a
// connection that ends meanwhile calls its OnEnded as usual, and a late answer changes nothing.
// An answer that is dropped without being called refuses.
using TAcceptCompletion = std::function<void(bool accepted)>;
// The accept question, on the main thread. An exception raised in it ends the connection.
using TServerAcceptEvent = std::function<void(
    const std::string& origin, const std::shared_ptr<THTTPSServerThread>& connection, TAcceptCompletion done)>;

class THTTPSServerListeningThread {
 public:
  // Raises EVelmoraError when the credentials cannot be used. logger may be null.
  THTTPSServerListeningThread(int port, const TServerCredentials& credentials, TMainThreadPoster poster,
                              std::shared_ptr<TEventLog> logger = nullptr);
  // Terminates, ends every connection and waits for the threads.
  ~THTTPSServerListeningThread();
  THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
  THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

  void Start();
  // Stops accepting and ends every connection; any thread.
  void Terminate();
  // The state last reported (main thread).
  uint8_t State() const;
  // Live connections; any thread.
  size_t ConnectionCount() const;
  int Port() const { return FPort; }

  TServerLogEvent OnLog;
  TServerRequestEvent OnRequest;
  std::function<void(TStream& message)> OnBinary;
  std::function<void(const std::string& text)> OnText;
  TServerStateEvent OnState;
  TServerAcceptEvent OnAccept;
  // The pause between looks at the port while it is in use (tests shorten it).
  std::function<void()> PortWaitPause;
  // The folder of the connections' temporary files, made (mode 0700) when missing; files left
  // in it by an earlier run are removed at the start. Empty: a private folder made in the
  // temporary folder for this run and removed at its end.
  std::string TempFolder;
  TServerLimits Limits;

  struct TCore;

 private:
  int FPort;
  std::shared_ptr<TCore> FCore;
};

class THTTPSServerThread : public TConnection, public std::enable_shared_from_this<THTTPSServerThread> {
 public:
  ~THTTPSServerThread() override;

  // One frame each; any thread; frames go out whole, in the order of the calls; frames queued
  // together leave in one write. No caller ever waits for the socket (callers may hold locks
  // that other threads need): a frame is queued, and a connection whose page has stopped
  // reading (more than Limits.UnsentLimit waiting) is ended instead, with a line in the event
  // log. Frames of a connection that has ended (or ends before they are written) are dropped
  // without error.
  void SendText(const std::string& text) override;
  void SendBinary(const std::vector<uint8_t>& bytes) override;

  // Ends the connection at once; any thread.
  void Terminate();
  bool Ended() const;
  // The trimmed "Origin" of the upgrade request (set before the accept question).
  const std::string& Origin() const;
  const std::string& RemoteAddress() const;
  // Full path of the temporary file of the binary message being received or handed over
  // (empty when there is none); any thread.
  std::string TempFilePath() const;
  // The state last reported by this connection (main thread).
  uint8_t State() const { return FState; }

  TServerLogEvent OnLog;
  TServerRequestEvent OnRequest;
  TServerAcceptEvent OnAccept;
  TServerStateEvent OnState;

  struct TImpl;

 private:
  friend struct THTTPSServerListeningThread::TCore;
  THTTPSServerThread() = default;
  void Send(bool binary, std::string data);

  std::unique_ptr<TImpl> FImpl;
  uint8_t FState = kServerStateServing;
};
