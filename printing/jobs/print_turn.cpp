#include "printing/jobs/print_turn.h"

#include <memory>
#include <utility>

// What the thread and its owner share. The thread keeps its own reference, so a thread left
// running by a Stop that gave up never reads freed state.
struct TPrintTurn::TState {
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::function<void()>> Waiting;
  bool Running = false;  // a piece of work is running
  bool Stop = false;
  bool Ended = false;
};

TPrintTurn::~TPrintTurn() { Stop(std::chrono::seconds(10)); }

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
    ended = state->Changed.wait_for(lock, wait, [&] { return state->Ended; });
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
