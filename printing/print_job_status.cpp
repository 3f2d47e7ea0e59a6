/*
 * Resets a status to the filled form and writes a filled status as the job-status JSON object,
 * adding each of the thirteen holders through a nullable-aware helper in a fixed key order.
 */
#include "printing/print_job_status.h"

#include <stdexcept>

// Assigning a fresh default status first clears every holder's value, so a reused status keeps
// nothing from an earlier poll.
void TPrintJobStatus::CreateHolders() {
  *this = TPrintJobStatus();
  FHasHolders = true;
}

TJSON TPrintJobStatus::ToJSON() const {
  // The watcher never hands out an empty status; reaching this is a programming error.
  if (!FHasHolders) throw std::logic_error("An empty job status has no JSON form");
  TJSON json = TJSON::object();
  JSONAddNullableLongWord(json, kJobStatusId, JobId);
  JSONAddNullableLongWord(json, kJobStatusState, State);
  JSONAddNullableString(json, kJobStatusStateDescription, StateDescription);
  JSONAddNullableLongWord(json, kJobStatusCompletedPages, CompletedPages);
  JSONAddNullableDateTime(json, kJobStatusDateCompleted, DateCompleted);
  JSONAddNullableDateTime(json, kJobStatusDateCreation, DateCreation);
  JSONAddNullableDateTime(json, kJobStatusDateProcessing, DateProcessing);
  JSONAddNullableString(json, kJobStatusName, Name);
  JSONAddNullableString(json, kJobStatusPrinter, Printer);
  JSONAddNullableLongWord(json, kJobStatusTotalPages, TotalPages);
  JSONAddNullableString(json, kJobStatusUser, User);
  JSONAddNullableString(json, kJobStatusPaper, Paper);
  JSONAddNullableLongWord(json, kJobStatusPriority, Priority);
  return json;
}
