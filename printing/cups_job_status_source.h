#pragma once
// TCupsJobStatusSource: the job-status watcher's link to the CUPS server: one connection of its
// own, opened in the constructor, and one Get-Job-Attributes request per query; libcups reopens
// the connection when the server dropped it. Used by one thread at a time (the constructor's,
// then the watcher's); libcups keeps its last error per thread.
#include <cstdint>

#include "printing/cups_deleters.h"
#include "printing/print_jobs_watcher.h"

class TCupsJobStatusSource : public TJobStatusSource {
 public:
  // Raises "Unable to connect to CUPS server: " and CUPS's text for its last error.
  TCupsJobStatusSource();
  TJobQueryResult QueryJobStatus(int32_t jobId) override;

 private:
  void ConnectCups();
  THttpPtr FConnection;
};

// A new connection to the CUPS server that the client library names. Raises
// "Unable to connect to CUPS server: " and CUPS's text for its last error.
THttpPtr ConnectCupsServer();
// The Get-Job-Attributes request the watcher sends for one job.
TIppPtr NewJobStatusRequest(int32_t jobId);
// Reads an answer to that request; a null response is no answer.
TJobQueryResult JobStatusFromResponse(ipp_t* response);
// The printer of a job printer URI: "ipp://localhost/printers/" (any case) removed once.
std::string PrinterNameFromURI(const std::string& uri);
