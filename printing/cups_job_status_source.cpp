/*
 * Builds and reads the Get-Job-Attributes exchange with a CUPS server. NewJobStatusRequest asks
 * for one job's attributes, and cupsDoRequest sends it on the source's connection.
 * JobStatusFromResponse turns the answer into a TJobQueryResult, filling a holder only for an
 * attribute that is present with the expected value tag. TCupsJobStatusSource opens its connection
 * once, in the constructor, which raises if the server cannot be reached; every query then reuses
 * that connection. The anonymous-namespace helpers copy single attributes into nullable holders
 * and leave a holder as it was when the attribute is missing or unusable.
 */
#include "printing/cups_job_status_source.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "base/errors.h"
#include "base/text.h"

namespace {
constexpr const char* kLocalPrinterURI = "ipp://localhost";
constexpr const char* kLocalPrintersPrefix = "ipp://localhost/printers/";
constexpr int kConnectTimeoutMs = 30000;

constexpr const char* kJobId = "job-id";
constexpr const char* kJobName = "job-name";
constexpr const char* kJobState = "job-state";
constexpr const char* kDateTimeAtCreation = "date-time-at-creation";
constexpr const char* kDateTimeAtProcessing = "date-time-at-processing";
constexpr const char* kDateTimeAtCompleted = "date-time-at-completed";
constexpr const char* kJobMediaSheets = "job-media-sheets";
constexpr const char* kJobMediaSheetsCompleted = "job-media-sheets-completed";
constexpr const char* kJobPrinterURI = "job-printer-uri";
constexpr const char* kJobOriginatingUserName = "job-originating-user-name";
constexpr const char* kJobMoreInfo = "job-more-info";
constexpr const char* kJobDetailedStatusMessages = "job-detailed-status-messages";

const char* const kRequestedAttributes[] = {
    kJobId,           kJobName,         kJobState,
    kDateTimeAtCreation, kDateTimeAtProcessing, kDateTimeAtCompleted,
    kJobMediaSheets,  kJobMediaSheetsCompleted, kJobPrinterURI,
    kJobOriginatingUserName, kJobMoreInfo, kJobDetailedStatusMessages};
// Keeps the count in step with the list, so adding or dropping a name needs this number changed
// too.
static_assert(std::size(kRequestedAttributes) == 12);

// Copies the first value of the attribute with this name and value tag. Returns false, leaving
// text untouched, when the attribute is absent or has no string value.
bool FindText(ipp_t* response, const char* name, ipp_tag_t tag, std::string& text) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, tag);
  const char* value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  if (!value) return false;
  text = value;
  return true;
}

// The holder is left as it was unless the attribute has a string value.
void SetText(TNullable<std::string>& holder, ipp_t* response, const char* name, ipp_tag_t tag) {
  std::string text;
  if (FindText(response, name, tag, text)) holder.SetValue(std::move(text));
}

// IPP integers are signed; an unsigned holder takes only what it can show.
void SetCount(TNullable<uint32_t>& holder, ipp_t* response, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_INTEGER);
  // A negative value is skipped rather than cast: -1 would otherwise become 4294967295.
  if (attr && ippGetInteger(attr, 0) >= 0) holder.SetValue(static_cast<uint32_t>(ippGetInteger(attr, 0)));
}

// The calendar fields as they stand in the date: its tenths and UTC offset are left out.
void SetDate(TNullable<TDateTime>& holder, ipp_t* response, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_DATE);
  const ipp_uchar_t* d = attr ? ippGetDate(attr, 0) : nullptr;
  if (!d) return;
  TDateTime date;
  // IPP dateTime octets: the year is two bytes, high byte first, so d[0]*256 + d[1]. Bytes 2 to 6
  // are month, day, hour, minute and second.
  date.Year = (d[0] << 8) | d[1];
  date.Month = d[2];
  date.Day = d[3];
  date.Hour = d[4];
  date.Minute = d[5];
  date.Second = d[6];
  date.Millisecond = 0;
  holder.SetValue(date);
}
}  // namespace

std::string PrinterNameFromURI(const std::string& uri) {
  const std::string_view prefix = kLocalPrintersPrefix;
  size_t at = FindIgnoreCase(uri, prefix);
  if (at == std::string::npos) return uri;
  std::string name = uri;
  name.erase(at, prefix.size());
  return name;
}

TIppPtr NewJobStatusRequest(int32_t jobId) {
  TIppPtr request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
  // The job is named by printer-uri together with job-id. The URI is the local server root, not a
  // printer, so the job-id alone picks the job.
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kLocalPrinterURI);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kRequestedAttributes)), nullptr, kRequestedAttributes);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, kJobId, jobId);
  return request;
}

TJobQueryResult JobStatusFromResponse(ipp_t* response) {
  TJobQueryResult result;
  if (!response) return result;  // jqNoAnswer
  // Only not-found is told apart. Any other status, errors included, counts as answered and is
  // read for attributes.
  if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) {
    result.Outcome = TJobQueryOutcome::jqNotFound;
    return result;
  }
  result.Outcome = TJobQueryOutcome::jqAnswered;
  ipp_attribute_t* idAttr = ippFindAttribute(response, kJobId, IPP_TAG_INTEGER);
  if (!idAttr || ippGetInteger(idAttr, 0) < 0) return result;  // nothing usable: an empty status

  TPrintJobStatus& status = result.Status;
  // Holders are created only once a usable job-id is seen, so an answer without one keeps an empty
  // status.
  status.CreateHolders();
  status.JobId.SetValue(static_cast<uint32_t>(ippGetInteger(idAttr, 0)));
  SetText(status.Name, response, kJobName, IPP_TAG_NAME);
  if (ipp_attribute_t* state = ippFindAttribute(response, kJobState, IPP_TAG_ENUM)) {
    const uint32_t value = static_cast<uint32_t>(ippGetInteger(state, 0));
    status.State.SetValue(value);
    status.StateDescription.SetValue(TPrintJobsWatcher::JobStateName(value));
  }
  SetDate(status.DateCreation, response, kDateTimeAtCreation);
  SetDate(status.DateProcessing, response, kDateTimeAtProcessing);
  SetDate(status.DateCompleted, response, kDateTimeAtCompleted);
  SetCount(status.TotalPages, response, kJobMediaSheets);
  SetCount(status.CompletedPages, response, kJobMediaSheetsCompleted);
  std::string uri;
  if (FindText(response, kJobPrinterURI, IPP_TAG_URI, uri)) status.Printer.SetValue(PrinterNameFromURI(uri));
  SetText(status.User, response, kJobOriginatingUserName, IPP_TAG_NAME);
  // Read after the job-state name on purpose: a detailed status message from the server replaces
  // that name, and without one the name stays.
  SetText(status.StateDescription, response, kJobDetailedStatusMessages, IPP_TAG_TEXT);
  return result;
}

// Connecting here makes an unreachable server fail at construction, by exception, instead of at
// the first query.
TCupsJobStatusSource::TCupsJobStatusSource() { ConnectCups(); }

// A blocking connection (the 1) to the host and port libcups is configured for, over any address
// family, with a 30-second connect timeout and the client's encryption setting.
THttpPtr ConnectCupsServer() {
  THttpPtr connection(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                   kConnectTimeoutMs, nullptr));
  if (!connection) {
    // libcups may have no text for a failed connect; its status name is the next best.
    const char* text = cupsLastErrorString();
    if (!text) text = ippErrorString(cupsLastError());
    throw EVelmoraError(std::string(kErrorCupsConnect) + (text ? text : ""));
  }
  return connection;
}

void TCupsJobStatusSource::ConnectCups() {
  // An existing connection is kept; only a null one is replaced.
  if (!FConnection) FConnection = ConnectCupsServer();
}

// cupsDoRequest reopens a connection that the server closed or lost before it sends, so a
// server that went away is simply asked again next pass.
TJobQueryResult TCupsJobStatusSource::QueryJobStatus(int32_t jobId) {
  // The request is released into cupsDoRequest, which frees it. The response, possibly null, is
  // wrapped before it is read, so it is deleted on every path.
  TIppPtr response(cupsDoRequest(FConnection.get(), NewJobStatusRequest(jobId).release(), "/"));
  return JobStatusFromResponse(response.get());
}
