/*
 * Start makes one attempt. If it fails, Schedule arms a 100 ms single-shot timer owned by
 * FTimerContext. Each Tick checks the timeout before trying again, so OnTimeout only ever comes
 * from the timer.
 */
#include "serial/serial_opener.h"

#include <QObject>
#include <QTimer>

#include "serial/serial_port.h"

TSerialOpener::TSerialOpener(TSerialPort& port, std::chrono::milliseconds timeout) : FPort(port), FTimeout(timeout) {}

TSerialOpener::~TSerialOpener() = default;

void TSerialOpener::Start() {
  FStart = std::chrono::steady_clock::now();
  FWaiting = true;
  if (TryOpen()) return;
  Schedule();
}

void TSerialOpener::Stop() {
  FWaiting = false;
  FTimerContext.reset();
}

bool TSerialOpener::TryOpen() {
  try {
    FPort.Open();
  } catch (const ESerialNotAPort& e) {
    // Without OnRefused, the refusal counts as an ordinary failure and the attempts go on.
    if (!OnRefused) return false;
    FWaiting = false;
    std::function<void(const std::string&)> refused = OnRefused;
    refused(e.what());
    return true;
  } catch (...) {
    return false;  // not there yet, or busy: the next attempt follows
  }
  FWaiting = false;
  std::function<void()> opened = OnOpened;
  if (opened) opened();
  return true;
}

void TSerialOpener::Schedule() {
  if (!FTimerContext) FTimerContext = std::make_unique<QObject>();
  QTimer::singleShot(kSerialRetryInterval, FTimerContext.get(), [this] { Tick(); });
}

void TSerialOpener::Tick() {
  if (!FWaiting) return;
  // With a 250 ms timeout, attempts run at about 0, 100 and 200 ms; the tick at about 300 ms
  // raises OnTimeout.
  if (std::chrono::steady_clock::now() - FStart >= FTimeout) {
    FWaiting = false;
    std::function<void()> timedOut = OnTimeout;
    if (timedOut) timedOut();
    return;
  }
  if (!TryOpen()) Schedule();
}
