#pragma once
// TTestMainThread: stands in for the program's main thread in tests and benchmarks. One thread
// runs posted steps in order; Poster() gives the TMainThreadPoster the server takes.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

class TTestMainThread {
 public:
  TTestMainThread() : FThread([this] { Loop(); }) {}
  ~TTestMainThread() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

  void Post(std::function<void()> step) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FSteps.push_back(std::move(step));
    }
    FChanged.notify_one();
  }

  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> step) { Post(std::move(step)); };
  }

  // Runs fn on the main thread and waits for its result.
  template <class F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }

  bool IsCurrent() const { return std::this_thread::get_id() == FThread.get_id(); }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [this] { return FStop || !FSteps.empty(); });
        if (FSteps.empty()) return;  // stopping, and everything posted has run
        step = std::move(FSteps.front());
        FSteps.pop_front();
      }
      step();
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FSteps;
  bool FStop = false;
  std::thread FThread;
};
