#pragma once
// Helpers for the tests against the private cupsd of tests/env (queues and capture files are
// described in tests/env/services/cupsd.sh).
#include <sys/types.h>

#include <map>
#include <memory>
#include <vector>
#include <string>

class TScratchDir;

// Skips the test when the private cupsd is not running.
#define VLMR_REQUIRE_CUPSD()                                                              \
  do {                                                                                    \
    if (CaptureDir().empty()) GTEST_SKIP() << "needs tests/env/with-services (private cupsd)"; \
  } while (0)

std::string CaptureDir();
// The bytes the capture backend received for the job, waiting up to timeoutMs for them;
// empty when none came.
std::string WaitForCapture(const std::string& queue, int jobId, int timeoutMs = 15000);
// The backend's view of the job: user, title, copies, options.
std::map<std::string, std::string> CaptureInfo(const std::string& queue, int jobId);
// The job's attributes as CUPS reports them (text of each first value).
std::map<std::string, std::string> JobAttributes(int jobId);
// Runs a program (argument vector) and returns its standard output.
std::string RunTool(const std::vector<std::string>& argv, int* exitCode = nullptr);

struct TRgb {
  int R, G, B;
};
// Captured PostScript converted to PDF in the folder, keeping the page sizes it asks for; the
// PDF's path.
std::string PsToPdf(const std::string& folder, const std::string& ps);
// "W x H" in points of the first pages of a PDF, as pdfinfo reports them.
std::vector<std::string> PdfPageSizes(const std::string& pdf, int pages);
// The colour of a pixel of a page rendered at 72 dpi (one pixel a point).
TRgb PdfPixelAt(const std::string& folder, const std::string& pdf, int page, int x, int y);
bool NearColor(TRgb c, TRgb want);

// A capture queue of the test's own, with the fixture PPD or without one; removed at the end.
// Its name carries the process id, so tests running side by side never share one.
class TTestQueue {
 public:
  TTestQueue(const std::string& baseName, bool withPPD);
  ~TTestQueue();
  const std::string& Name() const { return FName; }
  // Deletes the queue and adds it again under the same name, with or without the PPD.
  void ReAdd(bool withPPD);

 private:
  void Add(bool withPPD);
  std::string FName;
};

// A cupsd of the test's own that knows no printer, listening on a domain socket only; stopped
// by its process id at the end. Point a thread's libcups at it with cupsSetServer(Socket()).
class TEmptyCupsd {
 public:
  TEmptyCupsd();  // returns once it answers; a failed start is a test failure
  ~TEmptyCupsd();
  std::string Socket() const;

 private:
  std::unique_ptr<TScratchDir> FRoot;
  pid_t FPid = -1;
};
