/*
 * Creates one process-wide QCoreApplication on demand and runs nested event loops bounded by time,
 * checking a condition from a 5 ms timer.
 */
#include "tests/support/qt_test_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

void EnsureTestApplication() {
  // An application that already exists, made by the test or by an earlier call, is reused, since
  // only one may exist.
  if (QCoreApplication::instance()) return;
  // These are static because QCoreApplication keeps references to argc and argv for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "vlmr_test";
  static char* argv[] = {name, nullptr};
  // Deliberately never destroyed: later tests in the program use it too.
  new QCoreApplication(argc, argv);
}

bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  EnsureTestApplication();
  // Returns at once, without entering a loop, when the condition already holds.
  if (done()) return true;
  auto until = std::chrono::steady_clock::now() + limit;
  bool met = false;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) {
      met = true;
      loop.quit();
    } else if (std::chrono::steady_clock::now() >= until) {
      loop.quit();
    }
  });
  poll.start(5);
  loop.exec();
  return met;
}

void RunEventsFor(std::chrono::milliseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  // The span itself is the condition. The extra second of limit keeps the limit from running out
  // first.
  RunEventsUntil([until] { return std::chrono::steady_clock::now() >= until; }, span + std::chrono::seconds(1));
}
