/*
 * Implements TPrinter over CUPS. DoListPrinters keeps the destination array in FDestinations, and
 * DoSelectPrinter points FCurrentDestination into that array and fetches the queue's PPD, so both
 * are dropped whenever the array is replaced. Settings live as named job options in FJobOptions,
 * which PrintFile hands to cupsPrintFile2. Values read from those options, from the PPD or from
 * printer attributes are cached behind FCacheFlags; FreeOptions clears all the flags, and setting
 * PageSize clears the paper ones. Printer attributes come from a new Get-Printer-Attributes
 * request on every read. A document runs DoBeginDoc (creates the spool file), then Write or the
 * PostScript canvas (fills it), then DoEndDoc, which submits the file and deletes it.
 */
#include "printing/cups_printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "printing/cairo_ps_canvas.h"
#include "printing/cups_ppd.h"
#include "printing/kinds/nested_wait.h"
#include "printing/paper_size.h"
#include "base/utilities.h"

namespace {

constexpr char kPageSize[] = "PageSize";
constexpr char kInputSlot[] = "InputSlot";
constexpr char kResolution[] = "Resolution";
constexpr char kDefaultResolution[] = "DefaultResolution";
constexpr char kCopies[] = "copies";
constexpr char kSides[] = "sides";
constexpr char kJobSheets[] = "job-sheets";
constexpr char kOneSided[] = "one-sided";
constexpr char kTwoSidedLongEdge[] = "two-sided-long-edge";
constexpr char kTwoSidedShortEdge[] = "two-sided-short-edge";
constexpr char kSpoolPrefix[] = "OutPrinter_";
// Tested against the printer-type bitmask; when the bit is set, the queue reports as a network
// printer.
constexpr int kRemotePrinterBit = 0x2;
// Longest queue name put into the attributes URI; a longer name is cut before encoding.
constexpr size_t kMaxUriName = 1024;

int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

// A decimal integer of digits only; anything else is 0.
int DecimalOrZero(const std::string& text) {
  // Values above INT_MAX also give 0, so the result always fits an int.
  std::optional<uint32_t> value = ParseDecimal<uint32_t>(text);
  return value && *value <= INT_MAX ? static_cast<int>(*value) : 0;
}

// "yyyymmmddd-hhnnss" with English month and weekday names.
std::string SpoolTimeStamp() {
  // The fixed English tables keep the name the same under any locale; the fields themselves come
  // from local time.
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%s%s-%02d%02d%02d", tm.tm_year + 1900, kMonths[tm.tm_mon],
                kDays[tm.tm_wday], tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// One value of a printer attribute as text: integers in decimal, enums as their IPP keyword
// ("idle", "portrait"), booleans as "true" or "false", text values as they are.
std::string AttributeValueText(ipp_attribute_t* attr, int index) {
  switch (ippGetValueTag(attr)) {
    case IPP_TAG_INTEGER:
      return std::to_string(ippGetInteger(attr, index));
    case IPP_TAG_ENUM:
      // ippEnumString takes the attribute's name because the same number stands for different
      // keywords in different attributes.
      return ippEnumString(ippGetName(attr), ippGetInteger(attr, index));
    case IPP_TAG_BOOLEAN:
      return ippGetBoolean(attr, index) ? "true" : "false";
    default: {
      const char* text = ippGetString(attr, index, nullptr);
      return text ? text : "";
    }
  }
}

}  // namespace

TCUPSPrinter::TCUPSPrinter() = default;

TCUPSPrinter::~TCUPSPrinter() { Destroy(); }

// The spool file is closed last, and deleted only if this object created it. Cached raw bytes,
// options and the server connection go first.
void TCUPSPrinter::DoDestroy() {
  FRawData.clear();
  FreeOptions();
  FServerConnection.reset();
  TPrinter::DoDestroy();
  CloseSpoolFile(true);
}

std::string TCUPSPrinter::LastErrorText() const {
  const char* text = cupsLastErrorString();
  return text ? text : "";
}

// ---- printer list and selection

void TCUPSPrinter::DoListPrinters(std::vector<std::string>& list) {
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // Cleared before the assignment frees the old array, because it points into that array.
  FCurrentDestination = nullptr;
  FDestinations = TCupsDests(count, dests);
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    std::string name = dest.name;
    // Instances of a queue are the same printer: list it once, at the front when any is default.
    int listed = IndexOfText(list, name);
    if (listed >= 0) {
      // Example: with the list ["A","B"], a default instance of "B" found later gives ["B","A"]. A
      // default that is already at index 0 stays where it is.
      if (dest.is_default && listed != 0) {
        list.erase(list.begin() + listed);
        list.insert(list.begin(), name);
      }
      continue;
    }
    if (dest.is_default)
      list.insert(list.begin(), name);
    else
      list.push_back(name);
  }
}

void TCUPSPrinter::ClosePPD() { FPPDFile.reset(); }

// Everything tied to the old destination array goes with it: the PPD, the options, the pointer
// into the array and the paper count, which returns to -1 (not listed yet).
void TCUPSPrinter::DoClearPrinters() {
  ClosePPD();
  FreeOptions();
  FDestinations = TCupsDests();
  FCurrentDestination = nullptr;
  FPaperCount = -1;
  FPPDDefaultPageSize.clear();
  TPrinter::DoClearPrinters();
}

int TCUPSPrinter::DoSelectPrinter(const std::string& name) {
  const auto& list = Printers();
  if (list.empty()) {
    SetStoredPrinterIndex(-1);
    ClosePPD();
    return -1;
  }
  int position = IndexOfText(list, name);
  // Reselecting the printer that is already selected, with its PPD loaded, keeps options and
  // caches. Any other call starts from cleared options, even when the name is not found.
  if (!name.empty() && FPPDFile && position == PrinterIndex()) return position;
  FreeOptions();
  ClosePPD();
  FPaperCount = -1;
  FPPDDefaultPageSize.clear();
  if (position < 0) return -1;
  // A null instance asks for the queue itself among the destinations listed last. A name that is
  // in the list but no longer in FDestinations raises.
  cups_dest_t* dest = cupsGetDest(list[position].c_str(), nullptr, FDestinations.Count(), FDestinations.Get());
  if (!dest) throw EPrinter("\"" + name + "\" is not a valid printer.");
  FCurrentDestination = dest;
  // Null when the queue has no PPD; every PPD look-up then falls back to its default or to the
  // base class.
  FPPDFile = TPPDFile::FetchForPrinter(dest->name);
  return position;
}

// ---- IPP

void TCUPSPrinter::ConnectServer() {
  // One connection per printer object, opened on first use and reused by every attribute read
  // until DoDestroy drops it.
  if (FServerConnection) return;
  FServerConnection.reset(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!FServerConnection) throw EPrinter("Unable to contact server: " + LastErrorText());
}

TIppPtr TCUPSPrinter::GetPrinterAttributes() {
  // With no selected destination there is nothing to ask, and callers fall back to their defaults.
  if (Printers().empty() || !FCurrentDestination) return nullptr;
  ConnectServer();
  TIppPtr request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  ippSetRequestId(request.get(), 1);
  std::string name = std::string(FCurrentDestination->name).substr(0, kMaxUriName);
  char uri[HTTP_MAX_URI * 2];
  // HTTP_URI_CODING_ALL percent-encodes the resource, so queue names with spaces or reserved
  // characters still form a valid URI.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   name.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  TIppPtr response(cupsDoRequest(FServerConnection.get(), request.release(), "/"));
  // Any status above the highest successful code libcups names counts as failure, so a refused
  // request looks to every caller the same as no answer.
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) return nullptr;
  return response;
}

std::string TCUPSPrinter::GetAttributeString(const std::string& name, const std::string& defaultValue) {
  TIppPtr response = GetPrinterAttributes();
  if (!response) return defaultValue;
  // IPP_TAG_ZERO matches the attribute whatever its value tag; only its first value is turned into
  // text.
  ipp_attribute_t* attr = ippFindAttribute(response.get(), name.c_str(), IPP_TAG_ZERO);
  if (!attr) {
    PrinterDiagnostic("TCUPSPrinter.GetAttributeString failed: aName=\"" + name + "\"");
    return defaultValue;
  }
  return AttributeValueText(attr, 0);
}

int TCUPSPrinter::GetAttributeInteger(const std::string& name, int defaultValue) {
  TIppPtr response = GetPrinterAttributes();
  if (!response) return defaultValue;
  ipp_attribute_t* attr = ippFindAttribute(response.get(), name.c_str(), IPP_TAG_ZERO);
  // Only the first value is read, whatever the attribute's tag.
  return attr ? ippGetInteger(attr, 0) : defaultValue;
}

bool TCUPSPrinter::GetAttributeBoolean(const std::string& name, bool defaultValue) {
  TIppPtr response = GetPrinterAttributes();
  if (!response) return defaultValue;
  ipp_attribute_t* attr = ippFindAttribute(response.get(), name.c_str(), IPP_TAG_ZERO);
  return attr ? ippGetBoolean(attr, 0) == 1 : defaultValue;
}

// Values are appended to the caller's list, which is not cleared first. A missing response or
// attribute leaves the list as it was.
void TCUPSPrinter::GetEnumAttributeString(const std::string& name, std::vector<std::string>* list) {
  if (!list) throw EPrinter("Lst must be assigned");
  TIppPtr response = GetPrinterAttributes();
  if (!response) {
    PrinterDiagnostic("TCUPSPrinter.GetEnumAttributeString no Response");
    return;
  }
  ipp_attribute_t* attr = ippFindAttribute(response.get(), name.c_str(), IPP_TAG_ZERO);
  if (!attr) {
    PrinterDiagnostic("TCUPSPrinter.GetEnumAttributeString Attribute not found: " + name);
    return;
  }
  for (int i = 0; i < ippGetCount(attr); ++i) list->push_back(AttributeValueText(attr, i));
}

// ---- job options

void TCUPSPrinter::SetOption(const std::string& name, const std::string& value) {
  // cupsAddOption replaces any option of the same name, so each name holds a single value.
  FJobOptions.Set(name.c_str(), value.c_str());
  // The cached paper name and paper bounds both depend on PageSize, so setting it drops both
  // caches.
  if (name == kPageSize) {
    FCacheFlags.reset(cfPaperName);
    FCacheFlags.reset(cfPaperBounds);
  }
}

std::string TCUPSPrinter::GetOption(const std::string& name) {
  if (Printers().empty()) return "";
  const char* value = FJobOptions.Get(name.c_str());
  return value ? value : "";
}

void TCUPSPrinter::RemoveOption(const std::string& name) { FJobOptions.Remove(name.c_str()); }

void TCUPSPrinter::FreeOptions() {
  // Once the options are cleared, any cached value may be stale, so every cache flag drops with
  // them.
  FJobOptions.Clear();
  FCacheFlags.reset();
}

TCupsOptions TCUPSPrinter::CopyOptions() const {
  TCupsOptions copy;
  // Each pair is added anew, so the copy owns its own strings and is unaffected by later changes
  // to FJobOptions.
  for (int i = 0; i < FJobOptions.Count(); ++i) copy.Set(FJobOptions.Options()[i].name, FJobOptions.Options()[i].value);
  return copy;
}

void TCUPSPrinter::MergeOptions(TCupsOptions options) {
  for (int i = 0; i < options.Count(); ++i) {
    std::string name = options.Options()[i].name, value = options.Options()[i].value;
    // Only job-sheets, and pairs that name a choice of an option in the current PPD, are kept;
    // anything else in the given set is dropped. Going through SetOption keeps the PageSize cache
    // rule in force.
    if (name == kJobSheets || IsPPDChoice(name, value)) SetOption(name, value);
  }
}

// ---- PPD look-ups

bool TCUPSPrinter::IsPPDChoice(const std::string& option, const std::string& value) {
  if (!FCurrentDestination || !FPPDFile) return false;
  auto found = FPPDFile->FindOption(option);
  if (!found) return false;
  // Keywords are compared exactly, case included.
  for (const auto& choice : found->Choices)
    if (choice.Keyword == value) return true;
  return false;
}

int TCUPSPrinter::GetPPDChoices(const std::string& option, std::vector<std::string>* texts,
                                std::vector<std::string>* keywords) {
  // texts is emptied even when the look-up fails.
  if (texts) texts->clear();
  if (Printers().empty() || !FCurrentDestination || !FPPDFile) return -1;
  auto found = FPPDFile->FindOption(option);
  if (!found) return -1;
  int result = -1;
  for (size_t i = 0; i < found->Choices.size(); ++i) {
    const auto& choice = found->Choices[i];
    if (texts) texts->push_back(choice.Text);
    if (keywords) keywords->push_back(choice.Keyword);
    // If several choices are marked, the last one wins.
    if (choice.Marked) result = static_cast<int>(i);
  }
  // With nothing marked, the PPD default is sought first among the texts, then among the keywords.
  // For example, choices Letter ("US Letter") and A4 ("A4") with default A4 give 1 from the texts.
  // Without texts there is no fallback.
  if (result < 0 && texts && !texts->empty()) {
    result = IndexOfText(*texts, found->DefaultChoice);
    if (result < 0 && keywords) result = IndexOfText(*keywords, found->DefaultChoice);
  }
  return result;
}

std::string TCUPSPrinter::GetPPDAttribute(const std::string& name) {
  if (Printers().empty() || !FCurrentDestination || !FPPDFile) return "";
  return FPPDFile->FindAttribute(name).value_or("");
}

// ---- resolution

std::string TCUPSPrinter::GetResolution() {
  // Order of precedence: a Resolution job option, then the PPD's DefaultResolution attribute, then
  // the marked or default Resolution choice.
  std::string resolution = GetOption(kResolution);
  if (resolution.empty()) resolution = GetPPDAttribute(kDefaultResolution);
  if (resolution.empty()) {
    std::vector<std::string> texts, keywords;
    int index = GetPPDChoices(kResolution, &texts, &keywords);
    if (index >= 0 && index < static_cast<int>(keywords.size())) resolution = keywords[index];
  }
  return resolution;
}

void TCUPSPrinter::ParseResolution() {
  std::string text = GetResolution();
  // Upper-casing lets a single search find "x" or "X" and "dpi" or "DPI".
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // "600x300dpi" becomes "600X300DPI", with X at 3 and D at 7, so horizontal is "600" and vertical
  // is the "300" between them. "300dpi" has no X and gives 300 for both.
  size_t x = text.find('X'), d = text.find('D');
  size_t end = d == std::string::npos ? text.size() : d;
  int horizontal, vertical;
  if (x != std::string::npos) {
    horizontal = DecimalOrZero(TrimSpaces(text.substr(0, x)));
    vertical = DecimalOrZero(TrimSpaces(end > x + 1 ? text.substr(x + 1, end - x - 1) : ""));
  } else {
    horizontal = vertical = DecimalOrZero(TrimSpaces(text.substr(0, end)));
  }
  // A missing or unreadable value, or a zero in either part, falls back to 300 by 300.
  if (horizontal == 0 || vertical == 0) horizontal = vertical = 300;
  FCachedXDPI = horizontal;
  FCachedYDPI = vertical;
  FCacheFlags.set(cfResolution);
}

int TCUPSPrinter::DoGetXDPI() {
  // Parsed once and kept until FreeOptions clears the cache flags.
  if (!FCacheFlags[cfResolution]) ParseResolution();
  return FCachedXDPI;
}

int TCUPSPrinter::DoGetYDPI() {
  if (!FCacheFlags[cfResolution]) ParseResolution();
  return FCachedYDPI;
}

// ---- papers

void TCUPSPrinter::DoListPapers(std::vector<std::string>& list) {
  list.clear();
  FPPDDefaultPageSize.clear();
  if (FPPDFile) {
    if (auto option = FPPDFile->FindOption(kPageSize)) {
      FPPDDefaultPageSize = option->DefaultChoice;
      // Paper names are the PageSize keywords, not their display texts.
      for (const auto& choice : option->Choices) list.push_back(choice.Keyword);
    }
  }
  // 0 means no PPD or no PageSize option, while -1, set on clearing or reselecting, means not
  // listed yet.
  FPaperCount = static_cast<int>(list.size());
}

bool TCUPSPrinter::PaperListPresent() {
  // Both -1 and 0 list again, so a printer without PPD papers is checked afresh on every call.
  if (FPaperCount <= 0) {
    std::vector<std::string> scratch;
    DoListPapers(scratch);
  }
  return FPaperCount > 0;
}

std::string TCUPSPrinter::DoGetDefaultPaperName() {
  if (FCacheFlags[cfDefaultPaperName]) return FCachedDefaultPaperName;
  FCachedDefaultPaperName.clear();
  // The built-in fallback is not cached, so a PPD that appears later is picked up.
  if (!PaperListPresent()) return PaperSize().BuiltInDefaultPaperName();
  // The PPD's default PageSize comes first; the printer's media-default attribute is asked only
  // when the PPD gave none.
  FCachedDefaultPaperName = !FPPDDefaultPageSize.empty() ? FPPDDefaultPageSize : GetAttributeString("media-default", "");
  FCacheFlags.set(cfDefaultPaperName);
  return FCachedDefaultPaperName;
}

std::string TCUPSPrinter::DoGetPaperName() {
  if (FCacheFlags[cfPaperName]) return FCachedPaperName;
  if (!PaperListPresent()) return PaperSize().BuiltInPaperName();
  // May be empty when no PageSize option was set, and the empty answer is cached too.
  FCachedPaperName = GetOption(kPageSize);
  FCacheFlags.set(cfPaperName);
  return FCachedPaperName;
}

void TCUPSPrinter::DoSetPaperName(const std::string& name) {
  if (name == DoGetPaperName()) return;
  FCacheFlags.reset(cfPaperName);
  // PageSize is set only when the PPD listed papers; otherwise the built-in list holds the name.
  if (FPaperCount > 0)
    SetOption(kPageSize, name);
  else
    PaperSize().SetBuiltInPaperName(name);
}

int TCUPSPrinter::DoGetPaperBounds(const std::string& name, TPaperBounds& bounds) {
  // Cached for one paper name at a time, until setting PageSize, changing orientation, ending a
  // document or FreeOptions clears cfPaperBounds.
  if (FCacheFlags[cfPaperBounds] && FCachedBoundsPaperName == name) {
    bounds = FCachedPaperBounds;
    return FCachedBoundsResult;
  }
  FCachedBoundsPaperName = name;
  FCachedPaperBounds = TPaperBounds();
  FCachedBoundsResult = -1;
  FCacheFlags.set(cfPaperBounds);
  std::optional<TPPDPageSize> size;
  if (FPPDFile) size = FPPDFile->FindPageSize(name);
  if (size) {
    FCachedBoundsResult = 1;
    // PPD sizes are in points, 72 to the inch, so each is scaled by dpi/72. A4's 595 by 842 points
    // at 300 dpi gives 595*300/72 = 2479.17, rounded to 2479, by 3508 device pixels.
    double x = DoGetXDPI() / 72.0, y = DoGetYDPI() / 72.0;
    TPaperBounds& b = FCachedPaperBounds;
    if (!IsLandscape(DoGetOrientation())) {
      b.Physical.Right = RoundEven(size->Width * x);
      b.Physical.Bottom = RoundEven(size->Length * y);
      b.Printable.Left = RoundEven(size->Left * x);
      b.Printable.Right = RoundEven(size->Right * x);
      // PPD margins count up from the bottom edge, while device rows count down from the top, so
      // the top row is Length minus Top. With Length 842 and Top 830 at 300 dpi, (842-830)*300/72
      // = 50.
      b.Printable.Top = RoundEven((size->Length - size->Top) * y);
      b.Printable.Bottom = RoundEven((size->Length - size->Bottom) * y);
    } else {
      // In landscape the sheet is turned: Length runs across and Width runs down, and the
      // imageable edges rotate with it, so the PPD top edge becomes the left.
      b.Physical.Right = RoundEven(size->Length * x);
      b.Physical.Bottom = RoundEven(size->Width * y);
      b.Printable.Left = RoundEven((size->Length - size->Top) * x);
      b.Printable.Right = RoundEven((size->Length - size->Bottom) * x);
      b.Printable.Top = RoundEven((size->Width - size->Right) * y);
      b.Printable.Bottom = RoundEven((size->Width - size->Left) * y);
    }
  } else {
    // Raises for a paper it does not know, or (a listed paper without a size) on the cached -1.
    FCachedPaperBounds = PaperSize().GetPaperBounds(name);
    FCachedBoundsResult = 1;
  }
  bounds = FCachedPaperBounds;
  return FCachedBoundsResult;
}

// ---- trays

void TCUPSPrinter::DoListBins(std::vector<std::string>& list) {
  list.clear();
  Printers();  // lists and selects the default when nothing was selected yet
  if (!FPPDFile) return;
  // Trays are listed by their display texts; DoSetBinName maps a text back to its keyword.
  if (auto option = FPPDFile->FindOption(kInputSlot))
    for (const auto& choice : option->Choices) list.push_back(choice.Text);
}

void TCUPSPrinter::DoSetBinName(const std::string& name) {
  Printers();
  if (FPPDFile) {
    if (auto option = FPPDFile->FindOption(kInputSlot)) {
      for (const auto& choice : option->Choices) {
        // A name that is no InputSlot choice's text, or any name when there is no PPD, goes to the
        // base class.
        if (choice.Text == name) {
          SetOption(kInputSlot, choice.Keyword);
          return;
        }
      }
    }
  }
  TPrinter::DoSetBinName(name);
}

// ---- copies, orientation, duplex, facts

int TCUPSPrinter::DoGetCopies() {
  if (FCacheFlags[cfCopies]) return FCachedCopies;
  // Precedence rises from the base default, to the printer's copies-default attribute, to a copies
  // job option that parses as a decimal.
  int copies = TPrinter::DoGetCopies();
  copies = GetAttributeInteger("copies-default", copies);
  if (std::optional<int> option = ParseDecimal<int>(GetOption(kCopies))) copies = *option;
  FCachedCopies = copies;
  FCacheFlags.set(cfCopies);
  return copies;
}

void TCUPSPrinter::DoSetCopies(int count) {
  if (count == DoGetCopies()) return;
  FCacheFlags.reset(cfCopies);
  // Counts below 1 are sent as 1. With no printers listed nothing is stored, and the next read
  // rebuilds the value from defaults.
  if (!Printers().empty()) SetOption(kCopies, std::to_string(count < 1 ? 1 : count));
}

TPageOrientation TCUPSPrinter::DoGetOrientation() {
  if (FCacheFlags[cfOrientation]) return FCachedOrientation;
  // With no printers listed, the orientation held before is kept and marked as cached.
  if (!Printers().empty()) {
    int value = GetAttributeInteger("orientation-requested-default", 3);
    // IPP orientation-requested values run from 3 to 6. Anything else, including the 3 used when
    // no answer came, becomes 3, so the cast yields an ordinal from 0 to 3.
    if (value < 3 || value > 6) value = 3;
    FCachedOrientation = static_cast<TPageOrientation>(value - 3);
  }
  FCacheFlags.set(cfOrientation);
  return FCachedOrientation;
}

void TCUPSPrinter::DoSetOrientation(TPageOrientation value) {
  if (value == DoGetOrientation()) return;
  // Orientation is kept only here, not sent as a job option, and paper bounds depend on it, so
  // their cache drops.
  FCacheFlags.reset(cfPaperBounds);
  FCachedOrientation = value;
  FCacheFlags.set(cfOrientation);
}

TDuplexOption TCUPSPrinter::DoGetDuplex() {
  std::string sides = GetOption(kSides);
  if (sides == kOneSided) return doSimplex;
  if (sides == kTwoSidedLongEdge) return doDuplexLongEdge;
  if (sides == kTwoSidedShortEdge) return doDuplexShortEdge;
  return TPrinter::DoGetDuplex();
}

void TCUPSPrinter::DoSetDuplex(TDuplexOption value) {
  switch (value) {
    case doDefault:
      // Removing sides lets the queue's own default apply.
      if (!GetOption(kSides).empty()) RemoveOption(kSides);
      break;
    case doSimplex:
      SetOption(kSides, kOneSided);
      break;
    case doDuplexLongEdge:
      SetOption(kSides, kTwoSidedLongEdge);
      break;
    case doDuplexShortEdge:
      SetOption(kSides, kTwoSidedShortEdge);
      break;
  }
}

TPrinterStatus TCUPSPrinter::DoGetPrinterState() {
  // 0 stands for a missing or unreadable attribute; it matches none of the three IPP states and
  // goes to the base class.
  switch (GetAttributeInteger("printer-state", 0)) {
    case IPP_PSTATE_IDLE:
      return stIdle;
    case IPP_PSTATE_PROCESSING:
      return stProcessing;
    case IPP_PSTATE_STOPPED:
      return stStopped;
    default:
      return TPrinter::DoGetPrinterState();
  }
}

TPrinterConnection TCUPSPrinter::DoGetPrinterType() {
  return (GetAttributeInteger("printer-type", 0) & kRemotePrinterBit) ? pcNetwork : TPrinter::DoGetPrinterType();
}

bool TCUPSPrinter::DoGetAcceptsJobs() { return GetAttributeBoolean("printer-is-accepting-jobs", TPrinter::DoGetAcceptsJobs()); }

std::string TCUPSPrinter::DoGetDeviceURI() { return GetAttributeString("device-uri", ""); }

std::unique_ptr<TPrinterCanvas> TCUPSPrinter::DoCreateCanvas() { return std::make_unique<TCairoPsCanvas>(this); }

// ---- documents

bool TCUPSPrinter::Write(const void* buffer, int64_t count, int64_t& written) {
  RequireRawMode(true);
  written = 0;
  if (count <= 0) return true;
  // An open document's bytes go straight to its spool file, so a raw job of any size costs no
  // memory; bytes written outside a document are only kept until the next one begins.
  if (Printing() && FSpoolFd) {
    if (!WriteAll(FSpoolFd.Get(), buffer, static_cast<size_t>(count)))
      throw EPrinter("Unable to write to \"" + FSpoolFileName + "\"");
  } else {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Kept in memory outside a document. DoBeginDoc clears these bytes, and in raw mode DoEndDoc
    // writes any still held into the spool file before sending it.
    FRawData.insert(FRawData.end(), bytes, bytes + count);
  }
  written = count;
  return true;
}

void TCUPSPrinter::CloseSpoolFile(bool remove) {
  FSpoolFd.Reset();
  // Only a file this object created is deleted. FSpoolOwned drops either way, so a second call
  // deletes nothing.
  if (remove && FSpoolOwned && !FSpoolFileName.empty()) ::unlink(FSpoolFileName.c_str());
  FSpoolOwned = false;
}

void TCUPSPrinter::DoBeginDoc() {
  // Nested BeginDoc calls raise; DoEndDoc lowers FBeginDocCount again and DoResetDoc sets it back
  // to 0.
  if (FBeginDocCount > 0) throw EPrinter("TCUPSPrinter.DoBeginDoc already called. Maybe you forgot an EndDoc?");
  TPrinter::DoBeginDoc();
  ++FBeginDocCount;
  FRawData.clear();
  const std::string suffix = RawMode() ? ".raw" : ".ps";
  // mkostemps replaces the six X's with a unique tail; the suffix length tells it to keep ".raw"
  // or ".ps" after them.
  const std::string name = kSpoolPrefix + SpoolTimeStamp() + "_XXXXXX" + suffix;
  std::string home = GetUserHomeDir();
  std::vector<std::string> folders;
  // Folders are tried in this order: the home tmp folder, /tmp/, /var/tmp/, then the empty prefix,
  // which is the current directory.
  if (!home.empty()) folders.push_back((home.back() == '/' ? home : home + "/") + "tmp/");
  folders.push_back("/tmp/");
  folders.push_back("/var/tmp/");
  folders.push_back("");
  std::string lastError = "Unable to create file \"" + name + "\"";
  for (const auto& folder : folders) {
    std::string path = folder + name;
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    // O_CLOEXEC keeps the descriptor out of child processes.
    TUniqueFd fd(::mkostemps(buffer.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) {
      lastError = "Unable to create file \"" + path + "\": " + std::strerror(errno);
      continue;
    }
    // buffer now holds the name mkostemps actually created.
    path = buffer.data();
    // The folder must take bytes, not only names.
    const uint8_t probe = static_cast<uint8_t>(kSpoolPrefix[0]);
    // One byte is written, then truncated away and the offset rewound, so the file starts empty at
    // offset 0.
    if (!WriteAll(fd.Get(), &probe, 1) || ::ftruncate(fd.Get(), 0) != 0 || ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
      lastError = "Unable to write to \"" + path + "\"";
      fd.Reset();
      ::unlink(path.c_str());
      continue;
    }
    FSpoolFileName = path;
    FSpoolFd = std::move(fd);
    FSpoolOwned = true;
    // PostScript output reaches the same descriptor through the canvas; in raw mode bytes arrive
    // through Write instead.
    if (!RawMode()) static_cast<TFilePrinterCanvas&>(Canvas()).SetOutputFileName(path, FSpoolFd.Get());
    return;
  }
  // Raised only after every folder failed, and carries the last failure's text.
  throw EStreamError(lastError);
}

void TCUPSPrinter::DoResetDoc() {
  FBeginDocCount = 0;
  FRawData.clear();
  // The canvas is detached from the file before the spool file is closed and deleted.
  if (auto* canvas = static_cast<TFilePrinterCanvas*>(ExistingCanvas())) canvas->SetOutputFileName("");
  CloseSpoolFile(true);
}

int32_t TCUPSPrinter::DoEndDoc(bool aborted) {
  // The base EndDoc runs first, before the canvas is detached, the spool file is checked and the
  // job is sent.
  TPrinter::DoEndDoc(aborted);
  if (FBeginDocCount > 0) --FBeginDocCount;
  FCacheFlags.reset(cfPaperBounds);
  if (RawMode()) {
    bool saved = true;
    // Bytes held in FRawData are appended to the spool file only for a document that was not
    // aborted.
    if (!aborted && !FRawData.empty() && FSpoolFd) saved = WriteAll(FSpoolFd.Get(), FRawData.data(), FRawData.size());
    FRawData.clear();
    if (!saved) {
      CloseSpoolFile(true);
      throw EPrinter("Unable to write to \"" + FSpoolFileName + "\"");
    }
  } else if (auto* canvas = static_cast<TFilePrinterCanvas*>(ExistingCanvas())) {
    canvas->SetOutputFileName("");
  }
  if (aborted) {
    CloseSpoolFile(true);
    return 0;
  }
  struct stat st {};
  // An empty or unreadable spool file is not sent, because the document produced nothing.
  if (!FSpoolFd || ::fstat(FSpoolFd.Get(), &st) != 0 || st.st_size == 0) {
    CloseSpoolFile(true);
    throw EPrinter("Unable to write to \"" + FSpoolFileName + "\"");
  }
  int32_t jobId;
  std::string error;
  // The spool file is deleted on every path after submission: after an exception, which is
  // rethrown, and after a normal return.
  try {
    jobId = PrintFile(FSpoolFileName, &error);
  } catch (...) {
    CloseSpoolFile(true);
    throw;
  }
  CloseSpoolFile(true);
  // cupsPrintFile2 gives 0 on failure; the -1 that PrintFile returns when no printers are listed
  // is passed back as is.
  if (jobId == 0) throw EPrinter("CUPS printing: " + error);
  return jobId;
}

int32_t TCUPSPrinter::PrintFile(const std::string& fileName, std::string* error) {
  int32_t result = -1;
  if (fileName.empty()) throw EPrinter("TCUPSPrinter.PrintFile missing Filename");
  std::string path = fileName;
  // Example: "~/a\b.ps" becomes the home folder followed by "/a/b.ps". A path that still does not
  // start with '/' gets the current directory put in front when getcwd succeeds.
  if (path[0] == '~') path = GetUserHomeDir() + path.substr(1);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  if (!Printers().empty()) {
    const char* dest = FCurrentDestination ? FCurrentDestination->name : "";
    // The upload of a page-sized document would hold the main thread for as long as it takes:
    // it runs on a thread of its own (libcups gives it its own connection and last error), and
    // the print turn keeps everyone else off this printer meanwhile.
    std::string reason;
    RunOffMainThread([&] {
      result = static_cast<int32_t>(cupsPrintFile2(CUPS_HTTP_DEFAULT, dest, path.c_str(), Title.c_str(),
                                                   FJobOptions.Count(), FJobOptions.Options()));
      // The reason is read inside the lambda, on the same thread that made the call.
      if (result == 0) reason = LastErrorText();
    });
    if (error) *error = reason;
  }
  return result;
}
