#pragma once
// TSerialDrainer: waits, on the event loop, until a port has handed every byte written to it
// to the device, so that closing the port loses nothing. Written bytes sit in the port's own
// buffer until the event loop writes them out, and closing drops what is still there. The
// wait is bounded by the device: when it takes nothing for the stall time, the drainer gives
// up (OnStalled). A port that is no longer open has nothing left to send (OnDrained).
//
// Main thread. The drainer does not own the port, which must outlive it. A callback may destroy
// the drainer (and the port); the drainer touches nothing after calling one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class TSerialPort;

class TSerialDrainer {
 public:
  TSerialDrainer(TSerialPort& port, std::chrono::milliseconds stall);
  ~TSerialDrainer();
  TSerialDrainer(const TSerialDrainer&) = delete;
  TSerialDrainer& operator=(const TSerialDrainer&) = delete;

  // Looks at once (OnDrained may run inside this call), then about every 10 ms.
  void Start();
  // No further looks, no callbacks.
  void Stop();
  bool Waiting() const { return FWaiting; }

  std::function<void()> OnDrained;
  std::function<void()> OnStalled;

 private:
  void Check();

  TSerialPort& FPort;
  std::chrono::milliseconds FStall;
  std::chrono::steady_clock::time_point FLastProgress;
  int64_t FLastPending = 0;
  bool FWaiting = false;
  // Owns the pending timer: destroying it (with the drainer) cancels the next look.
  std::unique_ptr<QObject> FTimerContext;
};
