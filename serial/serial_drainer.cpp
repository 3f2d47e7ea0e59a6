/*
 * Polls the port's count of unsent bytes. Start takes a baseline and looks at once. Each Check
 * then ends the wait or schedules itself again 10 ms later, on a single-shot timer owned by
 * FTimerContext.
 */
#include "serial/serial_drainer.h"

#include <QObject>
#include <QTimer>

#include "serial/serial_port.h"

namespace {
constexpr std::chrono::milliseconds kDrainCheckInterval{10};
}

TSerialDrainer::TSerialDrainer(TSerialPort& port, std::chrono::milliseconds stall) : FPort(port), FStall(stall) {}

TSerialDrainer::~TSerialDrainer() = default;

void TSerialDrainer::Start() {
  FWaiting = true;
  FLastProgress = std::chrono::steady_clock::now();
  FLastPending = FPort.Active() ? FPort.BytesToWrite() : 0;
  Check();
}

void TSerialDrainer::Stop() {
  FWaiting = false;
  FTimerContext.reset();
}

void TSerialDrainer::Check() {
  if (!FWaiting) return;
  int64_t pending = FPort.Active() ? FPort.BytesToWrite() : 0;
  if (pending == 0) {
    FWaiting = false;
    // Copied to a local, so the callback can destroy the drainer and still run to its end.
    std::function<void()> drained = OnDrained;
    if (drained) drained();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // Only a falling count is progress. With a stall of 500 ms and the count stuck at 40 from Start,
  // the look at about 500 ms raises OnStalled.
  if (pending < FLastPending) FLastProgress = now;
  FLastPending = pending;
  if (now - FLastProgress >= FStall) {
    FWaiting = false;
    std::function<void()> stalled = OnStalled;
    if (stalled) stalled();
    return;
  }
  if (!FTimerContext) FTimerContext = std::make_unique<QObject>();
  QTimer::singleShot(kDrainCheckInterval, FTimerContext.get(), [this] { Check(); });
}
