// Feeds arbitrary text and binary messages to one dispatcher with probe handlers. An
// exception from intake is the connection's end (expected for text that is not JSON); a crash,
// a sanitizer report or a stuck handler is a fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "base/event_log.h"
#include "base/streams.h"
#include "dispatch/subscriber.h"
#include "dispatch/subscriber_manager.h"

namespace {

class TNullConnection : public TConnection {
 public:
  void SendText(const std::string& text) override { Sent += text.size(); }
  void SendBinary(const std::vector<uint8_t>& bytes) override { Sent += bytes.size(); }
  size_t Sent = 0;
};

// Finishes at once, replies, or stays registered, depending on what it was given.
class TProbe : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON& data) override {
    OnMessage = [this](TMessageData&) { Finish(); };
    TJSON copy = data;
    if (data.contains("stay")) return;
    SendJSON(copy, true);
  }
  void CreateFromStream(TStream& payload) override {
    std::vector<uint8_t> head(16);
    payload.SetPosition(0);
    head.resize(static_cast<size_t>(payload.Read(head.data(), 16)));
    if (payload.Size() % 2) SendBinary(head, true);
  }
};

bool RegisterProbes() {
  for (int k = static_cast<int>(TMessageKind::mkAbout); k <= static_cast<int>(TMessageKind::mkPrintJobGroup); ++k)
    RegisterSubscriberClass<TProbe>(static_cast<TMessageKind>(k));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = RegisterProbes();
  (void)registered;
  auto connection = std::make_shared<TNullConnection>();
  auto log = std::make_shared<TEventLog>(std::make_unique<TMemoryLogSink>());
  auto manager = TSubscriberManager::Create(std::make_shared<TAgentServices>(TAgentServices{.Logger = log}), connection);
  // Messages are separated by a 0xFF byte; the first byte of each says text (even) or binary.
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\xff', start);
    if (end == std::string::npos) end = input.size();
    std::string message = input.substr(start, end - start);
    start = end + 1;
    if (message.empty()) continue;
    bool binary = static_cast<uint8_t>(message[0]) & 1;
    message.erase(0, 1);
    try {
      if (binary) {
        TMemoryStream stream(message);
        connection->OnBinary(stream);
      } else {
        connection->OnText(message);
      }
    } catch (const std::exception&) {
      break;  // the connection would end here
    }
  }
  manager->ClearSubscribers();
  connection->OnText = nullptr;
  connection->OnBinary = nullptr;
  return 0;
}
