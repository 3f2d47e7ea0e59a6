#pragma once
// TFileBase: the printable form of one job file, bound to a printer and to the description it
// was made from (referred to, not owned). Each file kind prints the whole file (Print), a list
// of pages (PrintPages) and counts its pages (GetPageCount); PrintFile does what the
// description asks on top of them: page range, reverse order, manual duplex in two passes with
// the duplex prompt between them, and the CUPS job look-up when a kind cannot tell its job id.
// Main thread only, like the handlers that print.
//
// Page ranges: spaces are dropped, then comma-separated parts, each a page n or a span a-b with
// 1 <= a <= b <= page count, written in decimal digits. An empty range selects no page.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "printing/files/job_file_info.h"

class TCustomPaperSize;

// Page numbers as decimal text, counted from 1, in print order; may repeat, may be empty.
using TPageList = std::vector<std::string>;

inline constexpr const char* kErrorInvalidPageRange = "%s: Invalid Page Range";
// A range may select at most this many pages in all (a page's text can name the same pages
// over and over).
inline constexpr size_t kMaxSelectedPages = 100000;

class TFileBase {
 public:
  // path must be absolute (no page-chosen name is opened relative to the working folder);
  // raises EPrinter otherwise. Copies the description's duplex prompt.
  TFileBase(std::string path, TPrinter& printer, TJobFileInfo& info);
  virtual ~TFileBase() = default;
  TFileBase(const TFileBase&) = delete;
  TFileBase& operator=(const TFileBase&) = delete;

  TDuplexPromptEvent OnDuplexPrompt;
  TJobFileInfo& Info;
  const std::string Path;
  TPrinter& Printer;
  // Lent by the installed-printer kind for the call that prints; null when none.
  const TCustomPaperSize* CustomPaper = nullptr;

  // Prints the whole file; the CUPS job id, 0 when none is known. The default prints pages
  // 1..GetPageCount() through PrintPages.
  virtual int32_t Print();
  // Prints exactly these pages, in this order, as one document; when the printer is already
  // printing (a file group's document) they go into that document. The CUPS job id, 0 when
  // none is known. The default refuses: only paged kinds are asked for pages.
  virtual int32_t PrintPages(const TPageList& pages);
  virtual int32_t GetPageCount() = 0;

  bool HasCustomPaper() const;
  // Prints as the description asks; the CUPS job id, 0 when none was found. An invalid range
  // fails with "<file name>: Invalid Page Range" before anything is printed.
  int32_t PrintFile();
  // Whether range is valid for GetPageCount() (read once).
  bool ValidatePageRange(const std::string& range);
  // The pages of a range (valid for this file) in print order: reversed when asked; with manual
  // duplex, pass 0 gives the 2nd, 4th, ... page reversed, pass 1 the 1st, 3rd, ... page in
  // order, any other pass nothing. Raises "<file name>: Invalid Page Range" for a range that
  // does not parse.
  TPageList ExpandPageRange(const std::string& range, bool manualDuplex, bool reverse, int pass);

  // The id of a not yet completed job of the current CUPS user whose name contains path
  // (letter case counts), 0 when there is none or CUPS gives no answer. Raises
  // "Unable to connect to CUPS server: ..." when the server cannot be reached.
  static int32_t FindCupsJobByName(const std::string& path);
  static TPageList ReverseStringList(const TPageList& list);

 protected:
  // "<file name>: Invalid Page Range" as an exception.
  [[noreturn]] void RaiseInvalidPageRange() const;
};

// A drawn kind's document: begun on the printer only when no document is open yet (a file
// group may have one open), and then ended by this guard alone. End() submits it (an empty
// one is aborted) and returns the job id; 0 when the guard did not begin it. When the guard
// goes away before End() (an error), the document it began is aborted, and only while the
// printer is still printing, so the first error is what the caller gets.
class TDocumentGuard {
 public:
  explicit TDocumentGuard(TPrinter& printer);
  ~TDocumentGuard();
  TDocumentGuard(const TDocumentGuard&) = delete;
  TDocumentGuard& operator=(const TDocumentGuard&) = delete;

  bool OwnsDocument() const { return FOwns; }
  // nothingPrinted: abort instead of submitting (an empty page list).
  int32_t End(bool nothingPrinted = false);

 private:
  TPrinter& FPrinter;
  bool FOwns = false;
};

// Ends the printer's open document after a failure: Abort while it is printing, nothing
// otherwise; errors of the abort itself are dropped so the first error stays the one reported.
void AbortOpenDocument(TPrinter& printer);
