/*
 * Service object around one checker thread: Start makes the thread on first use and starts it,
 * Stop and ShutDown only ask it to end, and Continue calls Start.
 */
#include "daemon/daemon.h"

#include "base/errors.h"

TDaemon1::TDaemon1(TCheckerSettings settings, TCheckerHooks hooks)
    : FSettings(std::move(settings)), FHooks(std::move(hooks)) {}

TDaemon1::~TDaemon1() = default;

bool TDaemon1::Start() {
  // The thread is made once and kept, so a later Start or Continue reuses the same object.
  if (!FCheckerThread) FCheckerThread = std::make_unique<TCheckerThread>(FSettings, FHooks);
  FCheckerThread->Start();
  return true;
}

bool TDaemon1::Stop() {
  if (FCheckerThread) FCheckerThread->Terminate();
  return true;
}

bool TDaemon1::ShutDown() { return Stop(); }

bool TDaemon1::Pause() { throw EVelmoraError("Suspending the checker thread is not supported"); }

bool TDaemon1::Continue() { return Start(); }
