#include "printing/jobs/print_turn.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

// What the thread and its owner share. The thread keeps its own reference, so a thread left
// running by a Stop that gave up never reads freed state.
struct TPrintTurn::TState {
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::function<void()>> Waiting;
  bool Running = false;  // a piece of work is running
  std::vector<TStopHook*> Hooks;  // of the running work
  bool Stop = false;
  bool Ended = false;
};

TPrintTurn::~TPrintTurn() { Stop(std::chrono::seconds(10)); }

TPrintTurn::TState*& TPrintTurn::Current() {
  thread_local TState* current = nullptr;
  return current;
}

TPrintTurn::TStopHook::TStopHook(std::function<void()> hook) : FState(Current()), FHook(std::move(hook)) {
  if (!FState || !FHook) {
    FState = nullptr;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    if (!FState->Stop) {
      FState->Hooks.push_back(this);
      return;
    }
    FCalled = true;
  }
  // Stop has begun already: the work hears of it before it starts waiting.
  try {
    FHook();
  } catch (...) {
  }
}

TPrintTurn::TStopHook::~TStopHook() {
  if (!FState) return;
  std::unique_lock<std::mutex> lock(FState->Lock);
  std::erase(FState->Hooks, this);
  FState->Changed.wait(lock, [&] { return !FRunning; });
}

bool TPrintTurn::Take(std::function<void()> work) {
  std::lock_guard<std::mutex> owner(FLock);
  if (!FState) {
    auto state = std::make_shared<TState>();
    std::thread thread([state] { Loop(state); });
    thread.detach();  // Stop waits for Ended instead of joining, so it can give up
    FState = std::move(state);
  }
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    if (FState->Waiting.size() >= kMaxWaiting) return false;
    FState->Waiting.push_back(std::move(work));
  }
  FState->Changed.notify_all();
  return true;
}

void TPrintTurn::Loop(std::shared_ptr<TState> state) {
  Current() = state.get();
  std::unique_lock<std::mutex> lock(state->Lock);
  for (;;) {
    state->Changed.wait(lock, [&] { return state->Stop || !state->Waiting.empty(); });
    if (state->Stop) break;
    std::function<void()> work = std::move(state->Waiting.front());
    state->Waiting.pop_front();
    state->Running = true;
    lock.unlock();
    try {
      work();
    } catch (...) {
      // The work reports its own errors; the turn must pass on whatever happened.
    }
    work = nullptr;  // what the work held goes before the next one starts
    lock.lock();
    state->Running = false;
  }
  state->Ended = true;
  state->Changed.notify_all();
  lock.unlock();
  Current() = nullptr;
}

bool TPrintTurn::Held() const {
  std::lock_guard<std::mutex> owner(FLock);
  if (!FState) return false;
  std::lock_guard<std::mutex> lock(FState->Lock);
  return FState->Running || !FState->Waiting.empty();
}

size_t TPrintTurn::Waiting() const {
  std::lock_guard<std::mutex> owner(FLock);
  if (!FState) return 0;
  std::lock_guard<std::mutex> lock(FState->Lock);
  return FState->Waiting.size();
}

bool TPrintTurn::Stopping() const {
  std::lock_guard<std::mutex> owner(FLock);
  if (!FState) return false;
  std::lock_guard<std::mutex> lock(FState->Lock);
  return FState->Stop;
}

bool TPrintTurn::Stop(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::shared_ptr<TState> state;
  {
    std::lock_guard<std::mutex> owner(FLock);
    state = FState;
  }
  if (!state) return true;
  std::deque<std::function<void()>> dropped;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(state->Lock);
    state->Stop = true;
    dropped.swap(state->Waiting);
    state->Changed.notify_all();
    // Each hook once, outside the lock (a hook may ask Stopping()); a hook being called keeps its
    // owner waiting in its destructor, so it is not freed under the call.
    for (;;) {
      auto hook = std::find_if(state->Hooks.begin(), state->Hooks.end(), [](TStopHook* h) { return !h->FCalled; });
      if (hook == state->Hooks.end()) break;
      TStopHook* called = *hook;
      called->FCalled = true;
      called->FRunning = true;
      lock.unlock();
      try {
        called->FHook();
      } catch (...) {
      }
      lock.lock();
      called->FRunning = false;
      state->Changed.notify_all();
    }
    ended = state->Changed.wait_until(lock, deadline, [&] { return state->Ended; });
  }
  dropped.clear();  // outside the lock: what the work held may call back into the turn
  std::lock_guard<std::mutex> owner(FLock);
  if (FState == state) FState.reset();
  return ended;
}

TPrintTurn& PrintTurn() {
  static TPrintTurn turn;
  return turn;
}
