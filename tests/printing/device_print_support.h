#pragma once
// Printing to the kinds that send the bytes themselves as the handlers do, through StartPrint,
// on the test's main thread: each end comes back through the application's event loop, which
// runs while the test waits.
#include <QTimer>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "printing/files/job_file_info.h"
#include "printing/kinds/client_print_printer_parser.h"
#include "tests/printing/file_test_support.h"
#include "tests/support/qt_test_loop.h"
#include "tests/support/test_doubles.h"

// Steps posted from any thread, run in order on the main thread's event loop: a queue under a
// lock that a timer of the main thread empties. Unlike a queued call of Qt from another thread,
// this hand-over is one the thread checker sees. Made on the main thread, at the first use.
class TMainThreadSteps {
 public:
  static TMainThreadSteps& Instance() {
    // Deliberately never destroyed, like the test application.
    static TMainThreadSteps* steps = new TMainThreadSteps;
    return *steps;
  }
  void Post(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(FLock);
    FSteps.push_back(std::move(step));
  }

 private:
  TMainThreadSteps() {
    QObject::connect(&FTimer, &QTimer::timeout, [this] { RunPosted(); });
    FTimer.start(1);
  }
  void RunPosted() {
    std::deque<std::function<void()>> steps;
    {
      std::lock_guard<std::mutex> lock(FLock);
      steps.swap(FSteps);
    }
    for (auto& step : steps) step();
  }

  std::mutex FLock;
  std::deque<std::function<void()>> FSteps;
  QTimer FTimer;
};

// Runs steps on the main thread, posted from any thread. Call it first on the main thread.
inline TKindPoster MainThreadPoster() {
  TMainThreadSteps& steps = TMainThreadSteps::Instance();
  return [&steps](std::function<void()> step) { steps.Post(std::move(step)); };
}

// Raw files of one folder as job-file descriptions, which stay while the list lives.
class TRawFiles {
 public:
  explicit TRawFiles(std::string folder) : FFolder(std::move(folder)) {}
  // The file name in the folder; with bytes, they are written first.
  TJobFileInfo& Add(const std::string& name, const std::string* bytes) {
    if (bytes) WriteWholeFile(FFolder + "/" + name, *bytes);
    FFiles.emplace_back();
    FFiles.back().Folder = FFolder;
    FFiles.back().FileName = name;
    return FFiles.back();
  }

 private:
  std::string FFolder;
  std::deque<TJobFileRAW> FFiles;
};

// The ends of files started one after the other, in the order they were started.
class TPrintEnds {
 public:
  static constexpr const char* kRunning = "(running)";

  // Starts the file; a failure that StartPrint raises at once is its end.
  void Start(TClientPrintPrinterParser& kind, TJobFileInfo& file) {
    auto index = FEnds->Errors.size();
    FEnds->Errors.push_back(kRunning);
    try {
      kind.StartPrint(file, MainThreadPoster(), [ends = FEnds, index](std::exception_ptr error) {
        ends->Errors[index] = error ? ErrorOf([&] { std::rethrow_exception(error); }) : "";
        ends->Order.push_back(index);
      });
    } catch (const std::exception& e) {
      FEnds->Errors[index] = e.what();
      FEnds->Order.push_back(index);
    }
  }
  // Runs the event loop until every started file has ended; false when the limit passed first.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return RunEventsUntil([this] { return Ended(); }, limit);
  }
  bool Ended() const { return FEnds->Order.size() == FEnds->Errors.size(); }
  bool Ended(size_t index) const { return FEnds->Errors.at(index) != kRunning; }
  // Per file: "" once printed, the failure's message, or kRunning.
  const std::vector<std::string>& Errors() const { return FEnds->Errors; }
  // The files' indexes in the order they ended.
  const std::vector<size_t>& Order() const { return FEnds->Order; }

 private:
  struct TEnds {
    std::vector<std::string> Errors;
    std::vector<size_t> Order;
  };
  // Shared with the ends still to come, which may outlive a test that failed early.
  std::shared_ptr<TEnds> FEnds = std::make_shared<TEnds>();
};

// Prints one file: "" once printed, else the failure's message; "(running)" when it did not end
// within the limit.
inline std::string PrintAlone(TClientPrintPrinterParser& kind, TJobFileInfo& file,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  TPrintEnds ends;
  ends.Start(kind, file);
  ends.Wait(limit);
  return ends.Errors()[0];
}
