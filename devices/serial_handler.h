#pragma once
// TSerialHandler: the handler of a "serial" request. The first message names a port and its
// line settings; the handler opens the port (trying again about every 100 ms for up to the
// services' SerialOpenTimeout, without holding the main thread), answers {"result": "Open"},
// and then serves later messages on the same id (close, modem lines, data to write) and sends
// received data to the page in pieces that hold the delimiter ("end", CR LF by default).
//
// Main thread. The handler owns its port; the port closes when the handler goes: after
// {"close": true}, after the open timed out, or when the connection ends.
#include <memory>
#include <string>

#include "dispatch/subscriber.h"

class TSerialOpener;
class TSerialPort;

inline constexpr const char* kSerialKeyEnd = "end";
inline constexpr const char* kSerialKeyClose = "close";
inline constexpr const char* kSerialKeyRTS = "rts";
inline constexpr const char* kSerialKeyCTS = "cts";
inline constexpr const char* kSerialKeyDTR = "dtr";
inline constexpr const char* kSerialKeyDSR = "dsr";
inline constexpr const char* kSerialKeyData = "data";
inline constexpr const char* kSerialDefaultEnd = "\r\n";
inline constexpr const char* kSerialOpen = "Open";
inline constexpr const char* kErrorSerialParameters = "Serial Port required parameters were not specified or are invalid";
// The port as the page named it goes between the two.
inline constexpr const char* kErrorSerialTimeoutStart = "Could not open the port ";
inline constexpr const char* kErrorSerialTimeoutEnd = ". Timeout";

// Received data that holds no delimiter is sent once this much has collected.
inline constexpr size_t kSerialRxBufferLimit = 64 * 1024;

class TSerialHandler : public TSubscriber {
 public:
  TSerialHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  ~TSerialHandler() override;

  // Invalid settings raise kErrorSerialParameters (no reply; the connection ends).
  void CreateFromJSON(TJSON& data) override;
  void ConnectionEnded() override;

  // Later messages (OnMessage once the port is open). A failed write or line change raises,
  // which ends the connection.
  void HandleClientMessage(TMessageData& data);
  // Data is waiting at the port. A failure stops the reporting of this port's data.
  void HandleRxData();

  bool Opened() const { return FOpened; }
  const std::string& EndDelimiter() const { return FEndDelimiter; }
  // Received bytes not sent yet.
  const std::string& RxBuffer() const { return FRxBuffer; }
  TSerialPort* Serial() const { return FSerial.get(); }

 protected:
  // The port to open (tests give their own).
  virtual std::unique_ptr<TSerialPort> CreatePort();

 private:
  void PortOpened();
  void OpenTimedOut();
  void SendReceived();

  std::unique_ptr<TSerialPort> FSerial;
  // Declared after the port, which it uses, so that it goes first.
  std::unique_ptr<TSerialOpener> FOpener;
  bool FOpened = false;
  std::string FEndDelimiter = kSerialDefaultEnd;
  std::string FRxBuffer;
};
