#pragma once
// TDefaultPrinterWatcher: the thread meant to report a change of the system default printer,
// so that the main form can read the printer list again. This platform reports no change: the
// thread ends as soon as it starts and Running stays false, so the main form never hooks its
// event. Owned by the main form; main thread only.
#include <functional>
#include <string>
#include <thread>

class TDefaultPrinterWatcher {
 public:
  // Raises std::system_error when no thread can be made.
  void Start() {
    if (!FThread.joinable()) FThread = std::jthread([] {});
  }
  bool Running() const { return FRunning; }

  // Set by the main form while the watcher runs; called from the watcher's thread.
  std::function<void(const std::string& printerName)> OnDefaultPrinterChanged;

 private:
  bool FRunning = false;
  std::jthread FThread;  // joined on destruction
};
