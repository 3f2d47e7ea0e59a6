#pragma once
// TPrintJobStatus: what the job-status watcher learnt about one CUPS job in one poll, and its
// JSON form, the job-status message the print-job handlers send to the page.
// A new status is empty (no holders): the server said nothing usable about the job. A filled
// one has all thirteen holders, each with or without a value; only a filled one has a JSON form.
// A plain value type; the watcher hands it to callbacks by const reference for the call only.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "printing/nullable.h"
#include "base/utilities.h"

// JSON keys of the job-status message.
inline constexpr const char* kJobStatusId = "id";
inline constexpr const char* kJobStatusState = "state";
inline constexpr const char* kJobStatusStateDescription = "state-description";
inline constexpr const char* kJobStatusCompletedPages = "completed-pages";
inline constexpr const char* kJobStatusDateCompleted = "date-completed";
inline constexpr const char* kJobStatusDateCreation = "date-creation";
inline constexpr const char* kJobStatusDateProcessing = "date-processing";
inline constexpr const char* kJobStatusName = "name";
inline constexpr const char* kJobStatusPrinter = "printer";
inline constexpr const char* kJobStatusTotalPages = "total-pages";
inline constexpr const char* kJobStatusUser = "user";
inline constexpr const char* kJobStatusPaper = "paper";
inline constexpr const char* kJobStatusPriority = "priority";

class TPrintJobStatus {
 public:
  TPrintJobStatus() = default;  // empty: no holders

  // Gives the status all thirteen holders, none with a value yet.
  void CreateHolders();
  bool HasHolders() const { return FHasHolders; }

  // The keys in the order the page expects. Raises for an empty status, which has no JSON form.
  TJSON ToJSON() const;

  TNullable<uint32_t> JobId;
  TNullable<std::string> Name;
  TNullable<std::string> Paper;     // never filled
  TNullable<uint32_t> Priority;     // never filled
  TNullable<uint32_t> State;
  TNullable<std::string> StateDescription;
  TNullable<TDateTime> DateCreation;
  TNullable<TDateTime> DateProcessing;
  TNullable<TDateTime> DateCompleted;
  TNullable<uint32_t> TotalPages;
  TNullable<uint32_t> CompletedPages;
  TNullable<std::string> Printer;
  TNullable<std::string> User;

 private:
  bool FHasHolders = false;
};
