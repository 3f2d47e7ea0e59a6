#pragma once
// TFileDocumentGeneric: an office document converted to PDF by LibreOffice in headless mode,
// then printed through lpr (TFileGeneric). The converter gets a private profile and output
// folder of its own (0700, made here, removed afterwards); the PDF is then moved next to the
// document ("report.docx" gives "report.pdf"). Main thread only; the conversion is waited for.
#include <string>

#include "printing/files/file_base.h"

inline constexpr const char* kErrorLibreOfficeRequired =
    "LibreOffice software is required for printing this kind of document.";
inline constexpr const char* kErrorNoPdfMade = "LibreOffice could not convert the document to PDF: ";

class TFileDocumentGeneric : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // Converts, then prints the PDF with TFileGeneric::PrintFile; that result.
  int32_t Print() override;
  int32_t GetPageCount() override { return 1; }

  // Where the PDF of a document path goes: its folder, its name with the extension (from the
  // last ".") replaced by ".pdf", or ".pdf" added when it has none.
  static std::string PdfPathFor(const std::string& documentPath);
};

// The libreoffice program: a bare name is looked up on PATH. Tests point it at a stub.
void SetLibreOfficePath(const std::string& path);
std::string GetLibreOfficePath();
