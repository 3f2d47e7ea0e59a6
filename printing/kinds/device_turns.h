#pragma once
// TDeviceTurns: one job at a time per device, in the order the jobs came, for the printer kinds
// that send the bytes themselves (a raw TCP printer or a serial printer mostly serves one
// connection at a time; a second one at once is refused or its bytes mix with the first's).
//
// A device goes by keys (texts the kind makes: the name a page gave, the address or the device
// node it stands for). A job waits in line for keys and starts once it is first in line for
// every key it waits for; while it runs it may wait for further keys (the network kind first
// waits for the name it was given, then for the addresses that name resolves to). Any two jobs
// are in the same order in every line they share, so no two jobs ever wait for each other. All
// of a job's keys are free again when its ticket goes; the next jobs in line start then, so a
// job that fails never holds the ones after it.
//
// Any thread. A job's start runs in the thread that made it wait (when its keys are free at
// once) or in the thread that let the last of them go; it hands the job on (posts it) and
// returns. No lock is held while a start runs. Jobs that wait hold nothing but their place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TDeviceTurns {
 public:
  // A job's place in line: the job keeps it until it is over. Made by Enter.
  class TTicket {
   public:
    explicit TTicket(TDeviceTurns& owner) : FOwner(owner) {}
    ~TTicket();
    TTicket(const TTicket&) = delete;
    TTicket& operator=(const TTicket&) = delete;

   private:
    friend class TDeviceTurns;
    TDeviceTurns& FOwner;
    std::vector<std::string> FKeys;
    std::function<void()> FStart;  // set while the job waits
    bool FWaiting = true;          // counted among the waiting jobs
  };
  using TTicketPtr = std::shared_ptr<TTicket>;

  // At most maxWaiting jobs wait (entered and not yet running).
  explicit TDeviceTurns(size_t maxWaiting) : FMaxWaiting(maxWaiting) {}
  TDeviceTurns(const TDeviceTurns&) = delete;
  TDeviceTurns& operator=(const TDeviceTurns&) = delete;

  // A new job's ticket, counted as waiting until Running; null when maxWaiting jobs wait.
  TTicketPtr Enter();
  // The ticket's job waits in line for the keys too (after every job that waits for them
  // already); start runs once it is first in line for every key it has waited for, maybe inside
  // this call. One wait at a time per ticket.
  void Wait(const TTicketPtr& ticket, const std::vector<std::string>& keys, std::function<void()> start);
  // The job has its devices and prints: it no longer counts as waiting.
  void Running(TTicket& ticket);
  size_t Waiting() const;

 private:
  void Release(TTicket& ticket);
  // True when the waiting ticket is first in line for all of its keys.
  bool FirstForAllLocked(const TTicket& ticket) const;

  const size_t FMaxWaiting;
  mutable std::mutex FLock;
  size_t FWaiting = 0;
  // Each key's line; the first ticket holds the key.
  std::map<std::string, std::vector<TTicket*>> FLines;
};
