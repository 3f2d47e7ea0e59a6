#pragma once
// WaitUntil: polls a condition until it holds or the time is up. Tests wait for other threads
// and processes this way rather than sleeping a fixed time that a loaded machine may exceed.
#include <chrono>
#include <thread>

template <class TCondition>
bool WaitUntil(TCondition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}
