// The real vlmr4 under hostile pages. Prints, for one agent with 1000 idle pages, its resident
// size and descriptors against the same agent with none; and for each attack of the stress
// test, the round trip of pings that another page sends all through the attack (median and
// worst), the agent's peak resident size and descriptors, and its resident size two seconds
// after the attack, against the same figures with no attack in the same run. Pings that get no
// answer within 5 s are counted as 5 s and as lost.
// Usage: vlmr_bench_attacks FIRST_PORT [ATTACK...]   (one port per agent started from FIRST_PORT;
// VLMR4_PROGRAM names another build's agent to measure instead of this build's)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_attacks.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

namespace {

std::string AgentProgram() {
  const char* other = std::getenv("VLMR4_PROGRAM");
  return other && *other ? other : VLMR4_PATH;
}

// Enough for 1000 pages: the agent gives connections at most half its descriptors.
constexpr rlim_t kFileLimit = 4096;
constexpr auto kPingPause = std::chrono::milliseconds(10);
constexpr auto kMinAttackTime = std::chrono::seconds(3);

struct TPings {
  std::vector<double> Ms;  // unanswered pings count as their time-out
  int Unanswered = 0;
  double Median() const { return Ms.empty() ? 0 : Ms[Ms.size() / 2]; }
  double Worst() const { return Ms.empty() ? 0 : Ms.back(); }
};

// Pings from one page until done is set (at least one ping).
TPings PingUntil(const TAttackTarget& target, const std::atomic<bool>& done) {
  TPings pings;
  auto page = std::make_unique<TRawWsClient>();
  std::string error;
  if (!OpenPage(*page, target.Port, target.AllowedOrigin, &error)) throw std::runtime_error("ping page: " + error);
  do {
    double ms = PingMs(*page, 5000);
    if (ms < 0) {
      // Counted as its time-out; the next ping goes on a new page.
      ++pings.Unanswered;
      ms = 5000;
      page = std::make_unique<TRawWsClient>();
      OpenPage(*page, target.Port, target.AllowedOrigin);
    }
    pings.Ms.push_back(ms);
    std::this_thread::sleep_for(kPingPause);
  } while (!done);
  std::sort(pings.Ms.begin(), pings.Ms.end());
  return pings;
}

void PrintPings(const char* name, const TPings& pings, const TPings& baseline, double peakMiB, double basePeakMiB,
                int peakFds, double afterMiB) {
  std::printf("%-31s %7zu %10.2f %10.2f %9.1fx %9.1fx %6d %9.1f %9.1fx %9d %9.1f\n", name, pings.Ms.size(),
              pings.Median(), pings.Worst(), pings.Median() / std::max(baseline.Median(), 0.001),
              pings.Worst() / std::max(baseline.Worst(), 0.001), pings.Unanswered, peakMiB,
              peakMiB / std::max(basePeakMiB, 0.001), peakFds, afterMiB);
}

// The agent's largest resident size and descriptor count while done is not set, looked at
// every 20 ms.
class TPeakFigures {
 public:
  TPeakFigures(pid_t pid, const std::atomic<bool>& done)
      : FThread([this, pid, &done] {
          do {
            TProcessFigures now = ReadProcessFigures(pid);
            FPeakKiB = std::max<long>(FPeakKiB, now.ResidentKiB);
            FPeakFds = std::max<int>(FPeakFds, now.Descriptors);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          } while (!done);
        }) {}
  void Stop() { FThread.join(); }
  double PeakMiB() const { return FPeakKiB / 1024.0; }
  int PeakFds() const { return FPeakFds; }

 private:
  std::atomic<long> FPeakKiB{0};
  std::atomic<int> FPeakFds{0};
  std::thread FThread;
};

// The resident size once what the attack held has had two seconds to go.
double AfterMiB(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return ReadProcessFigures(pid).ResidentKiB / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIRST_PORT [ATTACK...]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::vector<std::string> wanted(argv + 2, argv + argc);
  TAgentVault vault(AgentProgram());
  if (!vault.Ok()) {
    std::fprintf(stderr, "the installation of the certificates failed\n");
    return 1;
  }

  {
    TAttackedAgent agent(AgentProgram(), vault, port++, kFileLimit);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    TProcessFigures idle = ReadProcessFigures(agent.Process->Pid());
    std::vector<std::unique_ptr<TRawWsClient>> pages;
    for (int i = 0; i < 1000; ++i) {
      pages.push_back(std::make_unique<TRawWsClient>());
      std::string error;
      if (!OpenPage(*pages.back(), agent.Target.Port, agent.Target.AllowedOrigin, &error)) {
        std::fprintf(stderr, "page %d could not connect: %s\n", i, error.c_str());
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    TProcessFigures held = ReadProcessFigures(agent.Process->Pid());
    std::printf("%-22s %12s %12s %14s\n", "idle pages", "resident MiB", "descriptors", "KiB per page");
    std::printf("%-22d %12.1f %12d %14s\n", 0, idle.ResidentKiB / 1024.0, idle.Descriptors, "");
    std::printf("%-22d %12.1f %12d %14.1f\n\n", 1000, held.ResidentKiB / 1024.0, held.Descriptors,
                (held.ResidentKiB - idle.ResidentKiB) / 1000.0);
  }

  std::printf("%-31s %7s %10s %10s %10s %10s %6s %9s %10s %9s %9s\n", "ping during", "pings", "p50 ms", "worst ms",
              "p50 ratio", "worst ratio", "lost", "peak MiB", "peak ratio", "peak fds", "after MiB");
  TPings baseline;
  double basePeak = 0;
  {
    TAttackedAgent agent(AgentProgram(), vault, port++, kFileLimit);
    std::atomic<bool> done{false};
    TPeakFigures peak(agent.Process->Pid(), done);
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      done = true;
    });
    baseline = PingUntil(agent.Target, done);
    stop.join();
    peak.Stop();
    basePeak = peak.PeakMiB();
    PrintPings("no attack", baseline, baseline, basePeak, basePeak, peak.PeakFds(), AfterMiB(agent.Process->Pid()));
  }
  for (const TAttack& attack : AgentAttacks()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), attack.Name) == wanted.end()) continue;
    TAttackedAgent agent(AgentProgram(), vault, port++, kFileLimit, &attack);
    std::atomic<bool> done{false};
    TPeakFigures peak(agent.Process->Pid(), done);
    // Short attacks are repeated for a few seconds, so that enough pings meet them.
    std::thread attacker([&] {
      auto until = std::chrono::steady_clock::now() + kMinAttackTime;
      do attack.Run(agent.Target, [] {});
      while (std::chrono::steady_clock::now() < until);
      done = true;
    });
    TPings pings = PingUntil(agent.Target, done);
    attacker.join();
    peak.Stop();
    PrintPings(attack.Name, pings, baseline, peak.PeakMiB(), basePeak, peak.PeakFds(), AfterMiB(agent.Process->Pid()));
  }
  return 0;
}
