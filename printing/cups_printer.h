#pragma once
// TCUPSPrinter: the printer of the agent, on libcups. The printer list is the user's CUPS
// destinations (the default first); the selected printer's PPD gives papers, trays and the
// resolution; IPP Get-Printer-Attributes gives its facts; what callers choose travels with the
// job as a CUPS option list. A document is spooled to a private file (PostScript drawn by
// TCairoPsCanvas, or raw bytes) and submitted with cupsPrintFile2; EndDoc returns the job id.
// Main thread only (libcups keeps its default connection and last error per thread).
#include <bitset>
#include <memory>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "printing/cups_deleters.h"
#include "printing/printer.h"

class TPPDFile;

class TCUPSPrinter : public TPrinter {
 public:
  TCUPSPrinter();
  ~TCUPSPrinter() override;

  bool Write(const void* buffer, int64_t count, int64_t& written) override;

  // Submits the file as it is; the CUPS job id, 0 when CUPS refused, -1 without printers.
  // Submits the file; on failure (0) *error, when given, holds the server's reason.
  int32_t PrintFile(const std::string& fileName, std::string* error = nullptr);

  std::string GetAttributeString(const std::string& name, const std::string& defaultValue);
  int GetAttributeInteger(const std::string& name, int defaultValue);
  bool GetAttributeBoolean(const std::string& name, bool defaultValue);
  // Appends every value of the attribute as text (the list is not cleared first).
  void GetEnumAttributeString(const std::string& name, std::vector<std::string>* list);

  void SetOption(const std::string& name, const std::string& value);
  std::string GetOption(const std::string& name);
  void RemoveOption(const std::string& name);
  void FreeOptions();
  // A copy of the job option list, owned by the caller.
  TCupsOptions CopyOptions() const;
  // Applies a saved option list to the current printer and frees it.
  void MergeOptions(TCupsOptions options);

  std::string GetResolution();
  bool IsPPDChoice(const std::string& option, const std::string& value);
  // Fills the texts (cleared first) and keywords; the selected choice's position or -1.
  int GetPPDChoices(const std::string& option, std::vector<std::string>* texts,
                    std::vector<std::string>* keywords);
  std::string GetPPDAttribute(const std::string& name);
  // One request per call; null when there is no answer.
  TIppPtr GetPrinterAttributes();
  void ConnectServer();
  std::string LastErrorText() const;

  // Read by tests and the printer-information request.
  const std::string& SpoolFileName() const { return FSpoolFileName; }
  int64_t RawDataSize() const { return static_cast<int64_t>(FRawData.size()); }
  int BeginDocCount() const { return FBeginDocCount; }
  const TCupsOptions& JobOptions() const { return FJobOptions; }

  int DoGetPaperBounds(const std::string& name, TPaperBounds& bounds) override;
  void DoListPapers(std::vector<std::string>& list) override;
  std::string DoGetDefaultPaperName() override;
  std::string DoGetPaperName() override;
  void DoSetPaperName(const std::string& name) override;

 protected:
  void DoBeginDoc() override;
  void DoNewPage() override {}
  bool HasOwnNewPage() const override { return true; }
  int32_t DoEndDoc(bool aborted) override;
  void DoResetDoc() override;
  void DoClearPrinters() override;
  void DoListPrinters(std::vector<std::string>& list) override;
  void DoListBins(std::vector<std::string>& list) override;
  int DoSelectPrinter(const std::string& name) override;
  int DoGetCopies() override;
  void DoSetCopies(int count) override;
  TPageOrientation DoGetOrientation() override;
  void DoSetOrientation(TPageOrientation value) override;
  void DoSetBinName(const std::string& name) override;
  TPrinterStatus DoGetPrinterState() override;
  void DoDestroy() override;
  std::string DoGetDeviceURI() override;
  TDuplexOption DoGetDuplex() override;
  void DoSetDuplex(TDuplexOption value) override;
  TPrinterConnection DoGetPrinterType() override;
  bool DoGetAcceptsJobs() override;
  int DoGetXDPI() override;
  int DoGetYDPI() override;
  std::unique_ptr<TPrinterCanvas> DoCreateCanvas() override;

 private:
  enum TCacheFlag { cfDefaultPaperName, cfOrientation, cfPaperName, cfCopies, cfPaperBounds, cfResolution, cfCount };
  void ClosePPD();
  bool PaperListPresent();
  void ParseResolution();
  void CloseSpoolFile(bool remove);

  TCupsDests FDestinations;
  cups_dest_t* FCurrentDestination = nullptr;
  THttpPtr FServerConnection;
  std::unique_ptr<TPPDFile> FPPDFile;
  TCupsOptions FJobOptions;
  std::bitset<cfCount> FCacheFlags;
  std::string FCachedDefaultPaperName;
  TPageOrientation FCachedOrientation = orPortrait;
  std::string FCachedPaperName;
  int FCachedCopies = 1;
  std::string FCachedBoundsPaperName;
  TPaperBounds FCachedPaperBounds;
  int FCachedBoundsResult = -1;
  std::string FPPDDefaultPageSize;
  int FBeginDocCount = 0;
  std::vector<uint8_t> FRawData;
  std::string FSpoolFileName;
  TUniqueFd FSpoolFd;
  bool FSpoolOwned = false;
  int FCachedXDPI = 300, FCachedYDPI = 300;
  int FPaperCount = -1;
};
