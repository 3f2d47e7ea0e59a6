#pragma once
// TNetworkPrinter ("type" 4): sends the file's bytes, Copies times back to back, over one raw
// TCP connection to "ip" (or, without one, "dns") and "port". The file is read in pieces of
// 10 MiB, so no more than one piece is held in memory. The connect has NetworkConnectTimeout
// (1500 ms) over all addresses of the name; a peer that takes no byte for NetworkSendTimeout
// fails the file; a peer that goes away fails it without a signal.
// Main thread: Print runs the transfer on a thread of its own while it runs a nested event
// loop; StartPrint hands it to the transfer workers and returns at once. The main thread never
// waits on the socket.
#include "printing/kinds/client_print_printer_parser.h"

inline constexpr const char* kNetworkKeyIP = "ip";
inline constexpr const char* kNetworkKeyDNS = "dns";
inline constexpr const char* kNetworkKeyPort = "port";
inline constexpr const char* kErrorNetworkParameters = "NetworkPrinter required parameters were not specified.";
inline constexpr const char* kErrorNetworkConnect = "Could not connect to the network printer. Connection Error: ";
inline constexpr const char* kErrorTooManyTransfers = "Too many transfers to network printers are waiting";
inline constexpr int64_t kNetworkPieceSize = 10 * 1024 * 1024;

class TNetworkPrinter : public TClientPrintPrinterParser {
 public:
  // "ip" and "dns" both empty, or "port" missing or outside 1..65535, raise
  // kErrorNetworkParameters.
  TNetworkPrinter(const TJSON& description, const TPrinterKindSettings& settings);
  // Returns 0. A failed connect raises kErrorNetworkConnect + the error code; a failure of
  // the name look-up or of a send raises the "Connection error to printer" message with the
  // error's code and text; file errors pass unchanged.
  int32_t Print(TJobFileInfo& file, TPrinter& printer) override;
  bool PrintsAlone() const override { return true; }
  void StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done) override;

  std::string DNSName;
  std::string IPAddr;
  int32_t Port = 0;

 private:
  TPrinterKindSettings FSettings;
};

// "Connection error to printer\".\r\nDetails: <code> - <message>"
std::string NetworkSocketErrorMessage(int code, const std::string& message);
