#pragma once
// TMiscHandler: the general requests of a page ("about", "update", "ping", "fonts_list",
// "serial_ports_list", "scanner_list", "session_certificate"). One-shot: its work sends one
// reply or one error, then the closing message. Main thread.
//
// What it asks of other parts comes through hooks the program sets at start, so that this
// library needs neither Qt nor the scanner code: the font list (Qt's font families) and the
// scanner names of a scanners watcher; tests replace the session certificate's maker.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/subscriber.h"

class TCertStorage;
class TSessionCertificate;

inline constexpr const char* kUpdateNotImplemented = "Not implemented yet";

class TMiscHandler : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON& data) override;

  static TJSON GetFontsList();
  static TJSON GetSerialPortsList();
  TJSON GetScannerList();
  TJSON GetSessionCertificate();
};

// Registers TMiscHandler for its seven message kinds.
void RegisterMiscHandler();

using TFontListProvider = std::function<std::vector<std::string>()>;
using TScannerNamesProvider = std::function<std::vector<std::string>(TScannersWatcher& watcher)>;
using TSessionCertificateFactory = std::function<std::shared_ptr<TSessionCertificate>(TCertStorage& ca)>;
// The font list is read once, at the first request, and kept.
void SetFontListProvider(TFontListProvider provider);
void SetScannerNamesProvider(TScannerNamesProvider provider);
// Empty: CreateSessionCertificate (certificates.h).
void SetSessionCertificateFactory(TSessionCertificateFactory factory);
// The folder whose "tty*" entries are the serial ports ("/dev"; tests name their own).
void SetSerialDeviceDir(const std::string& folder);
