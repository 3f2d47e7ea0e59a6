#pragma once
// The serial line settings that a page gives for a port ("serial" requests, serial printers):
// the keys of the data object and the meaning of their numbers. Plain data; any thread.
#include <cstdint>
#include <string>

#include "base/json.h"

// The numbers on the wire are these ordinals.
enum TDataBits : int32_t { db8bits, db7bits, db6bits, db5bits };
enum TParity : int32_t { pNone, pOdd, pEven, pMark, pSpace };
enum TStopBits : int32_t { sbOne, sbOneAndHalf, sbTwo };
// A flow-control number is kept as given: any value other than these three switches neither
// software nor hardware flow control on.
enum TFlowControl : int32_t { fcNone, fcXonXoff, fcHardware };

inline constexpr const char* kSerialKeyPort = "port";
inline constexpr const char* kSerialKeyBaudRate = "baud_rate";
inline constexpr const char* kSerialKeyDataBits = "data_bits";
inline constexpr const char* kSerialKeyFlowControl = "flow_control";
inline constexpr const char* kSerialKeyParity = "parity";
inline constexpr const char* kSerialKeyStopBits = "stop_bits";

// What a missing number reads as ("baud_rate" reads as 0).
inline constexpr int32_t kSerialMissing = -1;

class TSerialPort;

struct TSerialSettings {
  std::string Port;
  int32_t BaudRate = 0;
  int32_t DataBits = kSerialMissing;
  int32_t FlowControl = kSerialMissing;
  int32_t Parity = kSerialMissing;
  int32_t StopBits = kSerialMissing;

  // A key of another JSON type counts as missing; a number with a fraction is rounded (halves
  // to even); one outside the 32-bit range counts as missing. Nothing is checked here: each
  // user has its own rule of what it accepts.
  static TSerialSettings FromJSON(const TJSON& data);
  // Hands the settings to a port that is not open yet. The numbers must be in range.
  void ApplyTo(TSerialPort& port) const;
};
