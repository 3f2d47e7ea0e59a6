#include "devices/serial_handler.h"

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

}  // namespace

TSerialHandler::TSerialHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id)
    : TSubscriber(std::move(manager), kind, std::move(id)) {}

TSerialHandler::~TSerialHandler() = default;

std::unique_ptr<TSerialPort> TSerialHandler::CreatePort() { return std::make_unique<TQtSerialPort>(); }

void TSerialHandler::CreateFromJSON(TJSON& data) {
  TSerialSettings settings = TSerialSettings::FromJSON(data);
  FEndDelimiter = ReadJSONString(data, kSerialKeyEnd, kSerialDefaultEnd);
  if (!ValidRequestSettings(settings)) throw EVelmoraError(kErrorSerialParameters);

  FSerial = CreatePort();
  settings.ApplyTo(*FSerial);
  FSerial->OnRxData = [this] { HandleRxData(); };
  // What comes while the port opens waits for it, as it would behind an open that blocks.
  OnMessage = [this](TMessageData& message) { HandleClientMessage(message); };
  FOpener = std::make_unique<TSerialOpener>(*FSerial, Services().SerialOpenTimeout);
  FOpener->OnOpened = [this] { PortOpened(); };
  FOpener->OnTimeout = [this] { OpenFailed(kErrorSerialTimeoutStart + FSerial->Device + kErrorSerialTimeoutEnd); };
  FOpener->OnRefused = [this](const std::string&) {
    OpenFailed(kErrorSerialTimeoutStart + FSerial->Device + kErrorSerialNotAPortEnd);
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
  FWaiting.clear();
  FWaitingBytes = 0;
  for (const TJSON& message : waiting) {
    if (FClosing || IsFinished()) return;
    try {
      Serve(message);
    } catch (const std::exception& e) {
      // Outside any message of the page, this cannot end the connection: the conversation
      // ends with the error instead.
      try {
        Notify(e.what(), 1);
      } catch (const std::exception&) {
        // The page is unreachable; the port closes all the same.
      }
      FSerial->DiscardOutput();
      FSerial->Close();
      try {
        Finish();
      } catch (const std::exception&) {
        // Kept in the map until the connection ends; the port is closed.
      }
      return;
    }
  }
}

void TSerialHandler::OpenFailed(const std::string& message) {
  // Finish drops this handler from the dispatcher; this reference keeps it until we return.
  TSubscriberPtr self = shared_from_this();
  FWaiting.clear();
  try {
    Notify(message, 2);
  } catch (const std::exception&) {
    // The page is unreachable; the conversation ends all the same.
  }
  try {
    Finish();
  } catch (const std::exception&) {
    // Kept in the map until the connection ends, with nothing left to try.
  }
}

void TSerialHandler::ConnectionEnded() {
  FWaiting.clear();
  if (FOpener) FOpener->Stop();
  if (!FOpened || !FSerial) {
    Finish();  // the closing message goes nowhere now; the handler is dropped
    return;
  }
  // What the page wrote still goes to the device; nothing more goes to the page.
  FSerial->OnRxData = nullptr;
  if (!FClosing) {
    FSelf = shared_from_this();
    BeginClose();
  } else if (!FSelf) {
    FSelf = shared_from_this();
  }
}

void TSerialHandler::HandleClientMessage(TMessageData& data) {
  if (!data.IsJSON() || FClosing) return;
  const TJSON& message = *data.Json;
  if (FOpened) {
    Serve(message);
    return;
  }
  if (const TJSON* close = BoolMember(message, kSerialKeyClose); close && close->get<bool>()) {
    FOpener->Stop();
    FWaiting.clear();
    FSerial->Close();
    Finish();
    return;
  }
  const TJSON* text = JSONMember(message, kSerialKeyData);
  size_t bytes = text && text->is_string() ? text->get_ref<const std::string&>().size() : 0;
  if (FWaiting.size() >= kSerialMaxWaitingMessages || FWaitingBytes + bytes > kSerialMaxWaitingBytes)
    throw ESerialError(FSerial->Device + ": the device does not take the data written to it");
  FWaiting.push_back(message);
  FWaitingBytes += bytes;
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
  if (!text.empty()) FSerial->WriteText(text);
}

void TSerialHandler::BeginClose() {
  FClosing = true;
  FDrainer = std::make_unique<TSerialDrainer>(*FSerial, Services().SerialCloseStall);
  FDrainer->OnDrained = [this] { Closed(""); };
  FDrainer->OnStalled = [this] { Closed(kErrorSerialWriteStart + FSerial->Device + kErrorSerialWriteEnd); };
  FDrainer->Start();
}

void TSerialHandler::Closed(const std::string& failure) {
  // Finish drops this handler; these references keep it until we return.
  TSubscriberPtr self = shared_from_this();
  TSubscriberPtr held = std::move(FSelf);
  if (!failure.empty()) FSerial->DiscardOutput();  // closing must not wait on a stuck device
  FSerial->Close();
  try {
    if (!failure.empty()) Notify(failure, 1);
  } catch (const std::exception&) {
    // The page is gone; the port is closed all the same.
  }
  try {
    Finish();
  } catch (const std::exception&) {
    // Kept in the map until the connection ends; the port is closed.
  }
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
