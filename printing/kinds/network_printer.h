#pragma once
// TNetworkPrinter ("type" 4): sends the file's bytes, Copies times back to back, over one raw
// TCP connection to "ip" (or, without one, "dns") and "port". The file is read in pieces of
// 10 MiB, so no more than one piece is held in memory. The connect has NetworkConnectTimeout
// (1500 ms) over all addresses of the name; a peer that takes no byte for NetworkSendTimeout
// fails the file; a peer that goes away fails it without a signal.
//
// Raw TCP printers mostly serve one connection at a time: the files for one printer (the same
// name and port, or names that resolve to the same address and port) are sent one after the
// other, in the order StartPrint was called; files for other printers go meanwhile, on up to 8
// transfer workers. At most kMaxNetworkJobsWaiting files wait (for their printer or a worker),
// holding no descriptor. StartPrint from any thread; the main thread never waits on the
// socket.
#include "printing/kinds/client_print_printer_parser.h"

inline constexpr const char* kNetworkKeyIP = "ip";
inline constexpr const char* kNetworkKeyDNS = "dns";
inline constexpr const char* kNetworkKeyPort = "port";
inline constexpr const char* kErrorNetworkParameters = "NetworkPrinter required parameters were not specified.";
inline constexpr const char* kErrorNetworkConnect = "Could not connect to the network printer. Connection Error: ";
inline constexpr const char* kErrorTooManyTransfers = "Too many transfers to network printers are waiting";
inline constexpr int64_t kNetworkPieceSize = 10 * 1024 * 1024;
inline constexpr size_t kMaxNetworkJobsWaiting = 64;

class TNetworkPrinter : public TClientPrintPrinterParser {
 public:
  // "ip" and "dns" both empty, or "port" missing or outside 1..65535, raise
  // kErrorNetworkParameters.
  TNetworkPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  // Returns 0. A failed connect raises kErrorNetworkConnect + the error code; a failure of
  // the name look-up or of a send raises the "Connection error to printer" message with the
  // error's code and text; file errors pass unchanged. A wait over StartPrint: not on the main
  // thread.
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;
  bool PrintsAlone() const override { return true; }
  // Raises kErrorTooManyTransfers when kMaxNetworkJobsWaiting files wait already.
  void StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done) override;

  std::string DNSName;
  std::string IPAddr;
  int32_t Port = 0;

 private:
  TPrinterKindSettings FSettings;
};

// "Connection error to printer\".\r\nDetails: <code> - <message>"
std::string NetworkSocketErrorMessage(int code, const std::string& message);
