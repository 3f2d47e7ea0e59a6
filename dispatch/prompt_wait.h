#pragma once
// AskFromWorker: a thread other than the main one (the print thread) asks the person at the
// desk and waits for the answer, bounded. The question is put on the main thread through the
// poster (TAgentServices::PostToMainThread); ask runs there and shows the prompt without
// waiting (one of the ...Async prompts of dispatch/prompts.h), handing on the withdrawal and
// the answer it is given. The worker waits at most timeout, and stops waiting when stop turns
// true (looked at least every 100 ms); then it withdraws the question, on the main thread, and
// gets std::nullopt. An answer that comes after the worker gave up is dropped. An exception
// from ask is raised again in the worker.
//
// Any thread but the main one (which would wait for itself); the poster and ask are called
// from it and on the main thread respectively.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/prompts.h"

// How often a waiting worker looks at its stop predicate.
inline constexpr std::chrono::milliseconds kPromptStopPoll{100};

template <class TAnswer>
std::optional<TAnswer> AskFromWorker(
    const std::function<void(std::function<void()>)>& post,
    std::function<void(std::shared_ptr<TQuestionWithdrawal>, std::function<void(TAnswer)>)> ask,
    std::chrono::milliseconds timeout, std::function<bool()> stop) {
  // Shared with the main thread's steps, which may outlive this call.
  struct TWait {
    std::mutex Lock;
    std::condition_variable Changed;
    std::optional<TAnswer> Answer;
    std::exception_ptr Failure;
    bool GaveUp = false;
  };
  auto wait = std::make_shared<TWait>();
  // Made here, used only on the main thread from now on.
  auto withdrawal = std::make_shared<TQuestionWithdrawal>();
  post([wait, withdrawal, ask = std::move(ask)] {
    auto answer = [wait](TAnswer value) {
      {
        std::lock_guard<std::mutex> lock(wait->Lock);
        if (wait->GaveUp || wait->Answer) return;
        wait->Answer = std::move(value);
      }
      wait->Changed.notify_all();
    };
    try {
      ask(withdrawal, answer);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(wait->Lock);
        wait->Failure = std::current_exception();
      }
      wait->Changed.notify_all();
    }
  });

  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(wait->Lock);
  for (;;) {
    if (wait->Answer) return std::move(wait->Answer);
    if (wait->Failure) std::rethrow_exception(wait->Failure);
    const auto now = std::chrono::steady_clock::now();
    bool stopped = false;
    if (now < until && stop) {
      // Looked at without the lock: stop may take locks of its own.
      lock.unlock();
      stopped = stop();
      lock.lock();
      if (wait->Answer) return std::move(wait->Answer);
    }
    if (now >= until || stopped) break;
    wait->Changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kPromptStopPoll));
  }
  wait->GaveUp = true;
  lock.unlock();
  post([withdrawal] { withdrawal->Withdraw(); });
  return std::nullopt;
}
