#pragma once
// TSubscriberManager: the dispatcher of one accepted connection. It takes the connection's
// text and binary messages (main thread), finds or creates the handler of each message id,
// and is the only way replies go back to the page. Sends may come from any thread: one lock
// keeps the frames of a connection from interleaving; another guards the id map.
//
// Lifetime: made by the main form for an accepted connection; the connection's event slots
// and every handler keep it alive. When the connection ends, every handler is told and then
// dropped from the map, so the dispatcher lives on only while some work still holds a handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "dispatch/agent_services.h"
#include "dispatch/message_kind.h"
#include "dispatch/subscriber.h"

class TConnection;
class TEventLog;
class TStream;
class TSessionCertificate;
class TCertStorage;

inline constexpr const char* kNoId = "NO_ID";
inline constexpr const char* kErrorIdNotFound = "Error: Malformed message. ID not found";
inline constexpr const char* kErrorNotSupported = "Error: Malformed message. Operation not supported or invalid message";

class TSubscriberManager : public std::enable_shared_from_this<TSubscriberManager> {
 public:
  // Points the connection's OnText, OnBinary and OnEnded at the new dispatcher.
  // An empty services pointer stands for services with nothing in them.
  static std::shared_ptr<TSubscriberManager> Create(TAgentServicesPtr services, std::shared_ptr<TConnection> connection);
  virtual ~TSubscriberManager();

  // Intake, main thread. A message that is not JSON (or whose "data" is not) raises, which ends
  // the connection; every other malformed message gets its error reply, except that a "data"
  // that is not an object, or a binary message of no known kind, on the id of a live
  // conversation is dropped without one.
  virtual void HandleTextMessage(const std::string& text);
  // The first half of text intake, on any thread: parses the message and its "data" (raising
  // as above) and returns the step that does the rest on the main thread, if the dispatcher
  // still exists then. It touches nothing of the dispatcher, so the connection runs it off the
  // main thread for large messages.
  static std::function<void()> PrepareTextMessage(std::weak_ptr<TSubscriberManager> manager,
                                                  const std::string& text);
  virtual void HandleBinaryMessage(TStream& message);
  virtual TMessageKind GetMessageKind(const TJSON& message);
  virtual TMessageKind GetBinaryKind(TStream& message);
  // The connection has ended: tells every handler (ConnectionEnded), then drops them all,
  // main thread.
  virtual void HandleConnectionEnded();

  // Sends; any thread. A failed send raises EConnectionError after the lock is released.
  virtual void SendMessage(const std::string& id, TJSON& value);
  virtual void SendBinaryReply(const std::string& id, const std::vector<uint8_t>& bytes);
  virtual void SendError(const std::string& id, const std::string& message);
  // Sends the closing message, then drops the handler of the id (raises, keeping it, when the
  // message cannot be sent).
  virtual void SendLast(const std::string& id);
  // Never raises: a failure is reported to the page with the id NO_ID and plain is empty.
  virtual void DecryptFilePassword(std::string& plain, const std::string& encrypted);
  const TAgentServices& Services() const { return *FServices; }

  std::shared_ptr<TSessionCertificate> SessionCertificate() const;
  void SetSessionCertificate(std::shared_ptr<TSessionCertificate> certificate);
  const std::shared_ptr<TCertStorage>& CertStorage() const { return FServices->CAStorage; }
  const std::shared_ptr<TEventLog>& Logger() const { return FServices->Logger; }

  // The handler serving an id, if any (tests, diagnostics).
  TSubscriberPtr FindSubscriber(const std::string& id) const;
  size_t SubscriberCount() const;
  // Drops every handler. Handlers and their dispatcher keep each other alive while a
  // conversation is open; this ends them all (the program's end, tests).
  void ClearSubscribers();

 protected:
  TSubscriberManager(TAgentServicesPtr services, std::shared_ptr<TConnection> connection);

 private:
  friend class TSubscriber;
  void SendLastOf(TSubscriber& handler);
  void SendClosingAndDrop(const std::string& id, TSubscriber* finishing);
  void SendTextLocked(const std::string& text);
  static TMessageKind KindOfMessage(const TJSON& message);
  // The handler of the id takes the data object (main thread).
  void DispatchText(const std::string& id, TMessageKind kind, TJSON& data);
  // Runs a new handler's work step and enters it in the map unless it finished meanwhile.
  template <class TWork>
  void StartHandler(const std::string& id, TMessageKind kind, TWork&& work);

  TAgentServicesPtr FServices;
  std::shared_ptr<TConnection> FConnection;
  std::shared_ptr<TSessionCertificate> FSessionCertificate;
  mutable std::mutex FSendLock;
  mutable std::mutex FMapLock;
  // Set when the connection has ended: no handler is entered any more (guarded by FMapLock).
  bool FConnectionEnded = false;
  // Few ids at a time: a linear search serves.
  std::vector<std::pair<std::string, TSubscriberPtr>> FSubscribers;
};

// The text of an "id" value: a string as it is, anything else as its JSON text when that is
// short; empty when it cannot be shown within a few hundred bytes (the id counts as missing).
std::optional<std::string> IdText(const TJSON& value);
