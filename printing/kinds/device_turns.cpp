/*
 * Keeps one line of ticket pointers per key, in the order tickets joined, and lets a ticket's job
 * start only when it heads every line it has joined. Enter counts a new ticket as waiting, up to
 * the cap. Wait adds the ticket to lines and either runs its start at once or parks it. Running
 * takes it out of the count. The ticket's destructor calls Release, which removes it from its
 * lines and starts each new head that now leads all of its lines.
 */
#include "printing/kinds/device_turns.h"

#include <algorithm>
#include <utility>

TDeviceTurns::TTicket::~TTicket() { FOwner.Release(*this); }

TDeviceTurns::TTicketPtr TDeviceTurns::Enter() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FWaiting >= FMaxWaiting) return nullptr;
  ++FWaiting;
  return std::make_shared<TTicket>(*this);
}

void TDeviceTurns::Wait(const TTicketPtr& ticket, const std::vector<std::string>& keys, std::function<void()> start) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const std::string& key : keys) {
      // A key the ticket has already joined is skipped, so it stands in each line only once.
      if (std::find(ticket->FKeys.begin(), ticket->FKeys.end(), key) != ticket->FKeys.end()) continue;
      ticket->FKeys.push_back(key);
      FLines[key].push_back(ticket.get());
    }
    // When not first everywhere, the start stays parked; a later Release runs it.
    if (!FirstForAllLocked(*ticket)) {
      ticket->FStart = std::move(start);
      return;
    }
  }
  // Runs after the lock is dropped; std::mutex is not recursive, so a start that calls Wait or
  // Enter does not deadlock.
  start();
}

void TDeviceTurns::Running(TTicket& ticket) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!ticket.FWaiting) return;
  ticket.FWaiting = false;
  --FWaiting;
}

size_t TDeviceTurns::Waiting() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWaiting;
}

bool TDeviceTurns::FirstForAllLocked(const TTicket& ticket) const {
  for (const std::string& key : ticket.FKeys) {
    auto line = FLines.find(key);
    if (line == FLines.end() || line->second.front() != &ticket) return false;
  }
  return true;
}

void TDeviceTurns::Release(TTicket& ticket) {
  std::vector<std::function<void()>> starts;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (ticket.FWaiting) --FWaiting;
    std::vector<TTicket*> next;
    for (const std::string& key : ticket.FKeys) {
      auto line = FLines.find(key);
      if (line == FLines.end()) continue;
      std::vector<TTicket*>& queue = line->second;
      queue.erase(std::remove(queue.begin(), queue.end(), &ticket), queue.end());
      if (queue.empty())
        FLines.erase(line);
      else
        next.push_back(queue.front());
    }
    // For example, A holds "x" and C holds "y" while B waits for both; when A goes, B heads "x"
    // but not "y", so it stays parked until C goes.
    for (TTicket* candidate : next)
      // Taken out: a job that is first in two of the freed lines starts once.
      if (candidate->FStart && FirstForAllLocked(*candidate))
        starts.push_back(std::exchange(candidate->FStart, nullptr));
  }
  for (std::function<void()>& start : starts) start();
}
