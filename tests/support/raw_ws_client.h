#pragma once
// TRawWsClient: a small blocking TLS WebSocket client for tests and benchmarks. It writes the
// upgrade request with any header spelling, sends frames exactly as told (fragments, empty
// frames, any close code) and reads raw frames, so the server's wire behaviour can be checked.
// One thread uses a client at a time.
#include <cstdint>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

class TRawWsClient {
 public:
  enum : uint8_t { opContinuation = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };
  struct TFrame {
    uint8_t Opcode = 0;
    bool Fin = false;
    std::string Payload;
    // The status code of a close frame (-1 when it carries none).
    int CloseCode() const;
  };

  TRawWsClient();
  ~TRawWsClient();
  TRawWsClient(const TRawWsClient&) = delete;
  TRawWsClient& operator=(const TRawWsClient&) = delete;

  // TCP connect (optionally from a given local address); false with the reason in Error().
  bool ConnectTcp(const std::string& host, int port);
  // TLS handshake over the connected socket, without verifying the server.
  bool Handshake();
  bool Connect(const std::string& host, int port) { return ConnectTcp(host, port) && Handshake(); }
  // Receive time-out for every later read, in milliseconds.
  void SetTimeout(int milliseconds);

  // Sends the upgrade request with extraHeaders ("Name: value\r\n" lines) and returns the
  // response head (status line and headers), or "" when the server closed instead.
  std::string Upgrade(const std::string& extraHeaders, const std::string& path = "/");
  // The usual upgrade with an "Origin" header; true when the answer is 101.
  bool Open(const std::string& origin = "https://page.test");

  // One frame, masked as a client must.
  bool SendFrame(uint8_t opcode, const void* data, size_t size, bool fin = true);
  bool SendText(const std::string& text) { return SendFrame(opText, text.data(), text.size()); }
  // One message of count copies of chunk, a frame each (opcode, then continuations), the last
  // one final when fin is set; stops at the first frame that cannot be sent (false).
  bool SendRepeated(uint8_t opcode, const std::string& chunk, int count, bool fin = true);
  bool SendClose(int code);
  // Reads one frame; false on end of stream, error or time-out.
  bool ReadFrame(TFrame& frame);
  // Reads frames until a data frame (answering nothing); false as ReadFrame.
  bool ReadMessage(TFrame& frame);
  // Reads frames until a close frame, dropping the others; false as ReadFrame.
  bool ReadClose(TFrame& frame);
  // True when the peer ends the connection (TLS close or TCP end) within the time.
  bool WaitClosed(int milliseconds);
  // Bytes that arrived on the raw TCP socket before it closed (refusal before TLS).
  bool RawClosedWithoutData(int milliseconds);

  void Close();
  int Fd() const { return FFd; }
  const std::string& Error() const { return FError; }

 private:
  bool Fill(size_t atLeast);
  bool WriteAll(const void* data, size_t size);

  int FFd = -1;
  struct TCtxFree { void operator()(ssl_ctx_st* p) const; };
  struct TSSLFree { void operator()(ssl_st* p) const; };
  std::unique_ptr<ssl_ctx_st, TCtxFree> FCtx;
  std::unique_ptr<ssl_st, TSSLFree> FSSL;
  std::string FIn;  // received, not yet consumed
  std::string FError;
  std::string FScratch;
  uint32_t FMaskSeed = 0x9e3779b9u;
};
