#include "printing/kinds/nested_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include "base/errors.h"

TNestedWait::TNestedWait() : FLoop(std::make_unique<QEventLoop>()) {}

TNestedWait::~TNestedWait() = default;

void TNestedWait::Done() {
  FDone = true;
  // Queued: it reaches the loop whichever thread calls, and is handled once the loop runs.
  QMetaObject::invokeMethod(FLoop.get(), &QEventLoop::quit, Qt::QueuedConnection);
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
