#pragma once
// TEventLog: the agent's event log, one entry "[type] message" per event. The program writes
// to syslog(3), opened lazily on the first entry (or at start with --debug); tests use a
// memory sink. Safe to use from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class TEventType { etInfo, etWarning, etError, etDebug };

class TEventLogSink {
 public:
  virtual ~TEventLogSink() = default;
  virtual void Open() = 0;
  virtual void Write(TEventType type, const std::string& entry) = 0;
};

class TEventLog {
 public:
  explicit TEventLog(std::unique_ptr<TEventLogSink> sink);
  // A log that writes to syslog under the identity given.
  static std::shared_ptr<TEventLog> CreateSystemLog(const std::string& identity);

  void Open();
  bool Active() const;
  void Log(TEventType type, const std::string& message);
  void Error(const std::string& message) { Log(TEventType::etError, message); }
  void Info(const std::string& message) { Log(TEventType::etInfo, message); }
  void Warning(const std::string& message) { Log(TEventType::etWarning, message); }

  static const char* TypeName(TEventType type);

 private:
  mutable std::mutex FLock;
  std::unique_ptr<TEventLogSink> FSink;
  bool FActive = false;
};

// Keeps the entries in memory, for tests.
class TMemoryLogSink : public TEventLogSink {
 public:
  struct TEntry {
    TEventType Type;
    std::string Text;
  };
  void Open() override { ++OpenCount; }
  void Write(TEventType type, const std::string& entry) override;
  std::vector<TEntry> Entries() const;
  int OpenCount = 0;

 private:
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
};
