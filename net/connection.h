#pragma once
// TConnection: what the dispatcher needs of one accepted WebSocket connection. The server's
// connection implements it; tests use a recording double.
//
// SendText and SendBinary may be called from any thread and never wait for the socket; they may
// raise EConnectionError when the frame cannot be taken, and return quietly (dropping the frame)
// once the connection has ended, so handlers still at work can finish. OnText and OnBinary are
// called on the main thread, one message at a time; an exception they raise ends that
// connection. When the connection ends it calls OnEnded once, on the main thread, and then
// clears all its slots, which releases whatever they hold (normally its dispatcher).
//
// OnTextPrepare, when set together with OnText (before the connection's first message), takes a
// large text message instead of OnText: it runs off the main thread and does the costly part
// (parsing), and the step it returns then runs on the main thread; an exception from either
// ends the connection. The step is destroyed off the main thread, with whatever it holds.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TStream;

class TConnection {
 public:
  virtual ~TConnection() = default;
  virtual void SendText(const std::string& text) = 0;
  virtual void SendBinary(const std::vector<uint8_t>& bytes) = 0;

  std::function<void(const std::string& text)> OnText;
  std::function<void(TStream& message)> OnBinary;
  // The connection has ended: nothing more arrives, and sends are dropped from now on.
  std::function<void()> OnEnded;
  std::function<std::function<void()>(const std::string& text)> OnTextPrepare;
};
