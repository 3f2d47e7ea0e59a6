/*
 * Implements a blocking WebSocket client over OpenSSL. ConnectTcp opens the socket, Handshake
 * wraps it in TLS, and Upgrade or Open performs the HTTP upgrade; after that, SendFrame and
 * ReadFrame exchange frames. Every read goes through Fill, which appends to FIn until enough bytes
 * are buffered. Upgrade and ReadFrame consume from the front of FIn, so bytes that arrive right
 * after the response head stay for the first frame. Calls must come in that order, because writes
 * and reads use FSSL, which only Handshake sets. Close resets the state, so a client can connect
 * again.
 */
#include "tests/support/raw_ws_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

int TRawWsClient::TFrame::CloseCode() const {
  if (Opcode != opClose || Payload.size() < 2) return -1;
  // The code is the first two payload bytes, big-endian; for example, bytes 0x03 0xE8 give 1000.
  return (static_cast<uint8_t>(Payload[0]) << 8) | static_cast<uint8_t>(Payload[1]);
}

void TRawWsClient::TCtxFree::operator()(ssl_ctx_st* p) const { SSL_CTX_free(p); }
void TRawWsClient::TSSLFree::operator()(ssl_st* p) const { SSL_free(p); }

TRawWsClient::TRawWsClient() {
  // Writing to a connection the server dropped must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  FCtx.reset(SSL_CTX_new(TLS_client_method()));
  // SSL_VERIFY_NONE accepts any server certificate, so certificates made by the test need no trust
  // setup.
  SSL_CTX_set_verify(FCtx.get(), SSL_VERIFY_NONE, nullptr);
  // A dropped TCP connection then reads as a plain end, like a TLS close.
  SSL_CTX_set_options(FCtx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TRawWsClient::~TRawWsClient() { Close(); }

void TRawWsClient::Close() {
  FSSL.reset();
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FIn.clear();
}

bool TRawWsClient::ConnectTcp(const std::string& host, int port) {
  // Drops any earlier connection first, so one client can be reused.
  Close();
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (FFd < 0 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // On failure, the descriptor stays in FFd until the next Close.
    FError = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The default 10 s receive timeout makes a silent server fail a read instead of hanging the
  // test.
  SetTimeout(10000);
  return true;
}

bool TRawWsClient::Handshake() {
  FSSL.reset(SSL_new(FCtx.get()));
  SSL_set_fd(FSSL.get(), FFd);
  // Sends "localhost" as the server name indication.
  SSL_set_tlsext_host_name(FSSL.get(), "localhost");
  if (SSL_connect(FSSL.get()) != 1) {
    FError = "TLS handshake failed";
    FSSL.reset();
    return false;
  }
  return true;
}

void TRawWsClient::SetTimeout(int milliseconds) {
  // Splits the milliseconds into seconds and microseconds; for example, 2500 gives 2 s and 500000
  // µs.
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool TRawWsClient::WriteAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Each chunk is capped at 2^30 bytes because SSL_write takes an int length.
    int n = SSL_write(FSSL.get(), p, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n <= 0) {
      FError = "write failed";
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool TRawWsClient::Fill(size_t atLeast) {
  char buffer[65536];
  // Reads until FIn holds at least atLeast bytes. Any failure sets FError, including the receive
  // timeout.
  while (FIn.size() < atLeast) {
    int n = SSL_read(FSSL.get(), buffer, sizeof buffer);
    if (n <= 0) {
      FError = "read ended";
      return false;
    }
    FIn.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string TRawWsClient::Upgrade(const std::string& extraHeaders, const std::string& path) {
  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                        extraHeaders + "\r\n";
  if (!WriteAll(request.data(), request.size())) return "";
  for (;;) {
    // The head ends at the first blank line. The returned head keeps the last header's CRLF but
    // not the blank line. Erasing end + 4 leaves any frame bytes that follow in FIn.
    size_t end = FIn.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = FIn.substr(0, end + 2);
      FIn.erase(0, end + 4);
      return head;
    }
    // Asks for one byte more than is buffered, so each turn takes whatever arrives and searches
    // again.
    if (!Fill(FIn.size() + 1)) return "";
  }
}

bool TRawWsClient::Open(const std::string& origin) {
  std::string head = Upgrade("Origin: " + origin + "\r\n");
  // rfind at position 0 tests that the head begins with the status line of a 101 answer.
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

bool TRawWsClient::SendFrame(uint8_t opcode, const void* data, size_t size, bool fin) {
  std::string& frame = FScratch;
  frame.clear();
  // The first byte holds the FIN bit 0x80 and the opcode in its low four bits.
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // A length under 126 fits the 7-bit field. Up to 65535 uses marker 126 and two big-endian bytes;
  // anything larger uses 127 and eight bytes. 0x80 sets the mask bit that client frames need. For
  // example, 300 bytes give 0xFE, 0x01, 0x2C.
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t(size) >> (8 * i)) & 0xFF));
  }
  // A linear congruential step gives each frame a new mask key. The sequence starts from a fixed
  // seed, so runs repeat.
  FMaskSeed = FMaskSeed * 1664525u + 1013904223u;
  uint8_t mask[4];
  std::memcpy(mask, &FMaskSeed, 4);
  frame.append(reinterpret_cast<char*>(mask), 4);
  size_t start = frame.size();
  frame.append(static_cast<const char*>(data), size);
  char* p = frame.data() + start;
  uint64_t mask8;
  // Repeating the four-byte key twice masks eight payload bytes per XOR. Because 8 is a multiple
  // of 4, byte i still meets mask[i % 4]; the tail loop masks the remaining bytes one at a time.
  uint8_t m8[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&mask8, m8, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= mask8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < size; ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
  return WriteAll(frame.data(), frame.size());
}

bool TRawWsClient::SendClose(int code) {
  // The code goes into the two-byte payload big-endian.
  char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return SendFrame(opClose, payload, 2);
}

bool TRawWsClient::ReadFrame(TFrame& frame) {
  if (!Fill(2)) return false;
  auto b0 = static_cast<uint8_t>(FIn[0]), b1 = static_cast<uint8_t>(FIn[1]);
  frame.Fin = (b0 & 0x80) != 0;
  frame.Opcode = b0 & 0x0F;
  bool masked = (b1 & 0x80) != 0;
  uint64_t length = b1 & 0x7F;
  size_t header = 2;
  // Uses the same length encodings as SendFrame. Fill runs before each header part is read, so no
  // byte is read before it is buffered.
  if (length == 126) {
    if (!Fill(4)) return false;
    length = (uint64_t(uint8_t(FIn[2])) << 8) | uint8_t(FIn[3]);
    header = 4;
  } else if (length == 127) {
    if (!Fill(10)) return false;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | uint8_t(FIn[2 + i]);
    header = 10;
  }
  size_t maskAt = header;
  // A masked frame carries its four key bytes right after the length, at maskAt.
  if (masked) header += 4;
  if (!Fill(header + length)) return false;
  frame.Payload = FIn.substr(header, length);
  if (masked)
    for (size_t i = 0; i < length; ++i) frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ FIn[maskAt + i % 4]);
  // Only this frame's bytes are consumed; any that follow stay in FIn.
  FIn.erase(0, header + length);
  return true;
}

bool TRawWsClient::ReadMessage(TFrame& frame) {
  for (;;) {
    if (!ReadFrame(frame)) return false;
    // Pings and pongs are skipped, and no pong is sent.
    if (frame.Opcode != opPing && frame.Opcode != opPong) return true;
  }
}

bool TRawWsClient::SendRepeated(uint8_t opcode, const std::string& chunk, int count, bool fin) {
  for (int i = 0; i < count; ++i)
    if (!SendFrame(i == 0 ? opcode : opContinuation, chunk.data(), chunk.size(), fin && i + 1 == count)) return false;
  return true;
}

bool TRawWsClient::ReadClose(TFrame& frame) {
  for (;;) {
    if (!ReadFrame(frame)) return false;
    if (frame.Opcode == opClose) return true;
  }
}

bool TRawWsClient::WaitClosed(int milliseconds) {
  SetTimeout(milliseconds);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  char buffer[4096];
  // Buffered bytes are dropped. Data that still arrives is read and thrown away until the
  // deadline.
  FIn.clear();
  for (;;) {
    errno = 0;
    int n = SSL_read(FSSL.get(), buffer, sizeof buffer);
    if (n > 0) {
      // Data still arriving after the deadline means the peer has not closed.
      if (std::chrono::steady_clock::now() > until) return false;
      continue;
    }
    int err = SSL_get_error(FSSL.get(), n);
    ERR_clear_error();
    // SSL_ERROR_ZERO_RETURN is the peer's TLS close.
    if (err == SSL_ERROR_ZERO_RETURN) return true;
    // These errors count as closed unless errno shows the receive timeout.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
      // A time-out shows as EAGAIN; a dropped connection as end of file or a reset.
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    // Any other error, such as wanting more input, counts as not closed.
    return false;
  }
}

bool TRawWsClient::RawClosedWithoutData(int milliseconds) {
  pollfd p{FFd, POLLIN, 0};
  // False when nothing is readable within the time or poll fails.
  if (::poll(&p, 1, milliseconds) <= 0) return false;
  char c;
  ssize_t n = ::recv(FFd, &c, 1, 0);
  // Reads straight from the socket, below TLS. True only for an end of file or a reset; a byte
  // that arrives gives false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}
