#pragma once
// TMiscHandler: the general requests of a page ("about", "update", "ping", "fonts_list",
// "serial_ports_list", "scanner_list", "session_certificate"). One-shot: its work sends one
// reply or one error, then the closing message. Main thread.
//
// The font list, the scanner names, the session certificate's maker and the serial device
// folder come from the services object, so that this library needs neither Qt nor SANE.
#include <memory>
#include <string>

#include "dispatch/subscriber.h"

inline constexpr const char* kUpdateNotImplemented = "Not implemented yet";

class TMiscHandler : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  void CreateFromJSON(TJSON& data) override;

  TJSON GetFontsList();
  TJSON GetSerialPortsList();
  TJSON GetScannerList();
  TJSON GetSessionCertificate();
};

// Registers TMiscHandler for its seven message kinds.
void RegisterMiscHandler();
