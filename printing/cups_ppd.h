#pragma once
// The selected printer's PPD: options and their choices, page sizes and attributes, read
// through libcups's PPD API (deprecated there; cups_ppd.cpp is the only file that calls it).
// Main thread only. The local copy that CUPS hands out ("ppd<N>" in the run's folder,
// base/job_folders.h) is deleted when the object goes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing/cups_deleters.h"

struct TPPDChoice {
  std::string Keyword, Text;
  bool Marked = false;
};

// Points: the sheet and the imageable area (left, bottom, right, top from the bottom-left).
struct TPPDPageSize {
  double Width = 0, Length = 0, Left = 0, Bottom = 0, Right = 0, Top = 0;
};

struct TPPDOption {
  std::string DefaultChoice;
  std::vector<TPPDChoice> Choices;
};

class TPPDFile {
 public:
  // Asks CUPS for the queue's PPD and opens it; null when the queue has none.
  static std::unique_ptr<TPPDFile> FetchForPrinter(const std::string& printerName);
  ~TPPDFile();
  TPPDFile(const TPPDFile&) = delete;
  TPPDFile& operator=(const TPPDFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  std::optional<TPPDOption> FindOption(const std::string& keyword) const;
  // A page size with no width or length counts as not found.
  std::optional<TPPDPageSize> FindPageSize(const std::string& name) const;
  // The value of the first attribute of exactly that name.
  std::optional<std::string> FindAttribute(const std::string& name) const;

 private:
  TPPDFile(TPPDPtr ppd, std::string fileName) : FPPD(std::move(ppd)), FFileName(std::move(fileName)) {}
  TPPDPtr FPPD;
  std::string FFileName;
};
