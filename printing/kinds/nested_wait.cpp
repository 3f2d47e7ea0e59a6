#include "printing/kinds/nested_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <exception>
#include <thread>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

// The worker wakes the main thread through an eventfd rather than a posted Qt event: every Qt
// object here is then touched by the main thread alone, and the hand-over is a plain write and
// read that the thread checker understands too.
TNestedWait::TNestedWait()
    : FLoop(std::make_unique<QEventLoop>()), FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!FWake) throw EVelmoraError(std::string("Could not make a wake-up descriptor: ") + std::strerror(errno));
  FNotifier = std::make_unique<QSocketNotifier>(FWake.Get(), QSocketNotifier::Read);
  QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FLoop.get(), [this] {
    uint64_t count = 0;
    (void)!::read(FWake.Get(), &count, sizeof count);
    FLoop->quit();
  });
}

TNestedWait::~TNestedWait() = default;

void TNestedWait::Done() {
  FDone = true;
  uint64_t one = 1;
  (void)!::write(FWake.Get(), &one, sizeof one);
}

bool TNestedWait::Run() {
  if (!QCoreApplication::instance()) throw EVelmoraError("Printing needs the agent's event loop");
  while (!FDone) {
    // exec() returns at once, without running, while the application is quitting.
    if (FLoop->exec() != 0) break;
    if (QCoreApplication::closingDown()) break;
  }
  return FDone;
}

void RunOffMainThread(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || app->thread() != QThread::currentThread()) {
    work();
    return;
  }
  TNestedWait wait;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    wait.Done();
  });
  bool finished = false;
  try {
    finished = wait.Run();
  } catch (...) {
    worker.join();
    throw;
  }
  worker.join();
  if (!finished) throw EVelmoraError(kErrorPrintingInterrupted);
  if (error) std::rethrow_exception(error);
}
