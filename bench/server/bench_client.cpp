// Load for the server benchmarks.
//   vlmr_bench_client rtt PORT CONNECTIONS MESSAGES   sequential ping-sized round trips on each
//                                                     connection (own thread); prints median and
//                                                     p99 latency (us) and messages per second
//   vlmr_bench_client binary PORT MIB REPEATS         one binary message of MIB MiB (1 MiB
//                                                     fragments) per repeat; prints MiB/s (best)
//   vlmr_bench_client agent-rtt ... / agent-binary ...  the same against the running vlmr4: the
//                                                     greeting is read first, a round trip is a
//                                                     "ping" with its reply and closing message,
//                                                     and a binary message is answered with an
//                                                     error on its id
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_ws_client.h"

namespace {
using Clock = std::chrono::steady_clock;
const std::string kPing = R"({"id":"1","type":"ping"})";
const std::string kBinaryId = "benchbin";

// The echo answers each message with itself; the agent greets first and answers a ping with
// two messages, the second one closing its id.
bool gAgent = false;

bool Open(TRawWsClient& client, int port) {
  TRawWsClient::TFrame greeting;
  if (!client.Connect("127.0.0.1", port) || !client.Open("https://bench.test") ||
      (gAgent && !client.ReadMessage(greeting))) {
    std::fprintf(stderr, "cannot connect: %s\n", client.Error().c_str());
    return false;
  }
  return true;
}

bool RoundTrip(TRawWsClient& client, TRawWsClient::TFrame& frame) {
  if (!client.SendText(kPing) || !client.ReadMessage(frame)) return false;
  if (!gAgent) return frame.Payload == kPing;
  if (frame.Payload.find("\"pong\"") == std::string::npos) return false;
  return client.ReadMessage(frame) && frame.Payload.find("\"last\":true") != std::string::npos;
}

int RoundTrips(int port, int connections, int messages) {
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::thread> threads;
  std::vector<int> failed(connections, 0);
  std::vector<TRawWsClient> clients(connections);
  for (int c = 0; c < connections; ++c)
    if (!Open(clients[c], port)) return 1;
  // Warm up every connection before the clock starts.
  for (int c = 0; c < connections; ++c) {
    TRawWsClient::TFrame frame;
    for (int i = 0; i < 50; ++i)
      if (!RoundTrip(clients[c], frame)) return 1;
  }
  auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      TRawWsClient::TFrame frame;
      latencies[c].reserve(messages);
      for (int i = 0; i < messages; ++i) {
        auto sent = Clock::now();
        if (!RoundTrip(clients[c], frame)) {
          failed[c] = 1;
          return;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (int c = 0; c < connections; ++c) {
    if (failed[c]) {
      std::fprintf(stderr, "a connection failed\n");
      return 1;
    }
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
  }
  std::sort(all.begin(), all.end());
  std::printf("median_us %.1f\np99_us %.1f\nmsgs_per_s %.0f\n", all[all.size() / 2], all[all.size() * 99 / 100],
              all.size() / seconds);
  return 0;
}

int Binary(int port, int mib, int repeats) {
  TRawWsClient client;
  if (!Open(client, port)) return 1;
  client.SetTimeout(120000);
  std::string chunk(size_t(1) << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
  // The agent reads the message's id from its last 8 bytes.
  std::string last = chunk;
  last.replace(last.size() - kBinaryId.size(), kBinaryId.size(), kBinaryId);
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < mib; ++i) {
      uint8_t op = i == 0 ? TRawWsClient::opBinary : TRawWsClient::opContinuation;
      const std::string& data = i + 1 == mib ? last : chunk;
      if (!client.SendFrame(op, data.data(), data.size(), i + 1 == mib)) return 1;
    }
    TRawWsClient::TFrame frame;
    bool answered = client.ReadMessage(frame) &&
                    (gAgent ? frame.Payload.find("\"id\":\"" + kBinaryId + "\"") != std::string::npos
                            : frame.Payload == "bin:" + std::to_string(size_t(mib) << 20));
    if (!answered) {
      std::fprintf(stderr, "unexpected answer\n");
      return 1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, mib / seconds);
  }
  std::printf("mib_per_s %.1f\n", best);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s [agent-]rtt PORT CONNECTIONS MESSAGES | [agent-]binary PORT MIB REPEATS\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  if (mode.rfind("agent-", 0) == 0) {
    gAgent = true;
    mode = mode.substr(6);
  }
  int port = std::atoi(argv[2]), a = std::atoi(argv[3]), b = std::atoi(argv[4]);
  if (mode == "rtt") return RoundTrips(port, a, b);
  if (mode == "binary") return Binary(port, a, b);
  return 2;
}
