// The baseline for the server benchmark: a bare Boost.Beast TLS WebSocket server with the same
// TLS settings and thread count as the agent's server. Text messages are echoed; a binary
// message is collected whole (Beast's usual way) and answered "bin:" + its size.
// Usage: vlmr_bench_echo PORT
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "tests/support/test_certificates.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One TLS WebSocket connection. Each pending async operation holds a shared_ptr to the session, so
// it lives as long as its chain of handlers and is freed when a handler returns without starting
// another.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket socket, ssl::context& tls) : FWs(std::move(socket), tls) {}
  void Start() {
    // The TLS handshake comes first, then the WebSocket upgrade, and the read loop starts only
    // after both succeed; any error drops the session.
    FWs.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // A limit of 0 lifts Beast's message size cap, so a binary message of any size is collected
      // whole into FBuffer.
      self->FWs.read_message_max(0);
      self->FWs.async_accept([self](beast::error_code ec) {
        if (!ec) self->Read();
      });
    });
  }

 private:
  void Read() {
    // Reads and writes alternate strictly: the next read starts only in a write's completion
    // handler, so FBuffer and FReply are never used by two operations at once.
    FWs.async_read(FBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->FWs.got_text()) {
        self->FWs.text(true);
        self->FWs.async_write(self->FBuffer.data(), [self](beast::error_code ec, size_t) {
          // The echo writes straight from FBuffer, so the buffer can be emptied only after the
          // write completes.
          self->FBuffer.consume(self->FBuffer.size());
          if (!ec) self->Read();
        });
      } else {
        // The reply is the byte count, e.g. a 4 MiB message gives "bin:4194304"; FReply is a
        // member so the string outlives the async write.
        self->FReply = "bin:" + std::to_string(self->FBuffer.size());
        self->FBuffer.consume(self->FBuffer.size());
        // Releases the memory a large message grew the buffer to before the next read.
        self->FBuffer.shrink_to_fit();
        self->FWs.text(true);
        self->FWs.async_write(asio::buffer(self->FReply), [self](beast::error_code ec, size_t) {
          if (!ec) self->Read();
        });
      }
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> FWs;
  beast::flat_buffer FBuffer;
  std::string FReply;
};

// Each socket gets its own strand, so one session's handlers never run concurrently even with
// several threads in io.run. The next accept is queued whether or not this one failed.
void Accept(tcp::acceptor& acceptor, asio::io_context& io, ssl::context& tls) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<TSession>(std::move(socket), tls)->Start();
    Accept(acceptor, io, tls);
  });
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  TTestCertificates certificates = MakeTestCertificates();
  ssl::context tls(ssl::context::tls_server);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // The CA certificate follows the server certificate so clients receive the whole chain.
  std::string chain = certificates.ServerPEM + certificates.CAPEM;
  tls.use_certificate_chain(asio::buffer(chain));
  tls.use_private_key(asio::buffer(certificates.ServerKeyPEM), ssl::context::pem);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(std::stoi(argv[1])));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  Accept(acceptor, io, tls);
  // For example, 8 hardware threads give 4, and 1 or an unknown count (0) gives 2. The main thread
  // is one of them, which is why the worker loop starts at 1.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
}
