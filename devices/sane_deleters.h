#pragma once
// Owning handles for libsane. SANE is one process-wide library state: every successful
// sane_init is paired with one sane_exit by a TSaneSession, and an open device handle is
// closed before its session ends (declare the session first, the handle after it).
// Main thread only, like every SANE call of the agent.
#include <sane/sane.h>

#include <memory>

struct TSaneHandleCloser {
  void operator()(void* handle) const {
    sane_cancel(static_cast<SANE_Handle>(handle));
    sane_close(static_cast<SANE_Handle>(handle));
  }
};

// sane_open's handle; sane_cancel and sane_close on release.
using TSaneHandlePtr = std::unique_ptr<void, TSaneHandleCloser>;

// One sane_init, ended by sane_exit when released (or by Exit).
class TSaneSession {
 public:
  TSaneSession() = default;
  TSaneSession(const TSaneSession&) = delete;
  TSaneSession& operator=(const TSaneSession&) = delete;
  ~TSaneSession() { Exit(); }

  SANE_Status Init() {
    Exit();
    SANE_Status status = sane_init(nullptr, nullptr);
    FActive = status == SANE_STATUS_GOOD;
    return status;
  }
  void Exit() {
    if (FActive) sane_exit();
    FActive = false;
  }
  bool Active() const { return FActive; }

 private:
  bool FActive = false;
};
