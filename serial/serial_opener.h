#pragma once
// TSerialOpener: opens a port that may not be there yet. It tries at once, then again about
// every 100 ms on the event loop's timer, until the port opens or the time is up; the main
// thread stays free meanwhile. Errors of single attempts are not reported: only the outcome.
//
// With OnRefused set, a device that can never be a serial port (ESerialNotAPort) ends the
// attempts at once; without it such a device is tried like any other until the time is up.
//
// Main thread. The opener does not own the port, which must outlive it. A callback may
// destroy the opener (and the port); the opener touches nothing after calling one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QObject;
class TSerialPort;

inline constexpr std::chrono::milliseconds kSerialRetryInterval{100};

class TSerialOpener {
 public:
  TSerialOpener(TSerialPort& port, std::chrono::milliseconds timeout);
  ~TSerialOpener();
  TSerialOpener(const TSerialOpener&) = delete;
  TSerialOpener& operator=(const TSerialOpener&) = delete;

  // The first attempt runs inside this call, so OnOpened may too; OnTimeout never does. At
  // least one attempt is made, and none once the time since Start has reached the timeout.
  void Start();
  // No further attempts, no callbacks.
  void Stop();
  bool Waiting() const { return FWaiting; }

  std::function<void()> OnOpened;
  std::function<void()> OnTimeout;
  // The reason the port refused (may run inside Start).
  std::function<void(const std::string& reason)> OnRefused;

 private:
  // True when the attempts are over: the port opened or refused.
  bool TryOpen();
  void Tick();
  void Schedule();

  TSerialPort& FPort;
  std::chrono::milliseconds FTimeout;
  std::chrono::steady_clock::time_point FStart;
  bool FWaiting = false;
  // Owns the pending timer: destroying it (with the opener) cancels the next attempt.
  std::unique_ptr<QObject> FTimerContext;
};
