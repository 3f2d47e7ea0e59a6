#pragma once
// TPrintersWatcher: the thread meant to tell pages about printers being added, changed or
// removed. This platform reports no such change: the thread ends as soon as it starts, and the
// printer-change requests answer that they are not implemented. The main form owns it and
// starts it once; every handler of a text request gets a reference. Main thread only.
#include <thread>

class TPrintersWatcher {
 public:
  // Made without a thread; Start makes it (raising std::system_error when it cannot).
  void Start() {
    if (!FThread.joinable()) FThread = std::jthread([] {});
  }

 private:
  std::jthread FThread;  // joined on destruction
};
