#pragma once
// TConnection: what the dispatcher needs of one accepted WebSocket connection. The server's
// connection implements it; tests use a recording double.
//
// SendText and SendBinary may be called from any thread; they raise EConnectionError when the
// frame cannot be sent, and return quietly (dropping the frame) once the connection has ended,
// so handlers still at work can finish. OnText and OnBinary are called on the main thread, one
// message at a time; an exception they raise ends that connection. When the connection ends it
// clears both slots, which releases whatever they hold (normally its dispatcher).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TStream;

class TConnection {
 public:
  virtual ~TConnection() = default;
  virtual void SendText(const std::string& text) = 0;
  virtual void SendBinary(const std::vector<uint8_t>& bytes) = 0;

  // Main thread: handler runs once, on the main thread, when the connection has ended (at
  // once when it has ended already), so that whoever waits for the page can stop waiting.
  void AddEndedHandler(std::function<void()> handler);

  std::function<void(const std::string& text)> OnText;
  std::function<void(TStream& message)> OnBinary;

 protected:
  // The implementation calls this on the main thread once the connection has ended.
  void ConnectionEnded();

 private:
  bool FEndedSeen = false;
  std::vector<std::function<void()>> FEndedHandlers;
};

inline void TConnection::AddEndedHandler(std::function<void()> handler) {
  if (FEndedSeen)
    handler();
  else
    FEndedHandlers.push_back(std::move(handler));
}

inline void TConnection::ConnectionEnded() {
  if (FEndedSeen) return;
  FEndedSeen = true;
  std::vector<std::function<void()>> handlers;
  handlers.swap(FEndedHandlers);
  for (auto& handler : handlers) {
    try {
      handler();
    } catch (...) {
      // One waiter's failure must not keep the others waiting.
    }
  }
}
