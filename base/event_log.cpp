/*
 * Implements the event log over a replaceable sink. TEventLog serializes every call under its
 * mutex and opens the sink once, either through Open or lazily on the first Log. Each entry is
 * prefixed with its type name in brackets. The syslog sink maps types to priorities, and the
 * memory sink keeps entries for tests.
 */
#include "base/event_log.h"

#include <syslog.h>

namespace {

class TSyslogSink : public TEventLogSink {
 public:
  explicit TSyslogSink(std::string identity) : FIdentity(std::move(identity)) {}
  ~TSyslogSink() override { ::closelog(); }
  void Open() override { ::openlog(FIdentity.c_str(), LOG_PID, LOG_USER); }
  void Write(TEventType type, const std::string& entry) override {
    // Info, and any other value, falls through to LOG_INFO.
    int priority = type == TEventType::etError     ? LOG_ERR
                   : type == TEventType::etWarning ? LOG_WARNING
                   : type == TEventType::etDebug   ? LOG_DEBUG
                                                   : LOG_INFO;
    // Entries may hold page text: never pass them as the format.
    ::syslog(priority, "%s", entry.c_str());
  }

 private:
  std::string FIdentity;  // openlog keeps the pointer
};

}  // namespace

TEventLog::TEventLog(std::unique_ptr<TEventLogSink> sink) : FSink(std::move(sink)) {}

std::shared_ptr<TEventLog> TEventLog::CreateSystemLog(const std::string& identity) {
  return std::make_shared<TEventLog>(std::make_unique<TSyslogSink>(identity));
}

void TEventLog::Open() {
  std::lock_guard<std::mutex> lock(FLock);
  // Opening twice is harmless: FActive keeps the sink from being opened again.
  if (FActive) return;
  FSink->Open();
  FActive = true;
}

bool TEventLog::Active() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FActive;
}

const char* TEventLog::TypeName(TEventType type) {
  switch (type) {
    case TEventType::etInfo: return "Info";
    case TEventType::etWarning: return "Warning";
    case TEventType::etError: return "Error";
    case TEventType::etDebug: return "Debug";
  }
  // Reached only for a value outside the four enumerators.
  return "Info";
}

void TEventLog::Log(TEventType type, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FActive) {
    FSink->Open();
    FActive = true;
  }
  // Error("disk full") writes "[Error] disk full"; the sink gets the entry while the lock is still
  // held, so entries from different threads never interleave.
  FSink->Write(type, std::string("[") + TypeName(type) + "] " + message);
}

void TMemoryLogSink::Write(TEventType type, const std::string& entry) {
  std::lock_guard<std::mutex> lock(FLock);
  FEntries.push_back({type, entry});
}

std::vector<TMemoryLogSink::TEntry> TMemoryLogSink::Entries() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries;
}
