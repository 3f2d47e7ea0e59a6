#pragma once
// TAgentServices: what request handlers may use beyond their own connection. The program
// builds one at start-up and hands it to every connection's dispatcher; a test builds its own.
// The program fills it in during start-up, before the event loop runs and before any
// connection is accepted; afterwards it is only read (main thread and the print-job watcher).
// The watchers and the printer are owned by the main form; this only points at them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TCertStorage;
class TEventLog;
class TPrinter;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TScannersWatcher;
class TSessionCertificate;

struct TAgentServices {
  std::shared_ptr<TEventLog> Logger;
  // The CA storage that session certificates are issued from; empty when none is available.
  std::shared_ptr<TCertStorage> CAStorage;
  TPrintJobsWatcher* PrintJobsWatcher = nullptr;
  TPrintersWatcher* PrintersWatcher = nullptr;
  TScannersWatcher* ScannersWatcher = nullptr;
  // The global printer, taken by one document at a time.
  TPrinter* Printer = nullptr;

  // The font family names (main thread).
  std::function<std::vector<std::string>()> FontFamilies;
  // The scanner names of the scanners watcher; may raise.
  std::function<std::vector<std::string>()> ScannerNames;
  // Issues a fresh session certificate from the CA storage; may raise.
  std::function<std::shared_ptr<TSessionCertificate>(TCertStorage& ca)> MakeSessionCertificate;
  // The folder whose "tty*" entries are the serial ports.
  std::string SerialDeviceDir = "/dev";
  // How long a serial port is tried before its request gives up (tests shorten it).
  std::chrono::milliseconds SerialOpenTimeout = std::chrono::seconds(180);
  // How long a closing serial port waits for a device that takes nothing of what is written.
  std::chrono::milliseconds SerialCloseStall = std::chrono::seconds(5);
  // How long a document waits for the answer to a question it asks at the desk (the print
  // dialog, the manual-duplex prompt) before it gives up.
  std::chrono::milliseconds PromptAnswerWait = std::chrono::minutes(10);
  // How long a printer description waits for a print job to let the printer go.
  std::chrono::milliseconds PrinterTurnWait = std::chrono::seconds(60);
  // Queues a task to run on the main thread; any thread may call it, it never waits.
  std::function<void(std::function<void()>)> PostToMainThread;
};

using TAgentServicesPtr = std::shared_ptr<const TAgentServices>;
