/*
 * A bounded work queue whose threads start on demand. Post appends under FLock, starts one more
 * thread per post until FThreadCount run, and wakes one thread. Loop runs the front item outside
 * the lock and drops what it throws. The destructor stops the pool, drops what waits, signals the
 * eventfd and joins.
 */
#include "printing/jobs/job_workers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

TJobWorkers::TJobWorkers(size_t threads, size_t maxQueued)
    : FThreadCount(threads ? threads : 1), FMaxQueued(maxQueued), FStop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TJobWorkers::~TJobWorkers() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    // The waiting work leaves the queue under the lock but is destroyed only when dropped goes,
    // after every thread has been joined.
    dropped.swap(FQueue);
  }
  if (FStop) {
    uint64_t one = 1;
    (void)!::write(FStop.Get(), &one, sizeof one);
  }
  FChanged.notify_all();
  for (std::thread& thread : FThreads) thread.join();
  // What never ran is released here, outside the lock.
}

bool TJobWorkers::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping || FQueue.size() >= FMaxQueued) return false;
    FQueue.push_back(std::move(work));
    // One more thread per post until FThreadCount run: PrinterTransfers has eight after its eighth
    // post, and JobPreparation's single thread keeps posted order.
    if (FThreads.size() < FThreadCount && FQueue.size() > 0) {
      try {
        FThreads.emplace_back([this] { Loop(); });
      } catch (...) {
        // The threads already there take the work; with none, it is refused.
        if (FThreads.empty()) {
          FQueue.pop_back();
          return false;
        }
      }
    }
  }
  FChanged.notify_one();
  return true;
}

void TJobWorkers::Loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FChanged.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      if (FStopping) return;
      work = std::move(FQueue.front());
      FQueue.pop_front();
    }
    try {
      work();
    } catch (...) {
    }
  }
}

TJobWorkers& JobPreparation() {
  // The handlers bound the jobs that wait for it (kMaxJobsPreparing).
  static TJobWorkers workers(1, 1024);
  return workers;
}

TJobWorkers& PrinterTransfers() {
  static TJobWorkers workers(8, 64);
  return workers;
}
