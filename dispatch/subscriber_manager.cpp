#include "dispatch/subscriber_manager.h"

#include <climits>
#include <vector>

#include "net/connection.h"
#include "base/errors.h"
#include "base/event_log.h"
#include "net/session_certificate.h"
#include "base/streams.h"
#include "base/utilities.h"
#include "base/zen_file_stream.h"

namespace {
const char kMagicJob[4] = {'c', 'p', 'j', 0x02};
const char kMagicGroup[5] = {'c', 'p', 'j', 'g', 0x02};
constexpr int64_t kMinBinarySize = 15;
constexpr int64_t kIdSize = 8;
// An id that is not a string is shown as its JSON text only when that stays this small.
constexpr size_t kMaxIdNodes = 64;
constexpr size_t kMaxIdText = 256;

// True when the value holds at most kMaxIdNodes values (walked without recursion).
bool IsSmallTree(const TJSON& value) {
  std::vector<const TJSON*> open = {&value};
  size_t seen = 0;
  while (!open.empty()) {
    const TJSON* node = open.back();
    open.pop_back();
    if (++seen > kMaxIdNodes) return false;
    if (node->is_structured())
      for (const auto& child : *node) open.push_back(&child);
  }
  return true;
}
}  // namespace

std::optional<std::string> IdText(const TJSON& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!IsSmallTree(value)) return std::nullopt;
  std::string text = ToWireText(value);
  if (text.size() > kMaxIdText) return std::nullopt;
  return text;
}

std::shared_ptr<TSubscriberManager> TSubscriberManager::Create(TAgentServicesPtr services,
                                                               std::shared_ptr<TConnection> connection) {
  if (!services) services = std::make_shared<TAgentServices>();
  std::shared_ptr<TSubscriberManager> manager(new TSubscriberManager(std::move(services), std::move(connection)));
  // The slots keep the dispatcher alive until the connection ends and clears them.
  manager->FConnection->OnText = [manager](const std::string& text) { manager->HandleTextMessage(text); };
  manager->FConnection->OnBinary = [manager](TStream& message) { manager->HandleBinaryMessage(message); };
  // The next two hold the dispatcher only weakly. Large messages are parsed off the main
  // thread, so the dispatcher is never destroyed there; OnEnded is called while OnText still
  // holds it.
  std::weak_ptr<TSubscriberManager> weak = manager;
  manager->FConnection->OnTextPrepare = [weak](const std::string& text) { return PrepareTextMessage(weak, text); };
  manager->FConnection->OnEnded = [weak] {
    if (auto alive = weak.lock()) alive->HandleConnectionEnded();
  };
  return manager;
}

TSubscriberManager::TSubscriberManager(TAgentServicesPtr services, std::shared_ptr<TConnection> connection)
    : FServices(std::move(services)), FConnection(std::move(connection)) {}

TSubscriberManager::~TSubscriberManager() = default;

std::shared_ptr<TSessionCertificate> TSubscriberManager::SessionCertificate() const {
  std::lock_guard<std::mutex> lock(FMapLock);
  return FSessionCertificate;
}

void TSubscriberManager::SetSessionCertificate(std::shared_ptr<TSessionCertificate> certificate) {
  std::lock_guard<std::mutex> lock(FMapLock);
  FSessionCertificate = std::move(certificate);
}

TSubscriberPtr TSubscriberManager::FindSubscriber(const std::string& id) const {
  std::lock_guard<std::mutex> lock(FMapLock);
  for (const auto& [key, handler] : FSubscribers)
    if (key == id) return handler;
  return nullptr;
}

size_t TSubscriberManager::SubscriberCount() const {
  std::lock_guard<std::mutex> lock(FMapLock);
  return FSubscribers.size();
}

void TSubscriberManager::ClearSubscribers() {
  std::vector<std::pair<std::string, TSubscriberPtr>> dropped;
  {
    std::lock_guard<std::mutex> lock(FMapLock);
    dropped.swap(FSubscribers);
  }
}

TMessageKind TSubscriberManager::GetMessageKind(const TJSON& message) { return KindOfMessage(message); }

TMessageKind TSubscriberManager::KindOfMessage(const TJSON& message) {
  auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return TMessageKind::mkNone;
  return MessageKindOfType(it->get<std::string>());
}

TMessageKind TSubscriberManager::GetBinaryKind(TStream& message) {
  TMessageKind kind = TMessageKind::mkNone;
  message.SetPosition(0);
  char head[5] = {};
  if (message.Size() >= kMinBinarySize && message.Read(head, 5) == 5) {
    if (std::equal(kMagicJob, kMagicJob + 4, head))
      kind = TMessageKind::mkPrintJob;
    else if (std::equal(kMagicGroup, kMagicGroup + 5, head))
      kind = TMessageKind::mkPrintJobGroup;
  }
  message.SetPosition(0);
  return kind;
}

template <class TWork>
void TSubscriberManager::StartHandler(const std::string& id, TMessageKind kind, TWork&& work) {
  TSubscriberFactory factory = FindSubscriberFactory(kind);
  if (!factory) {
    SendError(id, kErrorNotSupported);
    return;
  }
  TSubscriberPtr handler = factory(shared_from_this(), kind, id);
  work(*handler);  // an exception ends the connection; the handler is not entered
  std::lock_guard<std::mutex> lock(FMapLock);
  // Checked under the map lock, which SendLast takes to mark a handler finished: a handler that
  // finished during its work, on this thread or another, is never entered; nor is one whose
  // connection ended while it worked (in a nested event loop), which would stay for good.
  if (!handler->FFinished.load() && !FConnectionEnded) FSubscribers.emplace_back(id, std::move(handler));
}

void TSubscriberManager::HandleTextMessage(const std::string& text) { PrepareTextMessage(weak_from_this(), text)(); }

std::function<void()> TSubscriberManager::PrepareTextMessage(std::weak_ptr<TSubscriberManager> manager,
                                                             const std::string& text) {
  auto reply = [&manager](std::string id, const char* error) -> std::function<void()> {
    return [manager, id = std::move(id), error] {
      if (auto self = manager.lock()) self->SendError(id, error);
    };
  };
  TJSON message = ParseJSON(text);
  auto idMember = message.is_object() ? message.find("id") : message.end();
  std::optional<std::string> id;
  if (idMember != message.end()) id = IdText(*idMember);
  if (!id) return reply(kNoId, kErrorIdNotFound);
  TMessageKind kind = KindOfMessage(message);
  if (kind == TMessageKind::mkNone) return reply(*id, kErrorNotSupported);
  auto dataMember = message.find("data");
  bool dataIsText = dataMember != message.end() && dataMember->is_string();
  auto data = std::make_shared<TJSON>(
      ParseJSON(dataIsText ? dataMember->get_ref<const std::string&>() : std::string("{}")));
  // Handlers read members of an object; any other JSON value is refused here, not deep inside.
  // A live conversation takes only objects: anything else on its id is dropped without a reply.
  if (!data->is_object())
    return [manager, id = std::move(*id)] {
      auto self = manager.lock();
      if (self && !self->FindSubscriber(id)) self->SendError(id, kErrorNotSupported);
    };
  return [manager, id = std::move(*id), kind, data] {
    if (auto self = manager.lock()) self->DispatchText(id, kind, *data);
  };
}

void TSubscriberManager::DispatchText(const std::string& id, TMessageKind kind, TJSON& data) {
  if (TSubscriberPtr handler = FindSubscriber(id)) {
    TMessageData later;
    later.Json = &data;
    handler->HandleMessage(later);
    return;
  }
  StartHandler(id, kind, [&data](TSubscriber& handler) { handler.CreateFromJSON(data); });
}

void TSubscriberManager::HandleBinaryMessage(TStream& message) {
  int64_t size = message.Size();
  if (size < kMinBinarySize) {
    SendError(kNoId, kErrorIdNotFound);
    return;
  }
  std::string id(kIdSize, '\0');
  message.Seek(size - kIdSize, TSeekOrigin::soBeginning);
  id.resize(static_cast<size_t>(message.Read(id.data(), kIdSize)));
  TMessageKind kind = GetBinaryKind(message);
  TSubscriberPtr handler = FindSubscriber(id);
  // The payload window has 32-bit bounds: a larger message cannot be described.
  if (kind == TMessageKind::mkNone || size > INT32_MAX) {
    // No live conversation takes such a message: it is dropped; only a new id is refused.
    if (!handler) SendError(id, kErrorNotSupported);
    return;
  }
  TZenFileStream window(message, kind == TMessageKind::mkPrintJob ? 4 : 5, static_cast<int32_t>(size - 10));
  if (handler) {
    TMessageData later;
    later.Stream = &window;
    handler->HandleMessage(later);
    return;
  }
  StartHandler(id, kind, [&window](TSubscriber& handler) { handler.CreateFromStream(window); });
}

void TSubscriberManager::HandleConnectionEnded() {
  std::vector<TSubscriberPtr> handlers;
  {
    std::lock_guard<std::mutex> lock(FMapLock);
    FConnectionEnded = true;
    for (const auto& entry : FSubscribers) handlers.push_back(entry.second);
  }
  // Outside the map lock: a handler may finish here, which changes the map. The copies keep
  // every handler alive until all have been told.
  for (const TSubscriberPtr& handler : handlers) {
    try {
      handler->ConnectionEnded();
    } catch (...) {
      // The page is gone; one handler's failure must not keep the others from letting go.
    }
  }
  // Each handler holds its dispatcher and the map holds the handlers: without this, every
  // conversation left open kept both, and the connection with them, for good. Work still under
  // way holds its own handler (a queued print, a nested wait) and lets go when it is done.
  ClearSubscribers();
}

void TSubscriberManager::SendTextLocked(const std::string& text) {
  std::lock_guard<std::mutex> lock(FSendLock);
  FConnection->SendText(text);
}

void TSubscriberManager::SendMessage(const std::string& id, TJSON& value) {
  TJSON envelope = TJSON::object();
  envelope["id"] = id;
  envelope["type"] = "message";
  envelope["data"] = std::move(value);
  value = nullptr;
  std::string text = ToWireText(envelope);
  envelope = nullptr;
  SendTextLocked(text);
}

void TSubscriberManager::SendBinaryReply(const std::string& id, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> frame;
  frame.reserve(bytes.size() + id.size());
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  frame.insert(frame.end(), id.begin(), id.end());
  std::lock_guard<std::mutex> lock(FSendLock);
  FConnection->SendBinary(frame);
}

void TSubscriberManager::SendError(const std::string& id, const std::string& message) {
  // Written first, outside the send lock, and kept even when the send then fails.
  if (FServices->Logger) FServices->Logger->Error("Job ID " + id + "\r\nAditional info: " + message);
  TJSON envelope = TJSON::object();
  envelope["id"] = id;
  envelope["type"] = "error";
  envelope["data"] = message;
  SendTextLocked(ToWireText(envelope));
}

void TSubscriberManager::SendClosingAndDrop(const std::string& id, TSubscriber* finishing) {
  TJSON envelope = TJSON::object();
  envelope["id"] = id;
  envelope["type"] = "message";
  envelope["last"] = true;
  SendTextLocked(ToWireText(envelope));  // raises before anything is dropped
  TSubscriberPtr dropped;
  {
    std::lock_guard<std::mutex> lock(FMapLock);
    if (finishing) finishing->FFinished.store(true);
    for (auto it = FSubscribers.begin(); it != FSubscribers.end(); ++it) {
      if (it->first == id && (!finishing || it->second.get() == finishing)) {
        dropped = std::move(it->second);
        FSubscribers.erase(it);
        break;
      }
    }
  }
  // The last reference may go here: the destructor runs outside the map lock.
  dropped.reset();
}

void TSubscriberManager::SendLast(const std::string& id) { SendClosingAndDrop(id, nullptr); }

void TSubscriberManager::SendLastOf(TSubscriber& handler) { SendClosingAndDrop(handler.Id(), &handler); }

void TSubscriberManager::DecryptFilePassword(std::string& plain, const std::string& encrypted) {
  plain.clear();
  try {
    std::shared_ptr<TSessionCertificate> certificate = SessionCertificate();
    if (!certificate) throw EVelmoraError("No session certificate", "ECertificateError");
    plain = certificate->DecryptEnvelopedBase64(encrypted);
  } catch (const std::exception& e) {
    plain.clear();
    try {
      SendError(kNoId, std::string("Decrypting File Password: Could not decrypt the message. \r\n") +
                           ErrorClassName(e) + ": " + e.what());
    } catch (...) {
      // Nothing is raised to the caller; the page is gone if this send failed.
    }
  }
}
