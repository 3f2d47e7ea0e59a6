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
// reported to the page as kErrorSerialWriteStart + port + kErrorSerialWriteEnd). From
// {"close": true} on, nothing the device sends reaches the page.
//
// A conversation that cannot go on ends with its error on the id and the closing message; the
// connection and its other conversations go on. So end: a device that goes away (while the
// page only reads, or with written bytes not yet out), a write the port refuses, and more
// waiting for the port to open than a conversation or its connection may hold. A connection
// holds at most kSerialMaxConnectionConversations conversations at a time; one more is refused.
//
// Main thread. The handler owns its port; the port closes when the handler goes: after
// {"close": true}, after the open timed out, after a failure, or when the connection ends.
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
// The device took nothing of what was written for a while (the port goes between); the start
// also opens the other failures of writing.
inline constexpr const char* kErrorSerialWriteStart = "Could not write to port ";
inline constexpr const char* kErrorSerialWriteEnd = ". Timeout";
// After kErrorSerialWriteStart or kErrorSerialReadStart and the port: the device went away.
// The write wording when bytes written had not all gone out, the read wording otherwise.
inline constexpr const char* kErrorSerialReadStart = "Could not read from port ";
inline constexpr const char* kErrorSerialGoneEnd = ". The device is gone";
// After kErrorSerialWriteStart and the port: the port holds too much the device has not taken.
inline constexpr const char* kErrorSerialFullEnd = ". The device does not take the data written to it";
// After kErrorSerialWriteStart and the port: more waits for the port to open than the
// conversation, or all conversations of the connection together, may hold.
inline constexpr const char* kErrorSerialWaitingEnd = ". Too much waits for the port to open";
inline constexpr const char* kErrorSerialConnectionWaitingEnd = ". Too much waits for the ports of this connection to open";
// After kErrorSerialTimeoutStart and the port: the connection holds as many serial
// conversations as it may.
inline constexpr const char* kErrorSerialTooManyEnd = ". Too many serial conversations on this connection";

// What may wait for the port to open in one conversation: messages, and their size (whole
// messages, as they are held in memory).
inline constexpr size_t kSerialMaxWaitingMessages = 256;
inline constexpr size_t kSerialMaxWaitingBytes = 1 << 20;
// What all serial conversations of one connection may hold waiting together, and how many may
// be there at a time (opening, open or closing).
inline constexpr size_t kSerialMaxConnectionWaitingBytes = 16 << 20;
inline constexpr size_t kSerialMaxConnectionConversations = 64;

// Received data that holds no delimiter is sent once this much has collected.
inline constexpr size_t kSerialRxBufferLimit = 64 * 1024;

// The memory a JSON value holds, roughly: its strings and keys byte for byte, and a fixed
// amount for every value and member. Counting stops once it passes limit (the result is then
// above limit), so the time is bounded by the limit, not by the value. Any thread.
size_t JSONFootprint(const TJSON& value, size_t limit);

struct TSerialConnectionShare;

class TSerialHandler : public TSubscriber {
 public:
  TSerialHandler(std::shared_ptr<TSubscriberManager> manager, TMessageKind kind, std::string id);
  ~TSerialHandler() override;

  // Invalid settings raise kErrorSerialParameters (no reply; the connection ends).
  void CreateFromJSON(TJSON& data) override;
  void ConnectionEnded() override;

  // Later messages (OnMessage from the start; kept until the port is open). A failing line
  // change raises, which ends the connection, unless the device went away; every other failure
  // ends this conversation only.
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
  // What waits for the port to open, as counted against the bounds.
  size_t WaitingBytes() const { return FWaitingBytes; }

 protected:
  // The port to open (tests give their own).
  virtual std::unique_ptr<TSerialPort> CreatePort();

 private:
  void PortOpened();
  // Keeps a message for the port that is still opening, or ends the conversation when it
  // does not fit.
  void Wait(TJSON& message);
  void DropWaiting();
  // Serves a message on the open port; a device that goes away meanwhile is reported after it.
  void ServeStep(const TJSON& message);
  void Serve(const TJSON& message);
  void PortFailed(bool unsent);
  // Waits for the device to take what was written, then closes the port and finishes.
  void BeginClose();
  // Ends the conversation: the port closes (dropping what it still holds when there is a
  // failure), the failure goes to the page (Notify of that kind), then the closing message.
  void End(const std::string& failure, int notifyKind = 1);
  void LeaveShare();
  void SendReceived();
  void DiscardReceived();

  std::unique_ptr<TSerialPort> FSerial;
  // Declared after the port, which they use, so that they go first.
  std::unique_ptr<TSerialOpener> FOpener;
  std::unique_ptr<TSerialDrainer> FDrainer;
  bool FOpened = false;
  bool FClosing = false;
  // End has run: nothing more is served or reported.
  bool FEnded = false;
  // A message is being served: a failure of the port inside it waits until it is over.
  bool FServing = false;
  // The device went away; unsent: with bytes written and not yet out.
  bool FLost = false;
  bool FLostUnsent = false;
  std::string FEndDelimiter = kSerialDefaultEnd;
  std::string FRxBuffer;
  // Messages that came while the port was opening, and their size.
  std::vector<TJSON> FWaiting;
  size_t FWaitingBytes = 0;
  // What the serial conversations of this connection hold together; null once this one has
  // left (or was never counted).
  std::shared_ptr<TSerialConnectionShare> FShare;
  // Held while the port drains after the connection ended, when nothing else holds the handler.
  TSubscriberPtr FSelf;
};
