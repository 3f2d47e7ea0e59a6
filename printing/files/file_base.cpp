/*
 * Implements the printing path shared by file kinds: page-range parsing and expansion, PrintFile's
 * range and manual-duplex passes, the CUPS Get-Jobs look-up for kinds that cannot report their
 * job, and the document guard. ParseRange checks the numbers and caps the total of selected pages.
 * ValidatePageRange adds this file's bounds, and ExpandPageRange turns the parts into a TPageList.
 * PrintFile calls PrintPages once, or twice with the duplex prompt between, then falls back to
 * FindCupsJobByName when no id came back.
 */
#include "printing/files/file_base.h"

#include <cups/cups.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.h"
#include "printing/cups_deleters.h"
#include "printing/cups_job_status_source.h"
#include "printing/custom_paper_size.h"
#include "printing/printer.h"

namespace {

constexpr char kJobId[] = "job-id";
constexpr char kJobName[] = "job-name";
constexpr char kAllPrintersURI[] = "ipp://localhost";
constexpr char kNotCompleted[] = "not-completed";

// One comma-separated part of a range: a page (First == Last, Text as written) or a span.
struct TRangePart {
  std::string Text;
  int64_t First = 0;
  int64_t Last = 0;
  bool Span = false;
};

// Decimal digits only, at most maxValue; false for anything else (no sign, no overflow).
bool ParsePageNumber(const std::string& text, int64_t maxValue, int64_t& value) {
  std::optional<uint32_t> number = ParseDecimal<uint32_t>(text);
  if (!number || *number > maxValue) return false;
  value = *number;
  return true;
}

// Splits a range into its parts; false when a part does not parse or the parts select more
// than kMaxSelectedPages pages. Spans whose first page is past the last select nothing.
bool ParseRange(const std::string& range, int64_t maxPage, std::vector<TRangePart>& parts) {
  std::string text;
  text.reserve(range.size());
  // Spaces are dropped anywhere, so "1 - 3" and "1-3" read alike.
  for (char c : range)
    if (c != ' ') text += c;
  parts.clear();
  // An empty or all-space range gives no parts and counts as valid.
  if (text.empty()) return true;
  size_t selected = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // A trailing or doubled comma gives an empty item, which fails ParsePageNumber.
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    TRangePart part;
    size_t hyphen = item.find('-');
    if (hyphen == std::string::npos) {
      if (!ParsePageNumber(item, maxPage, part.First)) return false;
      part.Last = part.First;
      // A single page keeps its text as written, while span pages are later rebuilt with
      // std::to_string.
      part.Text = item;
    } else {
      // A second hyphen, as in "1-2-3", is refused; a leading one ("-3") leaves an empty first
      // number, which fails.
      if (item.find('-', hyphen + 1) != std::string::npos) return false;
      if (!ParsePageNumber(item.substr(0, hyphen), maxPage, part.First)) return false;
      if (!ParsePageNumber(item.substr(hyphen + 1), maxPage, part.Last)) return false;
      part.Span = true;
    }
    // Reversed spans add nothing; "1-5,3" selects 6. The sum is checked after each part, so a long
    // run of repeats fails as soon as it passes kMaxSelectedPages.
    if (part.Last >= part.First) selected += static_cast<size_t>(part.Last - part.First + 1);
    if (selected > kMaxSelectedPages) return false;
    parts.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

TFileBase::TFileBase(std::string path, TPrinter& printer, TJobFileInfo& info)
    : OnDuplexPrompt(info.OnDuplexPrompt), Info(info), Path(std::move(path)), Printer(printer) {
  if (Path.empty() || Path.front() != '/') throw EPrinter("The file to print has no absolute path: " + Path);
}

int32_t TFileBase::Print() {
  TPageList pages;
  int32_t count = GetPageCount();
  // The same cap as for ranges, checked before the page list is built.
  if (count > static_cast<int32_t>(kMaxSelectedPages)) RaiseInvalidPageRange();
  for (int32_t page = 1; page <= count; ++page) pages.push_back(std::to_string(page));
  return PrintPages(pages);
}

int32_t TFileBase::PrintPages(const TPageList&) { throw EPrinter("This kind of file is not printed by pages"); }

bool TFileBase::HasCustomPaper() const {
  return CustomPaper != nullptr && CustomPaper->Width != 0 && CustomPaper->Height != 0;
}

void TFileBase::RaiseInvalidPageRange() const {
  std::string message = kErrorInvalidPageRange;
  message.replace(message.find("%s"), 2, Info.FileName);
  throw EPrinter(message);
}

bool TFileBase::ValidatePageRange(const std::string& range) {
  int32_t count = GetPageCount();
  std::vector<TRangePart> parts;
  // A negative count is clamped to 0, so every page number is out of bounds and any non-empty
  // range is invalid. The check below also rejects page 0 and reversed spans, which ParseRange
  // lets through.
  if (!ParseRange(range, std::max<int64_t>(count, 0), parts)) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [](const TRangePart& p) { return p.First >= 1 && p.First <= p.Last; });
}

TPageList TFileBase::ExpandPageRange(const std::string& range, bool manualDuplex, bool reverse, int pass) {
  std::vector<TRangePart> parts;
  // Only INT32_MAX bounds the numbers here, so the range is expected to be validated for this file
  // first; a reversed span expands to nothing.
  if (!ParseRange(range, std::numeric_limits<int32_t>::max(), parts)) RaiseInvalidPageRange();
  TPageList list;
  for (const TRangePart& part : parts) {
    if (!part.Span) {
      list.push_back(part.Text);
      continue;
    }
    for (int64_t page = part.First; page <= part.Last; ++page) list.push_back(std::to_string(page));
  }
  if (reverse) std::reverse(list.begin(), list.end());
  if (!manualDuplex) return list;
  TPageList half;
  // Pages 1..5: pass 0 takes indices 1 and 3 (pages 2, 4) and reverses them to 4, 2, and pass 1
  // gives 1, 3, 5. reverse is applied before the split: 5..1 gives 2, 4 and then 5, 3, 1.
  if (pass == 0) {
    for (size_t i = 1; i < list.size(); i += 2) half.push_back(list[i]);
    std::reverse(half.begin(), half.end());
  } else if (pass == 1) {
    for (size_t i = 0; i < list.size(); i += 2) half.push_back(list[i]);
  }
  return half;
}

TPageList TFileBase::ReverseStringList(const TPageList& list) { return TPageList(list.rbegin(), list.rend()); }

int32_t TFileBase::PrintFile() {
  int32_t result = 0;
  // Only descriptions of type TJobFileInfoDuplexable carry a page range; other kinds print the
  // whole file.
  if (auto* paged = dynamic_cast<TJobFileInfoDuplexable*>(&Info)) {
    if (!paged->PageRange.empty()) {
      if (!ValidatePageRange(paged->PageRange)) RaiseInvalidPageRange();
    } else {
      // The default is written back into the description, so both duplex passes use it. A count of
      // 0 gives "1-0", an empty span that expands to no pages.
      paged->PageRange = "1-" + std::to_string(GetPageCount());
    }
    result = PrintPages(ExpandPageRange(paged->PageRange, paged->ManualDuplex, paged->Reverse, 0));
    if (paged->ManualDuplex) {
      if (OnDuplexPrompt) OnDuplexPrompt(paged->DuplexMessage);
      // The second pass's job id replaces the first's.
      result = PrintPages(ExpandPageRange(paged->PageRange, paged->ManualDuplex, paged->Reverse, 1));
    }
  } else {
    result = Print();
  }
  // A kind that cannot report its job returns 0, so this user's pending jobs are searched for a
  // name containing Path.
  if (result == 0) result = FindCupsJobByName(Path);
  return result;
}

int32_t TFileBase::FindCupsJobByName(const std::string& path) {
  THttpPtr http = ConnectCupsServer();
  TIppPtr request(ippNewRequest(IPP_OP_GET_JOBS));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kAllPrintersURI);
  static const char* const kAttributes[] = {kJobId, kJobName};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, kNotCompleted);
  // Only this user's jobs: another user's job named after our path is not ours to watch.
  ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 1);
  // cupsDoFileRequest takes ownership of the request and frees it, hence release().
  TIppPtr response(cupsDoFileRequest(http.get(), request.release(), "/", nullptr));
  if (!response) return 0;

  // Each job is one group of attributes; a name counts only within its own job's group.
  int32_t id = 0;
  const char* name = nullptr;
  auto matches = [&] { return id > 0 && name && std::string(name).find(path) != std::string::npos; };
  // Each job's attributes arrive together, and a nameless or non-job attribute ends the group. At
  // each such boundary the gathered id and name are tested and then reset, so values from two jobs
  // never combine. The first match in response order wins.
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attr) != IPP_TAG_JOB || !ippGetName(attr)) {
      if (matches()) return id;
      id = 0;
      name = nullptr;
      continue;
    }
    std::string attrName = ippGetName(attr);
    if (attrName == kJobId && ippGetValueTag(attr) == IPP_TAG_INTEGER)
      id = ippGetInteger(attr, 0);
    else if (attrName == kJobName && (ippGetValueTag(attr) == IPP_TAG_NAME || ippGetValueTag(attr) == IPP_TAG_NAMELANG))
      name = ippGetString(attr, 0, nullptr);
  }
  // Nothing follows the last job's group, so its pair is tested here.
  return matches() ? id : 0;
}

TDocumentGuard::TDocumentGuard(TPrinter& printer) : FPrinter(printer) {
  // Inside a document that is already open the guard owns nothing, so End and the destructor leave
  // it to its owner.
  if (FPrinter.Printing()) return;
  FPrinter.BeginDoc();
  FOwns = true;
}

TDocumentGuard::~TDocumentGuard() {
  if (FOwns) AbortOpenDocument(FPrinter);
}

int32_t TDocumentGuard::End(bool nothingPrinted) {
  if (!FOwns) return 0;
  // Ownership is dropped before ending, so an EndDoc or Abort that throws is not followed by a
  // second abort from the destructor.
  FOwns = false;
  // If the document was already closed elsewhere, nothing is submitted and the result is 0.
  if (!FPrinter.Printing()) return 0;
  if (nothingPrinted) {
    FPrinter.Abort();
    return 0;
  }
  return FPrinter.EndDoc();
}

void AbortOpenDocument(TPrinter& printer) {
  if (!printer.Printing()) return;
  try {
    printer.Abort();
  } catch (...) {
    // The failure that brought us here is the one to report.
  }
}
