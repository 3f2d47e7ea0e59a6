#pragma once
// TFileDocumentGeneric: an office document converted to PDF by LibreOffice in headless mode,
// then printed through lpr (TFileGeneric). The converter gets a private profile and output
// folder of its own in the run's folder (0700, made here, removed afterwards;
// base/job_folders.h); the PDF is printed from that folder, so it never lands where an entry of
// the job is. Main thread: the converter runs on a thread of its own while the main thread waits
// in a nested event loop, within a time-out (its whole process group is killed then, and when
// the agent ends) and with its output bounded.
#include <chrono>
#include <string>

#include "printing/files/file_base.h"

inline constexpr const char* kErrorLibreOfficeRequired =
    "LibreOffice software is required for printing this kind of document.";
inline constexpr const char* kErrorNoPdfMade = "LibreOffice could not convert the document to PDF: ";
inline constexpr const char* kErrorConversionTimedOut = "LibreOffice did not convert the document within ";

class TFileDocumentGeneric : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // Converts, then prints the PDF with TFileGeneric::PrintFile; that result.
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }

  // The PDF name of a document path: its folder, its name with the extension (from the last
  // ".") replaced by ".pdf", or ".pdf" added when it has none.
  static std::string PdfPathFor(const std::string& documentPath);
};

// The libreoffice program: a bare name is looked up on PATH. Tests point it at a stub.
void SetLibreOfficePath(const std::string& path);
std::string GetLibreOfficePath();
// How long a conversion may run (120 s; tests shorten it).
void SetLibreOfficeTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds GetLibreOfficeTimeout();
