// The job status record, its JSON form, and how an answer of the CUPS server becomes one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "printing/cups_job_status_source.h"
#include "printing/print_job_status.h"
#include "printing/print_jobs_watcher.h"

namespace {

TDateTime Date(int y, int mo, int d, int h, int mi, int s) {
  TDateTime t;
  t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s;
  return t;
}

// TNullable starts empty, and GetValue on an empty holder throws EVelmoraError with the text
// checked below. CreateWithValue makes it hold a value, and Clear empties it again, so GetValue
// throws once more.
TEST(NullableTest, HoldsAValueOnlyOnceGiven) {
  TNullable<std::string> text;
  EXPECT_FALSE(text.HasValue());
  try {
    text.GetValue();
    FAIL() << "no exception";
  } catch (const EVelmoraError& e) {
    EXPECT_STREQ(e.what(), "Variable has no value");
  }
  text = TNullable<std::string>::CreateWithValue("");
  EXPECT_TRUE(text.HasValue());  // an empty text is a value
  EXPECT_EQ(text.GetValue(), "");
  text.Clear();
  EXPECT_FALSE(text.HasValue());
  EXPECT_THROW(text.GetValue(), EVelmoraError);
}

// A status whose holders were never created has no JSON form, so ToJSON throws std::logic_error
// instead of printing nulls. CreateHolders must run before any SetValue or ToJSON.
TEST(PrintJobStatusTest, EmptyStatusHasNoJSONForm) {
  TPrintJobStatus status;
  EXPECT_FALSE(status.HasHolders());
  EXPECT_THROW(status.ToJSON(), std::logic_error);
}

TEST(PrintJobStatusTest, JSONKeysInOrderAndNullsForMissingValues) {
  TPrintJobStatus status;
  status.CreateHolders();
  // Once the holders exist, every key is printed in this fixed order with null. The order does not
  // follow the order of the SetValue calls below.
  EXPECT_EQ(status.ToJSON().dump(),
            R"({"id":null,"state":null,"state-description":null,"completed-pages":null,"date-completed":null,)"
            R"("date-creation":null,"date-processing":null,"name":null,"printer":null,"total-pages":null,)"
            R"("user":null,"paper":null,"priority":null})");

  // 4294967295 is the largest 32-bit unsigned value, so this checks that the id keeps its full
  // unsigned width in the JSON and does not turn negative.
  status.JobId.SetValue(4294967295u);
  status.Name.SetValue("");
  status.State.SetValue(5);
  status.StateDescription.SetValue("processing");
  // Date(2026, 12, 14, 9, 5, 7) prints as "2026-12-14T09:05:07.000Z": fields are zero-padded to
  // two digits, the milliseconds are always .000 and the text ends in Z.
  status.DateCreation.SetValue(Date(2026, 12, 14, 9, 5, 7));
  status.DateProcessing.SetValue(Date(2026, 12, 14, 9, 5, 8));
  status.TotalPages.SetValue(3);
  status.CompletedPages.SetValue(0);
  status.Printer.SetValue("Office");
  status.User.SetValue("anna");
  EXPECT_EQ(status.ToJSON().dump(),
            R"({"id":4294967295,"state":5,"state-description":"processing","completed-pages":0,)"
            R"("date-completed":null,"date-creation":"2026-12-14T09:05:07.000Z",)"
            R"("date-processing":"2026-12-14T09:05:08.000Z","name":"","printer":"Office","total-pages":3,)"
            R"("user":"anna","paper":null,"priority":null})");
}

// --- answers of the server

struct TIppDate {
  // The eleven bytes follow the DateAndTime layout of IPP dateTime values: a two-byte year, then
  // month, day, hour, minute, second and deci-seconds, the offset sign, and the offset hours and
  // minutes.
  ipp_uchar_t Bytes[11];
};
// The year is stored high byte first. For example, 2026 becomes 7 and 234, because 7 * 256 + 234 =
// 2026.
TIppDate IppDate(int year, int month, int day, int hour, int minute, int second, int deci, char sign, int offH, int offM) {
  return TIppDate{{static_cast<ipp_uchar_t>(year >> 8), static_cast<ipp_uchar_t>(year & 0xff),
                   static_cast<ipp_uchar_t>(month), static_cast<ipp_uchar_t>(day), static_cast<ipp_uchar_t>(hour),
                   static_cast<ipp_uchar_t>(minute), static_cast<ipp_uchar_t>(second), static_cast<ipp_uchar_t>(deci),
                   static_cast<ipp_uchar_t>(sign), static_cast<ipp_uchar_t>(offH), static_cast<ipp_uchar_t>(offM)}};
}

// Builds an empty IPP message with only a status code and request id 1. The default status is OK,
// and the tests add their job attributes afterwards.
TIppPtr NewResponse(ipp_status_t code = IPP_STATUS_OK) {
  TIppPtr response(ippNew());
  ippSetStatusCode(response.get(), code);
  ippSetRequestId(response.get(), 1);
  return response;
}

// Gives every requested attribute. date-time-at-completed is an out-of-band no-value, and the
// expected JSON shows it as null. job-more-info has no key in the JSON form.
TIppPtr FullResponse() {
  TIppPtr r = NewResponse();
  ipp_t* p = r.get();
  ippAddInteger(p, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 42);
  ippAddString(p, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "report.pdf");
  ippAddInteger(p, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
  // The creation date carries 9 tenths and a +02:30 offset, and the processing date carries
  // -05:00. The expected output keeps only the calendar fields.
  ippAddDate(p, IPP_TAG_JOB, "date-time-at-creation", IppDate(2026, 12, 14, 9, 5, 7, 9, '+', 2, 30).Bytes);
  ippAddDate(p, IPP_TAG_JOB, "date-time-at-processing", IppDate(2026, 12, 14, 9, 5, 8, 0, '-', 5, 0).Bytes);
  ippAddOutOfBand(p, IPP_TAG_JOB, IPP_TAG_NOVALUE, "date-time-at-completed");
  ippAddInteger(p, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-media-sheets", 4);
  ippAddInteger(p, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-media-sheets-completed", 1);
  ippAddString(p, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, "ipp://localhost/printers/Office");
  ippAddString(p, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, "anna");
  ippAddString(p, IPP_TAG_JOB, IPP_TAG_URI, "job-more-info", nullptr, "http://localhost:631/jobs/42");
  return r;
}

// state-description "processing" is the name of state 5, used when there is no detailed message.
// printer is the URI with the local printers prefix removed. total-pages and completed-pages come
// from the two job-media-sheets attributes, 4 and 1.
TEST(JobStatusFromResponseTest, FillsEveryHolderFromTheAnswer) {
  TIppPtr response = FullResponse();
  TJobQueryResult result = JobStatusFromResponse(response.get());
  ASSERT_EQ(result.Outcome, TJobQueryOutcome::jqAnswered);
  // Dates keep their calendar fields: tenths and UTC offset are not applied.
  EXPECT_EQ(result.Status.ToJSON().dump(),
            R"({"id":42,"state":5,"state-description":"processing","completed-pages":1,"date-completed":null,)"
            R"("date-creation":"2026-12-14T09:05:07.000Z","date-processing":"2026-12-14T09:05:08.000Z",)"
            R"("name":"report.pdf","printer":"Office","total-pages":4,"user":"anna","paper":null,"priority":null})");
}

// Only the first of the two detailed messages becomes the description, and the numeric state is
// still set from job-state.
TEST(JobStatusFromResponseTest, DetailedStatusMessageReplacesTheStateName) {
  TIppPtr response = FullResponse();
  const char* messages[] = {"Printing page 2", "second"};
  ippAddStrings(response.get(), IPP_TAG_JOB, IPP_TAG_TEXT, "job-detailed-status-messages", 2, nullptr, messages);
  TJobQueryResult result = JobStatusFromResponse(response.get());
  EXPECT_EQ(result.Status.StateDescription.GetValue(), "Printing page 2");
  EXPECT_EQ(result.Status.State.GetValue(), 5u);
}

// Without job-state, both state fields stay null. A detailed status message then fills only the
// description, and state stays null.
TEST(JobStatusFromResponseTest, WithoutJobStateStateAndDescriptionAreNull) {
  TIppPtr response = NewResponse();
  ippAddInteger(response.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 7);
  TJobQueryResult result = JobStatusFromResponse(response.get());
  ASSERT_TRUE(result.Status.HasHolders());
  TJSON json = result.Status.ToJSON();
  EXPECT_EQ(json["id"], 7);
  EXPECT_TRUE(json["state"].is_null());
  EXPECT_TRUE(json["state-description"].is_null());

  const char* message = "Waiting for printer";
  ippAddStrings(response.get(), IPP_TAG_JOB, IPP_TAG_TEXT, "job-detailed-status-messages", 1, nullptr, &message);
  json = JobStatusFromResponse(response.get()).Status.ToJSON();
  EXPECT_TRUE(json["state"].is_null());
  EXPECT_EQ(json["state-description"], "Waiting for printer");
}

// A null response gives jqNoAnswer, and a not-found status gives jqNotFound. Any other status
// still counts as jqAnswered, and the holders are created only when an integer job id of zero or
// more is present.
TEST(JobStatusFromResponseTest, OutcomesOfAnswersThatDescribeNoJob) {
  EXPECT_EQ(JobStatusFromResponse(nullptr).Outcome, TJobQueryOutcome::jqNoAnswer);

  TIppPtr notFound = NewResponse(IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(JobStatusFromResponse(notFound.get()).Outcome, TJobQueryOutcome::jqNotFound);

  // An answer without an integer job id, or with a negative one, is an empty status.
  TIppPtr forbidden = NewResponse(IPP_STATUS_ERROR_FORBIDDEN);
  TJobQueryResult result = JobStatusFromResponse(forbidden.get());
  EXPECT_EQ(result.Outcome, TJobQueryOutcome::jqAnswered);
  EXPECT_FALSE(result.Status.HasHolders());
  TIppPtr textId = NewResponse();
  // A job-id sent as a name string does not count, even though its text is a number.
  ippAddString(textId.get(), IPP_TAG_JOB, IPP_TAG_NAME, "job-id", nullptr, "42");
  EXPECT_FALSE(JobStatusFromResponse(textId.get()).Status.HasHolders());
  TIppPtr negativeId = NewResponse();
  ippAddInteger(negativeId.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", -3);
  EXPECT_FALSE(JobStatusFromResponse(negativeId.get()).Status.HasHolders());
}

// A negative job-media-sheets is not stored, so total-pages prints as null instead of a negative
// count.
TEST(JobStatusFromResponseTest, NegativeSheetCountsAreLeftNull) {
  TIppPtr response = NewResponse();
  ippAddInteger(response.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 7);
  ippAddInteger(response.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-media-sheets", -1);
  EXPECT_TRUE(JobStatusFromResponse(response.get()).Status.ToJSON()["total-pages"].is_null());
}

// Only the exact host "localhost" with no port and the "/printers/" path is stripped, and the
// match ignores case. Any other host, port or path is returned whole. The prefix is removed once,
// so a repeated prefix leaves one copy.
TEST(PrinterNameFromURITest, RemovesTheLocalPrintersPrefixOnce) {
  struct TCase {
    const char* Uri;
    const char* Printer;
  } cases[] = {
      {"ipp://localhost/printers/Office", "Office"},
      {"IPP://LocalHost/Printers/Office", "Office"},
      {"ipp://localhost:631/printers/Office", "ipp://localhost:631/printers/Office"},
      {"ipp://127.0.0.1/printers/Office", "ipp://127.0.0.1/printers/Office"},
      {"ipp://localhost/classes/Team", "ipp://localhost/classes/Team"},
      {"ipp://localhost/printers/ipp://localhost/printers/X", "ipp://localhost/printers/X"},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(PrinterNameFromURI(c.Uri), c.Printer) << c.Uri;
}

TEST(JobStatusRequestTest, AsksForTheTwelveAttributesOfOneJob) {
  TIppPtr request = NewJobStatusRequest(42);
  EXPECT_EQ(ippGetOperation(request.get()), IPP_OP_GET_JOB_ATTRIBUTES);
  ipp_attribute_t* uri = ippFindAttribute(request.get(), "printer-uri", IPP_TAG_URI);
  ASSERT_NE(uri, nullptr);
  EXPECT_STREQ(ippGetString(uri, 0, nullptr), "ipp://localhost");
  ipp_attribute_t* requested = ippFindAttribute(request.get(), "requested-attributes", IPP_TAG_KEYWORD);
  ASSERT_NE(requested, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < ippGetCount(requested); ++i) names.push_back(ippGetString(requested, i, nullptr));
  EXPECT_EQ(names, (std::vector<std::string>{"job-id", "job-name", "job-state", "date-time-at-creation",
                                             "date-time-at-processing", "date-time-at-completed", "job-media-sheets",
                                             "job-media-sheets-completed", "job-printer-uri",
                                             "job-originating-user-name", "job-more-info",
                                             "job-detailed-status-messages"}));
  ipp_attribute_t* user = ippFindAttribute(request.get(), "requesting-user-name", IPP_TAG_NAME);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(ippGetString(user, 0, nullptr), cupsUser());
  ipp_attribute_t* id = ippFindAttribute(request.get(), "job-id", IPP_TAG_INTEGER);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(ippGetInteger(id, 0), 42);
}

// States 3 to 9 have their IPP names, and 0 to 2 and 10 give "unknown". IsFinalJobState is
// expected to be true for 6 through 9 only.
TEST(JobStateTest, NamesAndFinalStates) {
  const char* names[] = {"unknown", "unknown", "unknown", "pending", "pending-held", "processing",
                         "processing-stopped", "canceled", "aborted", "completed", "unknown"};
  for (uint32_t state = 0; state <= 10; ++state) {
    EXPECT_EQ(TPrintJobsWatcher::JobStateName(state), names[state]) << state;
    EXPECT_EQ(TPrintJobsWatcher::IsFinalJobState(state), state >= 6 && state <= 9) << state;
  }
}

}  // namespace
