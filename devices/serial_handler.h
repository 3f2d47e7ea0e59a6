#pragma once
// TSerialHandler: the handler of a "serial" request. The first message names a port and its
// line settings; the handler opens the port (trying again about every 100 ms for up to the
// services' SerialOpenTimeout, without holding the main thread), answers {"result": "Open"},
// and then serves later messages on the same id (close, modem lines, data to write) and sends
// received data to the page in pieces that hold the delimiter ("end", CR LF by default).
// A port that can never be a serial port is refused at once; only a missing or busy device is
// tried again. Messages that come while the port opens wait and are served, in order, once it
// is open; {"close": true} meanwhile ends the attempts and the conversation.
//
// Every byte of a served {"data"} reaches the device before the port closes: on
// {"close": true}, and when the connection ends, the port is closed only once the device has
// taken everything (or has taken nothing for the services' SerialCloseStall, which is
// reported to the page as kErrorSerialWriteStart + port + kErrorSerialWriteEnd).
//
// Main thread. The handler owns its port; the port closes when the handler goes: after
// {"close": true}, after the open timed out, or when the connection ends.
#include <memory>
#include <string>
#include <vector>

#include "dispatch/subscriber.h"

class TSerialDrainer;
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
// After kErrorSerialTimeoutStart and the port: a device that can never be a serial port.
inline constexpr const char* kErrorSerialNotAPortEnd = ". It is not a serial port";
// The device took nothing of what was written for a while (the port goes between).
inline constexpr const char* kErrorSerialWriteStart = "Could not write to port ";
inline constexpr const char* kErrorSerialWriteEnd = ". Timeout";
// What may wait for the port to open: messages, and the bytes of their "data".
inline constexpr size_t kSerialMaxWaitingMessages = 256;
inline constexpr size_t kSerialMaxWaitingBytes = 1 << 20;

// Received data that holds no delimiter is sent once this much has collected.
inline constexpr size_t kSerialRxBufferLimit = 64 * 1024;

class TSerialHandler : public TSubscriber {
 public:
  TSerialHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  ~TSerialHandler() override;

  // Invalid settings raise kErrorSerialParameters (no reply; the connection ends).
  void CreateFromJSON(TJSON& data) override;
  void ConnectionEnded() override;

  // Later messages (OnMessage from the start; kept until the port is open). A failed write or
  // line change raises, which ends the connection; so does more waiting for the port to open
  // than kSerialMaxWaitingMessages or kSerialMaxWaitingBytes.
  void HandleClientMessage(TMessageData& data);
  // Data is waiting at the port. A failure stops the reporting of this port's data.
  void HandleRxData();

  bool Opened() const { return FOpened; }
  // The conversation is ending: the port closes once the device has taken what was written.
  bool Closing() const { return FClosing; }
  const std::string& EndDelimiter() const { return FEndDelimiter; }
  // Received bytes not sent yet.
  const std::string& RxBuffer() const { return FRxBuffer; }
  TSerialPort* Serial() const { return FSerial.get(); }

 protected:
  // The port to open (tests give their own).
  virtual std::unique_ptr<TSerialPort> CreatePort();

 private:
  void PortOpened();
  void OpenFailed(const std::string& message);
  void Serve(const TJSON& message);
  // Waits for the device to take what was written, then closes the port and finishes.
  void BeginClose();
  void Closed(const std::string& failure);
  void SendReceived();

  std::unique_ptr<TSerialPort> FSerial;
  // Declared after the port, which they use, so that they go first.
  std::unique_ptr<TSerialOpener> FOpener;
  std::unique_ptr<TSerialDrainer> FDrainer;
  bool FOpened = false;
  bool FClosing = false;
  std::string FEndDelimiter = kSerialDefaultEnd;
  std::string FRxBuffer;
  // Messages that came while the port was opening, and the bytes of their "data".
  std::vector<TJSON> FWaiting;
  size_t FWaitingBytes = 0;
  // Held while the port drains after the connection ended, when nothing else holds the handler.
  TSubscriberPtr FSelf;
};
