// The job-status watcher against the private cupsd (tests/env/services/cupsd.sh): real jobs in
// every state the queues can produce, over the domain socket and over TCP, and a server that
// is not there.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "printing/cups_deleters.h"
#include "printing/print_jobs_watcher.h"
#include "tests/support/test_doubles.h"

namespace {
using namespace std::chrono_literals;

// One captured callback call: the status already turned into JSON, the last flag, and the thread
// that delivered it, so tests can tell the watcher's own thread from the test thread.
struct TReport {
  TJSON Json;
  bool Last;
  std::thread::id Thread;
};

class TRecorder {
 public:
  // May run on the watcher's thread while the test thread calls Take, so the list is locked. The
  // status is turned into JSON at once, so the report keeps a value rather than the watcher's
  // object.
  void OnUpdate(uint32_t id, const TPrintJobStatus& status, bool last) {
    std::lock_guard<std::mutex> lock(FLock);
    FReports.push_back({status.ToJSON(), last, std::this_thread::get_id()});
  }
  // Swaps the collected reports out under the lock, so each report is returned once and an
  // immediate second call returns nothing.
  std::vector<TReport> Take() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<TReport> reports;
    reports.swap(FReports);
    return reports;
  }

 private:
  std::mutex FLock;
  std::vector<TReport> FReports;
};

class PrintJobsWatcherCupsdTest : public ::testing::Test {
 protected:
  // The fixture skips unless both environment variables point at the private cupsd. The watcher is
  // built only after that check, because its constructor connects to the server.
  void SetUp() override {
    if (!std::getenv("CUPS_SERVER") || !std::getenv("VLMR_CUPS_TCP_PORT"))
      GTEST_SKIP() << "needs the private cupsd (tests/env/with-services)";
    Document = Scratch.File("job.txt");
    WriteWholeFile(Document, "Velmora job status\n");
    Watcher = std::make_unique<TPrintJobsWatcher>(nullptr, 20ms);
  }
  // The watcher is destroyed first so no pass overlaps the cleanup. Each submitted job is then
  // cancelled with purge set, so later tests start with empty queues.
  void TearDown() override {
    Watcher.reset();
    for (int id : Submitted) cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 1);
  }

  // Prints the scratch document to the queue with the given options over the default connection.
  // The id is recorded even when submission failed, and the EXPECT reports the CUPS error.
  int Submit(const char* queue, const char* title, std::initializer_list<std::pair<const char*, const char*>> options = {}) {
    TCupsOptions list;
    for (const auto& [name, value] : options) list.Set(name, value);
    int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue, Document.c_str(), title, list.Count(), list.Options());
    EXPECT_GT(id, 0) << cupsLastErrorString();
    Submitted.push_back(id);
    return id;
  }
  void Subscribe(int id) { Watcher->SubscribeJob(id, TPrintJobUpdateEvent(Recorder, &TRecorder::OnUpdate)); }

  // Runs passes until a report matches (or 10 s pass); returns it.
  template <class TPredicate>
  TReport PassUntil(TPredicate matches) {
    // Passes are driven by hand in the test thread, with no Start call. Reports that do not match
    // are discarded, so callers see only the first match.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      Watcher->RunPass();
      for (TReport& report : Recorder->Take())
        if (matches(report)) return report;
      std::this_thread::sleep_for(20ms);
    }
    // On timeout, returns a report with null JSON, so the caller's later checks fail on values
    // instead of reading an uninitialised report.
    ADD_FAILURE() << "no matching report";
    return {TJSON(), false, {}};
  }
  static auto InState(int state) {
    return [state](const TReport& r) { return r.Json["state"] == state; };
  }

  TScratchDir Scratch;
  std::string Document;
  std::vector<int> Submitted;
  std::unique_ptr<TPrintJobsWatcher> Watcher;
  std::shared_ptr<TRecorder> Recorder = std::make_shared<TRecorder>();
};

// Checks the shape of the watcher's date text. For example, "2026-12-14T09:05:07.000Z" has 24
// characters and a 'T' at index 10.
bool IsDate(const TJSON& value) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  return text.size() == 24 && text.ends_with(".000Z") && text[10] == 'T';
}

// Start makes the watcher run passes on its own thread, while this thread only collects reports.
// It stops at the first report marked Last, which must come from another thread and describe state
// 9.
TEST_F(PrintJobsWatcherCupsdTest, CompletedJobIsReportedFromTheWatchersThreadAndDropped) {
  const int id = Submit("vlmr_raw", "completed.txt");
  Subscribe(id);
  Watcher->Start();
  std::vector<TReport> reports;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    for (TReport& r : Recorder->Take()) reports.push_back(std::move(r));
    if (!reports.empty() && reports.back().Last) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(reports.empty());
  const TReport& last = reports.back();
  ASSERT_TRUE(last.Last);
  EXPECT_NE(last.Thread, std::this_thread::get_id());
  EXPECT_EQ(last.Json["id"], id);
  EXPECT_EQ(last.Json["state"], 9);
  EXPECT_EQ(last.Json["state-description"], "completed");
  EXPECT_EQ(last.Json["name"], "completed.txt");
  EXPECT_EQ(last.Json["printer"], "vlmr_raw");  // over the socket the URI names localhost
  EXPECT_EQ(last.Json["user"], cupsUser());
  EXPECT_TRUE(IsDate(last.Json["date-creation"])) << last.Json;
  EXPECT_TRUE(IsDate(last.Json["date-processing"])) << last.Json;
  EXPECT_TRUE(IsDate(last.Json["date-completed"])) << last.Json;
  EXPECT_TRUE(last.Json["paper"].is_null() && last.Json["priority"].is_null());
  // Only the final report may carry the Last flag.
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_FALSE(reports[i].Last);

  // After the final report, the job is dropped from the subscriptions, so later passes deliver
  // nothing for it.
  std::this_thread::sleep_for(100ms);  // several more passes
  EXPECT_TRUE(Recorder->Take().empty());
  EXPECT_FALSE(Watcher->IsSubscribed(id));
}

// A held job gives one report on every pass, even though nothing changes. Cancelling it without
// purge lets the server still answer with state 7, which is final.
TEST_F(PrintJobsWatcherCupsdTest, HeldJobIsReportedEveryPassUntilCancelled) {
  const int id = Submit("vlmr_raw", "held.txt", {{"job-hold-until", "indefinite"}});
  Subscribe(id);
  for (int pass = 0; pass < 2; ++pass) {
    Watcher->RunPass();
    std::vector<TReport> reports = Recorder->Take();
    ASSERT_EQ(reports.size(), 1u) << pass;
    const TJSON& json = reports[0].Json;
    EXPECT_FALSE(reports[0].Last);
    EXPECT_EQ(json["state"], 4);
    EXPECT_EQ(json["state-description"], "pending-held");
    EXPECT_TRUE(IsDate(json["date-creation"])) << json;
    EXPECT_TRUE(json["date-processing"].is_null()) << json;
    EXPECT_TRUE(json["date-completed"].is_null()) << json;
  }
  ASSERT_EQ(cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, id, 0), IPP_STATUS_OK) << cupsLastErrorString();
  TReport cancelled = PassUntil(InState(7));
  EXPECT_TRUE(cancelled.Last);
  EXPECT_EQ(cancelled.Json["state-description"], "canceled");
  EXPECT_FALSE(Watcher->IsSubscribed(id));
}

// A job on vlmr_fail is expected to end in state 8, and that report must be the last one before
// the subscription is removed.
TEST_F(PrintJobsWatcherCupsdTest, AbortedJobIsFinal) {
  const int id = Submit("vlmr_fail", "aborted.txt");
  Subscribe(id);
  TReport report = PassUntil([](const TReport& r) { return r.Last; });
  EXPECT_EQ(report.Json["state"], 8) << report.Json;
  EXPECT_EQ(report.Json["state-description"], "aborted");
  EXPECT_FALSE(Watcher->IsSubscribed(id));
}

// One pass on a stopped queue reports state 3, which is not final, so the subscription stays.
TEST_F(PrintJobsWatcherCupsdTest, JobOnAStoppedQueueStaysPending) {
  const int id = Submit("vlmr_stopped", "pending.txt");
  Subscribe(id);
  Watcher->RunPass();
  std::vector<TReport> reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Json["state"], 3);
  EXPECT_EQ(reports[0].Json["state-description"], "pending");
  EXPECT_FALSE(reports[0].Last);
  EXPECT_TRUE(Watcher->IsSubscribed(id));
}

// Passes repeat until state 5 is seen. At that point the processing date is set, the completed
// date is still null and the job stays subscribed.
TEST_F(PrintJobsWatcherCupsdTest, JobOnASlowQueueIsSeenProcessing) {
  const int id = Submit("vlmr_slow", "slow.txt");
  Subscribe(id);
  TReport report = PassUntil(InState(5));
  EXPECT_FALSE(report.Last);
  EXPECT_EQ(report.Json["state-description"], "processing");
  EXPECT_TRUE(IsDate(report.Json["date-processing"])) << report.Json;
  EXPECT_TRUE(report.Json["date-completed"].is_null()) << report.Json;
  EXPECT_TRUE(Watcher->IsSubscribed(id));
}

TEST_F(PrintJobsWatcherCupsdTest, PrinterURIOverTCPIsKeptWhole) {
  const int id = Submit("vlmr_stopped", "tcp.txt");
  // The connection is opened in this thread, which is the one whose server name counts.
  const std::string server = std::string("127.0.0.1:") + std::getenv("VLMR_CUPS_TCP_PORT");
  // cupsSetServer affects only the calling thread, and the watcher's constructor opens its
  // connection here. So the server is set just before constructing and restored right after,
  // leaving the other tests on the default server.
  cupsSetServer(server.c_str());
  TPrintJobsWatcher overTCP(nullptr, 20ms);
  cupsSetServer(nullptr);
  overTCP.SubscribeJob(id, TPrintJobUpdateEvent(Recorder, &TRecorder::OnUpdate));
  overTCP.RunPass();
  std::vector<TReport> reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 1u);
  // Over TCP, the printer URI carries a port, so PrinterNameFromURI keeps it whole instead of
  // reducing it to the queue name.
  const std::string printer = reports[0].Json["printer"].get<std::string>();
  EXPECT_TRUE(printer.starts_with("ipp://") && printer.ends_with(":" + std::string(std::getenv("VLMR_CUPS_TCP_PORT")) +
                                                                 "/printers/vlmr_stopped"))
      << printer;
}

// For an id the server does not know, one pass gives a single final report with the id and a null
// state, and the subscription is removed.
TEST_F(PrintJobsWatcherCupsdTest, JobTheServerDoesNotKnowGetsOneLastReport) {
  Subscribe(987654);
  Watcher->RunPass();
  std::vector<TReport> reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Last);
  EXPECT_EQ(reports[0].Json["id"], 987654);
  EXPECT_TRUE(reports[0].Json["state"].is_null());
  EXPECT_FALSE(Watcher->IsSubscribed(987654));
}

// A TCP relay in front of cupsd that can drop its connections and stop listening, so the
// watcher meets a server that went away and came back.
class TTcpRelay {
 public:
  // The listener is opened before the relay thread starts, so Port() is valid as soon as the
  // constructor returns.
  explicit TTcpRelay(int targetPort) : FTargetPort(targetPort) {
    Open();
    FThread = std::thread([this] { Run(); });
  }
  // FQuit stops Run within one 10 ms poll, and the thread is joined before Close releases the
  // descriptors.
  ~TTcpRelay() {
    FQuit = true;
    FThread.join();
    Close();
  }
  int Port() const { return FPort; }
  // Stops listening and drops every relayed connection: the server is gone.
  void Close() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FListener >= 0) ::close(FListener);
    FListener = -1;
    for (auto& [a, b] : FPairs) {
      ::close(a);
      ::close(b);
    }
    FPairs.clear();
  }
  // Listens again on the same port.
  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    // The first Open scans ports 25610 to 25690 and keeps the first one that binds and listens.
    // Later calls try only FPort and give up after one failure. SO_REUSEADDR allows the rebind
    // right after Close.
    for (int port = FPort ? FPort : 25610; port <= 25690; ++port) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr = Address(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
        FListener = fd;
        FPort = port;
        return;
      }
      ::close(fd);
      if (FPort) break;
    }
    ADD_FAILURE() << "relay cannot listen";
  }

 private:
  static sockaddr_in Address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // The descriptor set is copied under the lock, then poll waits up to 10 ms without the lock, so
  // Close and Open can run from the test thread meanwhile.
  void Run() {
    while (!FQuit) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (FListener >= 0) fds.push_back({FListener, POLLIN, 0});
        for (auto& [a, b] : FPairs) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      std::lock_guard<std::mutex> lock(FLock);
      for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Each accepted client gets a new connection to cupsd on the target port. The pair is kept
        // only if both steps succeed, and otherwise whichever sockets were opened are closed.
        if (p.fd == FListener) {
          int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
          int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr = Address(FTargetPort);
          if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            FPairs.emplace_back(client, server);
          } else {
            if (client >= 0) ::close(client);
            ::close(server);
          }
          continue;
        }
        // Forwards one read to the other side of the pair. End of stream, a read error or a short
        // send closes both sockets and erases the pair. The break keeps the erased iterator from
        // being used.
        for (auto it = FPairs.begin(); it != FPairs.end(); ++it) {
          if (p.fd != it->first && p.fd != it->second) continue;
          int to = p.fd == it->first ? it->second : it->first;
          char buf[16384];
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            ::close(it->first);
            ::close(it->second);
            FPairs.erase(it);
          }
          break;
        }
      }
    }
  }

  int FTargetPort;
  int FPort = 0;
  std::mutex FLock;
  int FListener = -1;
  std::vector<std::pair<int, int>> FPairs;
  std::atomic<bool> FQuit{false};
  std::thread FThread;
};

// The watcher talks to cupsd through the relay. While the relay is closed, passes report nothing
// and keep the job subscribed. After it reopens, two passes are enough for a report with state 3.
TEST_F(PrintJobsWatcherCupsdTest, ServerThatWentAwayKeepsTheJobAndIsReconnected) {
  const int id = Submit("vlmr_stopped", "reconnect.txt");
  TTcpRelay relay(std::atoi(std::getenv("VLMR_CUPS_TCP_PORT")));
  const std::string server = "127.0.0.1:" + std::to_string(relay.Port());
  cupsSetServer(server.c_str());
  TPrintJobsWatcher watcher(nullptr, 20ms);
  cupsSetServer(nullptr);
  watcher.SubscribeJob(id, TPrintJobUpdateEvent(Recorder, &TRecorder::OnUpdate));
  watcher.RunPass();
  EXPECT_EQ(Recorder->Take().size(), 1u);

  relay.Close();
  watcher.RunPass();
  watcher.RunPass();
  EXPECT_TRUE(Recorder->Take().empty());  // nothing to report, and never an empty status
  EXPECT_TRUE(watcher.IsSubscribed(id));

  relay.Open();
  watcher.RunPass();
  watcher.RunPass();
  std::vector<TReport> reports = Recorder->Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Json["id"], id);
  EXPECT_EQ(reports.back().Json["state"], 3);
  EXPECT_FALSE(reports.back().Last);
}

// The server name is process-wide state, so each bad server is tried in a child process.
void ConstructAgainst(const char* server) {
  setenv("CUPS_SERVER", server, 1);
  try {
    TPrintJobsWatcher watcher;
    std::fprintf(stderr, "connected\n");
  } catch (const EVelmoraError& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::exit(0);
}

TEST(PrintJobsWatcherBadServerTest, ConstructorFailsWithTheConnectError) {
  // The threadsafe style re-runs the test binary for each death test, so the child does not
  // inherit a server name or threads from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConstructAgainst("/nonexistent/vlmr/cupsd.sock"), ::testing::ExitedWithCode(0),
              "^Unable to connect to CUPS server: .+\n$");
  // 25699 is outside the range the relay binds.
  EXPECT_EXIT(ConstructAgainst("127.0.0.1:25699"), ::testing::ExitedWithCode(0),
              "^Unable to connect to CUPS server: .+\n$");
}

}  // namespace
