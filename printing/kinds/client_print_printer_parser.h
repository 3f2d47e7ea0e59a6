#pragma once
// TClientPrintPrinterParser: the printer a print job names. The job's printer description, a
// JSON object, chooses one of six kinds by its "type"; the kind reads and checks its own keys
// when it is made, and later prints the job's files one at a time:
//
//   0 TDefaultPrinter       the system default printer, through the printer layer
//   1 TInstalledPrinter     a named CUPS printer with paper, tray and duplex
//   2 TParallelPrinter      refuses every file (parallel ports are installed as CUPS queues)
//   3 TSerialPrinter        the file's bytes to a serial port, in 1024-byte blocks
//   4 TNetworkPrinter       the file's bytes over raw TCP, in 10 MiB pieces
//   5 TUserSelectedPrinter  the printer chosen in the print dialog, through the printer layer
//
// The printer-layer kinds put the printer, paper, tray, duplex, copies and title into the
// printer they are given; those stay there after the job, so the next job starts from them.
//
// Print runs on the thread that prints for the printer layer (the print dialog of kind 5 may
// run a nested event loop there). The kinds that send the bytes themselves (serial, network)
// print with StartPrint instead, from any thread and without any wait: they need neither the
// printer layer nor the print turn, and each device takes their jobs one at a time, in the
// order StartPrint was called, so one page's missing port or stalled printer holds no other
// device's job. Their Print is a plain wait over StartPrint, refused on the main thread, which
// is never held on a device or a socket. For the call of Print, the kind owns what it makes
// (printable file, custom paper, port, socket, file stream) and releases all of it before it
// returns, also when it fails. The kind belongs to the job parser that made it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

class TJobFileInfo;
class TPrinter;

inline constexpr const char* kPrinterKeyType = "type";
inline constexpr const char* kErrorInvalidPrinterType = "ClientPrintJob parsing error: Invalid printer type";
inline constexpr const char* kErrorWaitOnMainThread = "The main thread does not wait for a printer";

// The "type" numbers of the printer description.
enum TPrinterKindType : int32_t {
  pkDefault = 0,
  pkInstalled = 1,
  pkParallel = 2,
  pkSerial = 3,
  pkNetwork = 4,
  pkUserSelected = 5,
};

// What the kinds take from the agent beyond the description. The program keeps the defaults
// (the serial open timeout comes from TAgentServices::SerialOpenTimeout); tests shorten them.
struct TPrinterKindSettings {
  // The printer whose current name the default kind takes when it is made; null: the global
  // printer.
  TPrinter* Printer = nullptr;
  // How long a serial printer's port is tried (about every 100 ms) before the file fails.
  std::chrono::milliseconds SerialOpenTimeout = std::chrono::seconds(180);
  // A serial port that takes no byte of the file for this long fails the file.
  std::chrono::milliseconds SerialWriteTimeout = std::chrono::seconds(30);
  // The network printer's connect, over all addresses of its name.
  std::chrono::milliseconds NetworkConnectTimeout = std::chrono::milliseconds(1500);
  // A network printer that takes no byte for this long fails the file.
  std::chrono::milliseconds NetworkSendTimeout = std::chrono::seconds(30);
  // False where the kind is made off the main thread: the printer is then not looked at until
  // Print (the default kind's name is taken there).
  bool ReadsPrinter = true;
};

// Runs a step on the main thread later (queued), from any thread.
using TKindPoster = std::function<void(std::function<void()>)>;
// The end of a print that StartPrint began: null, or what it failed with.
using TPrintDone = std::function<void(std::exception_ptr error)>;

class TClientPrintPrinterParser {
 public:
  virtual ~TClientPrintPrinterParser();
  TClientPrintPrinterParser(const TClientPrintPrinterParser&) = delete;
  TClientPrintPrinterParser& operator=(const TClientPrintPrinterParser&) = delete;

  // The kind that the description's "type" chooses, made from the description. "type" must be
  // a JSON number (a fraction is rounded, halves to even) from 0 to 5; a missing one, one of
  // another JSON type, any other number, or a description that is no JSON object raises
  // kErrorInvalidPrinterType. A kind's own key check raises that kind's message unchanged.
  static std::unique_ptr<TClientPrintPrinterParser> Create(const TJSON& description,
                                                           const TPrinterKindSettings& settings = {});

  // Prints one file (its description's Folder and FileName set) Copies times where the kind
  // prints copies itself; the CUPS job id, or 0 when there is none. Raises the kind's messages
  // and those of the layers below, unchanged.
  virtual int32_t Print(TJobFileInfo& file, TPrinter& printer) = 0;

  // True for the kinds that send the file's bytes themselves (serial, network): they print with
  // StartPrint, without the printer layer and without the print turn.
  virtual bool PrintsAlone() const { return false; }
  // Begins printing one file (Copies times) and returns at once; any thread. The file waits
  // for its device behind the files that came before it there, then prints; done runs later
  // through post (the main thread), never inside this call, once everything made for the file
  // is released. Raises at once only what fails before the file is queued (the copies bound,
  // too many files waiting); later failures (a file that cannot be opened) come to done. The
  // kind and the file description must stay until done has run. Only for kinds that print
  // alone.
  virtual void StartPrint(TJobFileInfo& file, TKindPoster post, TPrintDone done);

  // The printer or port the last file went to (set by Print; by the default kind already when
  // it is made).
  const std::string& Name() const { return FName; }
  // Copies of the file about to be printed; the handler sets it before each Print.
  int32_t Copies = 0;

 protected:
  TClientPrintPrinterParser() = default;
  // Copies above kMaxCopies raise the job files' copies message (the bound of CUPS queues).
  void CheckCopies() const;
  // Print of the kinds that print alone: StartPrint with post, then a plain wait for its end;
  // raises what the print failed with. Refused (kErrorWaitOnMainThread) on the main thread.
  void WaitForStartPrint(TJobFileInfo& file, TKindPoster post);
  std::string FName;
};
