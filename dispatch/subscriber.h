#pragma once
// TSubscriber: base of every request handler. One handler serves one message id of one
// connection. Two-step life: the dispatcher constructs it (fields only), then calls
// CreateFromJSON or CreateFromStream, which do the work (parse, act, reply, maybe Finish).
// Handlers are shared objects: the dispatcher's map holds one reference, and whoever calls
// into a handler from another thread (the print-job watcher) holds its own for the call, so a
// handler that finishes inside a call is destroyed only when that call has returned.
//
// Constructors, CreateFrom* and HandleMessage run on the main thread; SendJSON, SendBinary,
// Finish and the page part of Notify may run on any thread. ShowDialog is modal; the box of
// Notify is shown without waiting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatch/agent_services.h"
#include "dispatch/message_kind.h"
#include "dispatch/prompts.h"

class TStream;
class TSubscriberManager;
class TPrintersWatcher;
class TPrintJobsWatcher;
class TScannersWatcher;

// A later message on the same id: parsed data of a text message, or the payload window of a
// binary one.
struct TMessageData {
  TJSON* Json = nullptr;
  TStream* Stream = nullptr;
  bool IsJSON() const { return Json != nullptr; }
};

class TSubscriber : public std::enable_shared_from_this<TSubscriber> {
 public:
  // Handlers of binary kinds get only the print-job watcher; text kinds get all three.
  TSubscriber(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  virtual ~TSubscriber() = default;
  TSubscriber(const TSubscriber&) = delete;
  TSubscriber& operator=(const TSubscriber&) = delete;

  // The work of a handler made from a text message; the data object is the handler's to keep.
  virtual void CreateFromJSON(TJSON& data) {}
  // The work of a handler made from a binary message; the window is valid during the call only.
  virtual void CreateFromStream(TStream& payload) {}

  // Sends the closing message; the dispatcher then drops the handler. Callers return at once.
  virtual void Finish();
  virtual TModalResult ShowDialog(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons);
  // Sends value as the "data" of a message reply; value is left null, also when sending fails.
  virtual void SendJSON(TJSON& value, bool closeAfter);
  virtual void SendBinary(const std::vector<uint8_t>& bytes, bool closeAfter);
  // Kind 1: page only; 0: dialog only; 2: page, then dialog; others: nothing.
  virtual void Notify(const std::string& message, int kind);
  virtual void HandleMessage(TMessageData& data);
  // The connection has ended (main thread): nothing more arrives and sends are dropped. A
  // handler holding a device lets it go here; the default does nothing, so work under way
  // (print jobs) runs to its end.
  virtual void ConnectionEnded() {}
  void DecryptPassword(std::string& plain, const std::string& encrypted);

  const std::string& Id() const { return FId; }
  TMessageKind Kind() const { return FKind; }
  TSubscriberManager& Manager() const { return *FManager; }
  // What the program lends to handlers; the watchers are also here by the rule above.
  const TAgentServices& Services() const;
  TPrintersWatcher* PrintersWatcher() const { return FPrintersWatcher; }
  TPrintJobsWatcher* PrintJobsWatcher() const { return FPrintJobsWatcher; }
  TScannersWatcher* ScannersWatcher() const { return FScannersWatcher; }
  bool IsFinished() const { return FFinished.load(); }

  std::function<void(TMessageData& data)> OnMessage;

 private:
  friend class TSubscriberManager;
  TScannersWatcher* FScannersWatcher = nullptr;
  TPrintersWatcher* FPrintersWatcher = nullptr;
  TPrintJobsWatcher* FPrintJobsWatcher = nullptr;
  std::shared_ptr<TSubscriberManager> FManager;
  std::string FId;
  TMessageKind FKind;
  std::atomic<bool> FFinished{false};
};

using TSubscriberPtr = std::shared_ptr<TSubscriber>;
using TSubscriberFactory =
    std::function<TSubscriberPtr(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, const std::string& id)>;

// Handler classes by message kind. The program registers its handlers at start; tests
// register probes. A kind without a factory is answered as not supported.
void RegisterSubscriberFactory(TMessageKind kind, TSubscriberFactory factory);
void ClearSubscriberFactories();
TSubscriberFactory FindSubscriberFactory(TMessageKind kind);

template <class THandler>
void RegisterSubscriberClass(TMessageKind kind) {
  RegisterSubscriberFactory(kind, [](std::shared_ptr<TSubscriberManager> manager, TMessageKind k, const std::string& id) {
    return std::make_shared<THandler>(std::move(manager), k, id);
  });
}
