#pragma once
// TJobWorkers: threads that do a print job's work whose size the page chooses (parsing and
// unpacking its payload, a transfer to a network printer), so the main thread never waits for
// it. Work runs in the order it was posted; its result goes back to the main thread as a posted
// step of its own. The queue is bounded: Post refuses work beyond its bound.
//
// Any thread may post. On destruction nothing waiting starts, what runs ends on its own bounds
// (long work polls StopFd), and the threads are joined.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/descriptor.h"

class TJobWorkers {
 public:
  // At most maxQueued pieces of work wait.
  TJobWorkers(size_t threads, size_t maxQueued);
  ~TJobWorkers();
  TJobWorkers(const TJobWorkers&) = delete;
  TJobWorkers& operator=(const TJobWorkers&) = delete;

  // False, and nothing queued, when the queue is full or the workers stop.
  // Exceptions that escape work are dropped.
  bool Post(std::function<void()> work);
  // Readable once the workers stop.
  int StopFd() const { return FStop.Get(); }

 private:
  void Loop();

  const size_t FThreadCount, FMaxQueued;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FQueue;
  std::vector<std::thread> FThreads;  // started with the first work
  bool FStopping = false;
  TUniqueFd FStop;
};

// Jobs are prepared one at a time, in arrival order, so they reach the print turn in that order.
TJobWorkers& JobPreparation();
// Transfers to network printers run side by side, a few at a time (one at a time per printer:
// the network kind queues them before they come here); a few dozen may wait.
TJobWorkers& PrinterTransfers();
