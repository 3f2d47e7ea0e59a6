/*
 * Implements the handler base by forwarding each call to its dispatcher, which owns sending and
 * the id map. Finish goes through SendLastOf, so the dispatcher marks this handler finished and
 * drops it from the map. A process-wide table maps message kinds to factories behind one mutex,
 * and the dispatcher reads it when a new id arrives.
 */
#include "dispatch/subscriber.h"

#include <map>
#include <mutex>

#include "dispatch/subscriber_manager.h"

TSubscriber::TSubscriber(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id)
    : FManager(std::move(manager)), FId(std::move(id)), FKind(kind) {
  const TAgentServices& services = FManager->Services();
  FPrintJobsWatcher = services.PrintJobsWatcher;
  if (!IsBinaryKind(kind)) {
    FPrintersWatcher = services.PrintersWatcher;
    FScannersWatcher = services.ScannersWatcher;
  }
}

const TAgentServices& TSubscriber::Services() const { return FManager->Services(); }

void TSubscriber::Finish() { FManager->SendLastOf(*this); }

TModalResult TSubscriber::ShowDialog(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons) {
  return Prompts().MessageDlg(kDialogCaption, message, type, buttons);
}

void TSubscriber::SendJSON(TJSON& value, bool closeAfter) {
  FManager->SendMessage(FId, value);
  // If the send raises, Finish is not reached and the handler stays in the dispatcher's map.
  if (closeAfter) Finish();
}

void TSubscriber::SendBinary(const std::vector<uint8_t>& bytes, bool closeAfter) {
  FManager->SendBinaryReply(FId, bytes);
  if (closeAfter) Finish();
}

void TSubscriber::Notify(const std::string& message, int kind) {
  if (kind == 1 || kind == 2) FManager->SendError(FId, message);
  // Nobody waits for this box: neither the handler nor its connection stalls until a click.
  if (kind == 0 || kind == 2) Prompts().ShowMessage(kDialogCaption, message, TMsgDlgType::mtError);
}

void TSubscriber::HandleMessage(TMessageData& data) {
  if (OnMessage) OnMessage(data);
}

void TSubscriber::DecryptPassword(std::string& plain, const std::string& encrypted) {
  FManager->DecryptFilePassword(plain, encrypted);
}

namespace {
std::mutex gFactoriesLock;
std::map<TMessageKind, TSubscriberFactory>& Factories() {
  // A function-local static is built on first use, so registering from another file's static
  // initializer still finds the table.
  static std::map<TMessageKind, TSubscriberFactory> factories;
  return factories;
}
}  // namespace

void RegisterSubscriberFactory(TMessageKind kind, TSubscriberFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoriesLock);
  // A second registration for the same kind replaces the first.
  Factories()[kind] = std::move(factory);
}

void ClearSubscriberFactories() {
  std::lock_guard<std::mutex> lock(gFactoriesLock);
  Factories().clear();
}

TSubscriberFactory FindSubscriberFactory(TMessageKind kind) {
  std::lock_guard<std::mutex> lock(gFactoriesLock);
  auto it = Factories().find(kind);
  // Returns a copy, so the caller runs the factory after the lock is released; an unknown kind
  // yields an empty function, which StartHandler answers as not supported.
  return it == Factories().end() ? TSubscriberFactory() : it->second;
}
