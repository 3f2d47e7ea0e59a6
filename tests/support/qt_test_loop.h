#pragma once
// An event loop for tests of code that lives on Qt's main thread (timers, serial ports): the
// program's QCoreApplication, made at the first call and kept (Qt allows one per process),
// and bounded runs of its event loop.
#include <chrono>
#include <functional>

void EnsureTestApplication();
// Runs the event loop until done() holds, looking about every 5 ms; false when the limit
// passed first.
bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the event loop for the span (for things that must not happen meanwhile).
void RunEventsFor(std::chrono::milliseconds span);
