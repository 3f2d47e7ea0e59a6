#include "devices/serial_handler.h"

#include <QTimer>

#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/json_fields.h"
#include "serial/qt_serial_port.h"
#include "serial/serial_drainer.h"
#include "serial/serial_opener.h"
#include "serial/serial_settings.h"

namespace {

constexpr const char* kKeyResult = "result";

bool ValidRequestSettings(const TSerialSettings& s) {
  // Any flow-control number but the missing one is taken, up to 3.
  return !s.Port.empty() && s.BaudRate != 0 && s.DataBits >= 0 && s.DataBits <= 3 && s.FlowControl != kSerialMissing &&
         s.FlowControl <= 3 && s.Parity >= 0 && s.Parity <= 4 && s.StopBits >= 0 && s.StopBits <= 2;
}

const TJSON* BoolMember(const TJSON& message, const char* key) {
  const TJSON* value = JSONMember(message, key);
  return value && value->is_boolean() ? value : nullptr;
}

// How much of the bytes can go out without cutting a UTF-8 character in two: a lead byte
// near the end whose continuation bytes have not all arrived is held back with them. Other
// invalid bytes go out as they are (the wire text replaces them).
size_t CompleteUTF8Length(const std::string& bytes) {
  size_t size = bytes.size();
  for (size_t back = 1; back <= 4 && back <= size; ++back) {
    auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    return back < need ? size - back : size;
  }
  return size;
}

// The memory of a value and of a member's key beside the bytes of their strings.
constexpr size_t kJSONNodeSize = sizeof(TJSON);
constexpr size_t kJSONKeySize = sizeof(std::string);

}  // namespace

// What the serial conversations of one connection hold together (main thread).
struct TSerialConnectionShare {
  size_t Conversations = 0;
  size_t WaitingBytes = 0;
};

namespace {

// One share per connection, found by its dispatcher, while some conversation of it holds it.
std::mutex gSharesLock;
std::map<const TSubscriberManager*, std::weak_ptr<TSerialConnectionShare>> gShares;

std::shared_ptr<TSerialConnectionShare> ShareOf(const TSubscriberManager* manager) {
  std::lock_guard<std::mutex> lock(gSharesLock);
  std::weak_ptr<TSerialConnectionShare>& slot = gShares[manager];
  if (std::shared_ptr<TSerialConnectionShare> share = slot.lock()) return share;
  std::shared_ptr<TSerialConnectionShare> share(new TSerialConnectionShare, [manager](TSerialConnectionShare* gone) {
    {
      std::lock_guard<std::mutex> lock(gSharesLock);
      auto it = gShares.find(manager);
      // A later conversation of the same dispatcher may have made a new share meanwhile.
      if (it != gShares.end() && it->second.expired()) gShares.erase(it);
    }
    delete gone;
  });
  slot = share;
  return share;
}

}  // namespace

size_t JSONFootprint(const TJSON& value, size_t limit) {
  // Walked without recursion (the depth is the page's); a value counts as it is reached, so
  // neither the walk nor its list of values to look at grows past the limit.
  size_t total = kJSONNodeSize;
  std::vector<const TJSON*> open = {&value};
  while (!open.empty() && total <= limit) {
    const TJSON* node = open.back();
    open.pop_back();
    if (node->is_string()) {
      total += node->get_ref<const std::string&>().size();
    } else if (node->is_binary()) {
      total += node->get_binary().size();
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end() && total <= limit; ++it) {
        total += kJSONKeySize + it.key().size() + kJSONNodeSize;
        open.push_back(&it.value());
      }
    } else if (node->is_array()) {
      for (auto it = node->begin(); it != node->end() && total <= limit; ++it) {
        total += kJSONNodeSize;
        open.push_back(&*it);
      }
    }
  }
  return total;
}

TSerialHandler::TSerialHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id)
    : TSubscriber(std::move(manager), kind, std::move(id)) {}

TSerialHandler::~TSerialHandler() { LeaveShare(); }

std::unique_ptr<TSerialPort> TSerialHandler::CreatePort() { return std::make_unique<TQtSerialPort>(); }

void TSerialHandler::CreateFromJSON(TJSON& data) {
  TSerialSettings settings = TSerialSettings::FromJSON(data);
  FEndDelimiter = ReadJSONString(data, kSerialKeyEnd, kSerialDefaultEnd);
  if (!ValidRequestSettings(settings)) throw EVelmoraError(kErrorSerialParameters);

  std::shared_ptr<TSerialConnectionShare> share = ShareOf(&Manager());
  if (share->Conversations >= kSerialMaxConnectionConversations) {
    End(kErrorSerialTimeoutStart + settings.Port + kErrorSerialTooManyEnd);
    return;
  }
  ++share->Conversations;
  FShare = std::move(share);

  FSerial = CreatePort();
  settings.ApplyTo(*FSerial);
  FSerial->OnRxData = [this] { HandleRxData(); };
  FSerial->OnFailed = [this](bool unsent) { PortFailed(unsent); };
  // What comes while the port opens waits for it, as it would behind an open that blocks.
  OnMessage = [this](TMessageData& message) { HandleClientMessage(message); };
  FOpener = std::make_unique<TSerialOpener>(*FSerial, Services().SerialOpenTimeout);
  FOpener->OnOpened = [this] { PortOpened(); };
  FOpener->OnTimeout = [this] { End(kErrorSerialTimeoutStart + FSerial->Device + kErrorSerialTimeoutEnd, 2); };
  FOpener->OnRefused = [this](const std::string&) {
    End(kErrorSerialTimeoutStart + FSerial->Device + kErrorSerialNotAPortEnd, 2);
  };
  FOpener->Start();
}

void TSerialHandler::PortOpened() {
  // Serving what waited may finish the handler; this reference keeps it until we return.
  TSubscriberPtr self = shared_from_this();
  FOpened = true;
  try {
    TJSON reply = TJSON::object();
    reply[kKeyResult] = kSerialOpen;
    SendJSON(reply, false);
  } catch (const std::exception&) {
    // The port is open and stays so; a page that missed the reply can still use it.
  }
  std::vector<TJSON> waiting = std::move(FWaiting);
  DropWaiting();
  for (const TJSON& message : waiting) {
    if (FClosing || FEnded) return;
    try {
      ServeStep(message);
    } catch (const std::exception& e) {
      // Outside any message of the page, this cannot end the connection: the conversation
      // ends with the error instead.
      End(e.what());
      return;
    }
  }
}

void TSerialHandler::ConnectionEnded() {
  if (FEnded) return;
  DropWaiting();
  if (FOpener) FOpener->Stop();
  if (!FOpened || !FSerial) {
    End("");  // the closing message goes nowhere now; the handler is dropped
    return;
  }
  // What the page wrote still goes to the device; nothing more goes to the page.
  DiscardReceived();
  if (!FSelf) FSelf = shared_from_this();
  if (!FClosing) BeginClose();
}

void TSerialHandler::HandleClientMessage(TMessageData& data) {
  if (!data.IsJSON() || FClosing || FEnded) return;
  if (!FOpened) {
    Wait(*data.Json);
    return;
  }
  // Serving may end the conversation; this reference keeps the handler until we return.
  TSubscriberPtr self = shared_from_this();
  ServeStep(*data.Json);
}

void TSerialHandler::Wait(TJSON& message) {
  if (const TJSON* close = BoolMember(message, kSerialKeyClose); close && close->get<bool>()) {
    End("");
    return;
  }
  const std::string& port = FSerial->Device;
  // Counted no further than the room there is: the time does not follow the message's size.
  size_t room = kSerialMaxWaitingBytes - FWaitingBytes;
  size_t size = JSONFootprint(message, room);
  if (FWaiting.size() >= kSerialMaxWaitingMessages || size > room) {
    End(kErrorSerialWriteStart + port + kErrorSerialWaitingEnd);
    return;
  }
  if (FShare->WaitingBytes + size > kSerialMaxConnectionWaitingBytes) {
    End(kErrorSerialWriteStart + port + kErrorSerialConnectionWaitingEnd);
    return;
  }
  FWaiting.push_back(std::move(message));
  FWaitingBytes += size;
  FShare->WaitingBytes += size;
}

void TSerialHandler::DropWaiting() {
  FWaiting.clear();
  if (FShare) FShare->WaitingBytes -= FWaitingBytes;
  FWaitingBytes = 0;
}

void TSerialHandler::LeaveShare() {
  DropWaiting();
  if (!FShare) return;
  --FShare->Conversations;
  FShare.reset();
}

void TSerialHandler::ServeStep(const TJSON& message) {
  FServing = true;
  try {
    Serve(message);
  } catch (...) {
    FServing = false;
    // A line change that raised because the device went away: the loss is what the page hears.
    if (!FLost) throw;
  }
  FServing = false;
  // The device went away while the page's message was served: what it asked was not done.
  if (FLost) PortFailed(true);
}

void TSerialHandler::Serve(const TJSON& message) {
  if (const TJSON* close = BoolMember(message, kSerialKeyClose); close && close->get<bool>()) {
    BeginClose();
    return;
  }
  if (FSerial->Active() && FSerial->FlowControl == fcNone) {
    if (const TJSON* rts = BoolMember(message, kSerialKeyRTS)) FSerial->SetRTS(rts->get<bool>());
    if (BoolMember(message, kSerialKeyCTS)) {
      TJSON reply = TJSON::object();
      reply[kSerialKeyCTS] = FSerial->CTS();
      SendJSON(reply, false);
    }
    if (const TJSON* dtr = BoolMember(message, kSerialKeyDTR)) FSerial->SetDTR(dtr->get<bool>());
    if (BoolMember(message, kSerialKeyDSR)) {
      TJSON reply = TJSON::object();
      reply[kSerialKeyDSR] = FSerial->DSR();
      SendJSON(reply, false);
    }
  }
  std::string text = ReadJSONString(message, kSerialKeyData, "");
  if (text.empty() || FLost) return;  // a lost device is reported once the message is over
  try {
    FSerial->WriteText(text);
  } catch (const ESerialError&) {
    // A port that is no longer open has lost its device; an open one holds too much already.
    const std::string& port = FSerial->Device;
    End(kErrorSerialWriteStart + port + (FSerial->Active() ? kErrorSerialFullEnd : kErrorSerialGoneEnd));
  }
}

void TSerialHandler::PortFailed(bool unsent) {
  if (FEnded) return;
  // The port reports this from inside its own event, which must be over before the port goes:
  // the handler, and with it the port, is let go on a later turn of the event loop.
  QTimer::singleShot(0, [keep = shared_from_this()] {});
  FLost = true;
  FLostUnsent = FLostUnsent || unsent;
  if (FServing) return;  // the message under way is over first
  const std::string& port = FSerial->Device;
  if (FLostUnsent)
    End(kErrorSerialWriteStart + port + kErrorSerialGoneEnd);
  else if (FClosing)
    End("");  // everything had gone out: the close is only done sooner
  else
    End(kErrorSerialReadStart + port + kErrorSerialGoneEnd);
}

void TSerialHandler::BeginClose() {
  FClosing = true;
  // The closing message ends the conversation: what the device sends from now on is dropped.
  DiscardReceived();
  FDrainer = std::make_unique<TSerialDrainer>(*FSerial, Services().SerialCloseStall);
  FDrainer->OnDrained = [this] { End(""); };
  FDrainer->OnStalled = [this] { End(kErrorSerialWriteStart + FSerial->Device + kErrorSerialWriteEnd); };
  FDrainer->Start();
}

void TSerialHandler::End(const std::string& failure, int notifyKind) {
  if (FEnded) return;
  FEnded = true;
  // Finish drops this handler; these references keep it until we return.
  TSubscriberPtr self = shared_from_this();
  TSubscriberPtr held = std::move(FSelf);
  if (FOpener) FOpener->Stop();
  if (FDrainer) FDrainer->Stop();
  LeaveShare();
  if (FSerial) {
    FSerial->OnRxData = nullptr;
    FSerial->OnFailed = nullptr;
    if (!failure.empty()) FSerial->DiscardOutput();  // closing must not wait on a stuck device
    FSerial->Close();
  }
  try {
    if (!failure.empty()) Notify(failure, notifyKind);
  } catch (const std::exception&) {
    // The page is gone; the port is closed all the same.
  }
  try {
    Finish();
  } catch (const std::exception&) {
    // Kept in the map until the connection ends; the port is closed.
  }
}

void TSerialHandler::DiscardReceived() {
  FRxBuffer.clear();
  // Read and dropped, so that nothing collects in the port either.
  if (FSerial) FSerial->OnRxData = [this] { FSerial->ReadAll(); };
}

void TSerialHandler::HandleRxData() {
  try {
    std::string bytes = FSerial->ReadAll();
    if (bytes.empty()) return;
    // What was held before holds no delimiter: only one straddling old and new bytes, or one
    // in the new bytes, can be there.
    size_t overlap = FEndDelimiter.empty() ? 0 : FEndDelimiter.size() - 1;
    size_t from = FRxBuffer.size() > overlap ? FRxBuffer.size() - overlap : 0;
    FRxBuffer += bytes;
    // An empty delimiter never matches: each read goes out as it comes.
    if (FEndDelimiter.empty() || FRxBuffer.find(FEndDelimiter, from) != std::string::npos ||
        FRxBuffer.size() >= kSerialRxBufferLimit)
      SendReceived();
  } catch (...) {
    // No further data is reported for this port; no exception leaves the port's event.
    if (FSerial) FSerial->OnRxData = nullptr;
  }
}

void TSerialHandler::SendReceived() {
  size_t length = CompleteUTF8Length(FRxBuffer);
  if (length == 0) return;
  TJSON reply = TJSON::object();
  reply[kSerialKeyData] = FRxBuffer.substr(0, length);
  FRxBuffer.erase(0, length);
  SendJSON(reply, false);
}
