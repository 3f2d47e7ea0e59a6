// The agent's TLS WebSocket server with a trivial handler on a stand-in main thread: every text
// message is answered with itself, every binary message with "bin:" + its size, both sent from
// the main thread as the dispatcher does.
// Usage: vlmr_bench_server_harness PORT
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "net/https_server.h"
#include "tests/support/main_thread_executor.h"
#include "base/streams.h"
#include "tests/support/test_certificates.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  TTestCertificates certificates = MakeTestCertificates();
  TTestMainThread main;
  THTTPSServerListeningThread server(std::stoi(argv[1]),
                                     {certificates.ServerPEM, certificates.CAPEM, certificates.ServerKeyPEM},
                                     main.Poster());
  server.PortWaitPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  server.OnAccept = [](const std::string&, const std::shared_ptr<THTTPSServerThread>& connection,
                       TAcceptCompletion done) {
    std::weak_ptr<THTTPSServerThread> weak = connection;
    connection->OnText = [weak](const std::string& text) {
      if (auto c = weak.lock()) c->SendText(text);
    };
    connection->OnBinary = [weak](TStream& message) {
      if (auto c = weak.lock()) c->SendText("bin:" + std::to_string(message.Size()));
    };
    done(true);
  };
  server.Start();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
