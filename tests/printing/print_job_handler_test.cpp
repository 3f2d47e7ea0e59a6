// The print-job handlers against a real dispatcher, a recording printer on a stand-in main
// thread, and the real watcher whose thread reports from a scripted status source: the message
// sequence, done held back while printing goes on, the end of a watch, cancellations and one job
// at a time on the printer. Also run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/job_folders.h"
#include "base/streams.h"
#include "dispatch/subscriber_manager.h"
#include "printing/jobs/print_job_group_handler.h"
#include "printing/jobs/print_job_handler.h"
#include "printing/jobs/print_turn.h"
#include "printing/jobs/client_print_job_parser.h"
#include "printing/jobs/job_workers.h"
#include "printing/kinds/parallel_printer.h"
#include "printing/print_jobs_watcher.h"
#include "printing/printing_handlers.h"
#include "tests/printing/file_test_support.h"
#include "tests/printing/scripted_job_status.h"
#include "tests/printing/payload_test_support.h"
#include "tests/printing/print_turn_support.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/main_thread_executor.h"
#include "tests/support/test_doubles.h"
#include "tests/support/wait_until.h"

namespace {
using namespace std::chrono_literals;

const std::string kDefault = R"({"type":0})";
const std::string kParallel = R"({"type":2,"port":"LPT1"})";

// A raw TCP printer on a free loopback port that takes the connection and reads nothing, until
// it is closed (the sender then sees the connection reset).
class TStalledPrinter {
 public:
  TStalledPrinter() {
    FListener = ListenOnLoopback(4, &FPort);
    FThread = std::thread([this] {
      pollfd entry{FListener, POLLIN, 0};
      while (!FStop && ::poll(&entry, 1, 20) == 0) {
      }
      if (FStop) return;
      FConnection = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      FAccepted = true;
    });
  }
  ~TStalledPrinter() { Close(); }
  void Close() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FConnection >= 0) ::close(FConnection);
    if (FListener >= 0) ::close(FListener);
    FConnection = FListener = -1;
  }
  std::string Description() const { return R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(FPort) + "}"; }
  bool Accepted() const { return FAccepted; }

 private:
  int FListener = -1, FConnection = -1, FPort = 0;
  std::atomic<bool> FAccepted{false}, FStop{false};
  std::thread FThread;
};


// Job ids 100, 101, ... in the order the documents end; OnEndDoc runs first (print thread).
class TCountingPrinter : public TRecordingPrinter {
 public:
  ~TCountingPrinter() override { Destroy(); }
  std::function<void()> OnEndDoc;
  // Runs before every raw write (print thread).
  std::function<void()> OnWrite;
  int32_t NextJobId = 100;

  bool Write(const void* buffer, int64_t count, int64_t& written) override {
    if (OnWrite) OnWrite();
    return TRecordingPrinter::Write(buffer, count, written);
  }

 protected:
  int32_t DoEndDoc(bool aborted) override {
    if (OnEndDoc) OnEndDoc();
    TRecordingPrinter::DoEndDoc(aborted);
    if (aborted) return 0;
    return JobId < 0 ? JobId : NextJobId++;
  }
};

class PrintJobHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterPrintingHandlers();
    auto source = std::make_unique<TScriptedSource>();
    Source = source.get();
    // Every job the printer will give is pending until a test says otherwise.
    for (int32_t id = 100; id < 110; ++id) Source->Set(id, Answer(id, 3));
    Watcher = std::make_unique<TPrintJobsWatcher>(std::move(source), nullptr, 5ms);
    auto services = std::make_shared<TAgentServices>();
    services->Printer = &Printer;
    services->PrintJobsWatcher = WithWatcher ? Watcher.get() : nullptr;
    services->PostToMainThread = Main.Poster();
    Services = services;
    Manager = TSubscriberManager::Create(services, Connection);
    Watcher->Start();
  }
  void TearDown() override {
    Watcher->Stop();
    Main.Run([&] { Manager->ClearSubscribers(); });
    // The connection's slots keep the dispatcher alive, as until a real connection ends.
    Connection->OnText = nullptr;
    Connection->OnBinary = nullptr;
    Connection->OnEnded = nullptr;
    ClearSubscriberFactories();
  }

  void Send(const std::string& message) {
    Main.Run([&] {
      TMemoryStream stream(message);
      Manager->HandleBinaryMessage(stream);
    });
  }
  // Every frame's JSON for the id, in order.
  std::vector<TJSON> Of(const std::string& id) const {
    std::vector<TJSON> frames;
    for (TJSON& frame : Connection->TextFrames())
      if (frame["id"] == id) frames.push_back(frame);
    return frames;
  }
  bool Closed(const std::string& id) const {
    for (const TJSON& frame : Of(id))
      if (frame.contains("last")) return true;
    return false;
  }
  bool WaitClosed(const std::string& id) {
    return WaitUntil([&] { return Closed(id); }, 10s);
  }
  // What the page got for the id, as short texts: "ok", "state 5 [index]", "unwatched",
  // "error: ...", "done: ...", "last".
  std::vector<std::string> Story(const std::string& id) const {
    std::vector<std::string> story;
    for (const TJSON& frame : Of(id)) {
      if (frame.contains("last")) {
        story.push_back("last");
      } else if (frame["type"] == "error") {
        story.push_back("error: " + frame["data"].get<std::string>());
      } else {
        const TJSON& data = frame["data"];
        std::string index = data.contains("client_job_index") ? " [" + data["client_job_index"].dump() + "]" : "";
        if (data.contains("result"))
          story.push_back(data["result"] == kParsingOK ? "ok" : "done: " + data["result"].get<std::string>());
        else if (data["id"] == -1)
          story.push_back("unwatched" + index);
        else
          story.push_back("state " + data["state"].dump() + index);
      }
    }
    // Repeated reports of one state are one step of the story.
    story.erase(std::unique(story.begin(), story.end()), story.end());
    return story;
  }
  void Complete(uint32_t id) { Source->Set(static_cast<int32_t>(id), Answer(id, 9)); }
  // The print thread stops at the first raw write of the next document until gate opens.
  template <class TGate>
  void HoldAtFirstWrite(TGate& gate) {
    Printer.KeepBytes = false;
    Printer.OnWrite = [&gate, first = std::make_shared<std::atomic<bool>>(true)] {
      if (first->exchange(false)) gate.Wait();
    };
  }
  bool WaitWatched(size_t count) {
    return WaitUntil([&] { return Watcher->SubscribedCount() == count; }, 10s);
  }

  bool WithWatcher = true;
  TScratchDir Temp;
  TEnvScope NoTemp{"TEMP", "", true}, NoTmp{"TMP", "", true}, TmpDir{"TMPDIR", Temp.Path()};
  TPromptsScope Prompts;
  TCountingPrinter Printer;
  TTestMainThread Main;
  TScriptedSource* Source = nullptr;
  std::unique_ptr<TPrintJobsWatcher> Watcher;
  std::shared_ptr<TRecordingConnection> Connection = std::make_shared<TRecordingConnection>();
  TAgentServicesPtr Services;
  std::shared_ptr<TSubscriberManager> Manager;
};

TEST_F(PrintJobHandlerTest, RawJobIsFollowedToItsEnd) {
  Send(JobMessage(SinglePayload("PCC=2|hello", kDefault), "job00001"));
  ASSERT_TRUE(WaitWatched(1));
  EXPECT_EQ(Printer.Bytes, "PCC=2|helloPCC=2|hello");
  const std::string raw = RunFolderPath() + "/pfg1/raw";
  EXPECT_TRUE(std::filesystem::exists(raw));
  ASSERT_TRUE(WaitUntil([&] { return Story("job00001").size() >= 2; }));
  Source->Set(100, Answer(100, 5));
  ASSERT_TRUE(WaitUntil([&] { return Story("job00001").size() >= 3; }));
  Complete(100);
  ASSERT_TRUE(WaitClosed("job00001"));
  EXPECT_EQ(Story("job00001"), (std::vector<std::string>{"ok", "state 3", "state 5", "state 9", "done: ClientPrintJob done", "last"}));
  // The printed file is gone with its job, and the job folder with the released handler.
  EXPECT_FALSE(std::filesystem::exists(raw));
  EXPECT_TRUE(WaitUntil([&] { return Main.Run([&] { return Manager->SubscriberCount(); }) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(RunFolderPath() + "/pfg1"); }));
  // The watcher drops the job once its last report returns, which may be after the handler went.
  EXPECT_TRUE(WaitUntil([&] { return Watcher->SubscribedCount() == 0; }));
}

TEST_F(PrintJobHandlerTest, ParseErrorsCloseAtOnce) {
  Send(JobMessage(SinglePayload(MakeZip({{"other.txt", "x"}}), kDefault), "job00002"));
  ASSERT_TRUE(WaitClosed("job00002"));
  EXPECT_EQ(Story("job00002"), (std::vector<std::string>{"error: Invalid ClientPrintJob: Invalid ZIP file", "last"}));
  Send(GroupMessage(LongWord(1), "group002"));
  ASSERT_TRUE(WaitClosed("group002"));
  EXPECT_EQ(Story("group002"),
            (std::vector<std::string>{"error: Invalid ClientPrintJobGroup: The data indexes are not consistent", "last"}));
  EXPECT_EQ(Main.Run([&] { return Manager->SubscriberCount(); }), 0u);
  // The box comes after the page's error.
  ASSERT_EQ(Prompts->Asked().size(), 2u);
  EXPECT_EQ(Prompts->Asked()[0].Text, "Invalid ClientPrintJob: Invalid ZIP file");
  EXPECT_EQ(Prompts->Asked()[0].Type, TMsgDlgType::mtError);
}

TEST_F(PrintJobHandlerTest, GroupReportsCarryTheJobIndex) {
  const std::string job = SinglePayload("data", kDefault);
  Send(GroupMessage(GroupPayload({job, job}), "group001"));
  ASSERT_TRUE(WaitWatched(2));
  Complete(100);
  ASSERT_TRUE(WaitWatched(1));
  Complete(101);
  ASSERT_TRUE(WaitClosed("group001"));
  std::vector<std::string> story = Story("group001");
  EXPECT_EQ(story.front(), "ok");
  EXPECT_EQ(story[story.size() - 3], "state 9 [1]");
  EXPECT_EQ(std::count(story.begin(), story.end(), "state 9 [0]"), 1);
  EXPECT_EQ(story[story.size() - 2], "done: ClientPrintJobGroup done");
  EXPECT_EQ(story.back(), "last");
  for (const TJSON& frame : Of("group001")) {
    const TJSON& data = frame.value("data", TJSON());
    if (data.is_object() && data.contains("state")) {
      // The status keys first, the index after them.
      EXPECT_EQ(std::prev(data.end()).key(), "client_job_index");
      EXPECT_EQ(data["client_job_index"], data["id"] == 100 ? 0 : 1);
    }
  }
}

TEST_F(PrintJobHandlerTest, FailedGroupJobIsReportedAndTheGroupGoesOn) {
  Send(GroupMessage(GroupPayload({SinglePayload("a", kParallel), SinglePayload("b", kDefault)}), "group003"));
  ASSERT_TRUE(WaitWatched(1));
  Complete(100);
  ASSERT_TRUE(WaitClosed("group003"));
  std::vector<std::string> story = Story("group003");
  EXPECT_EQ(story[1], std::string("error: Job 0 cancelled: ") + kErrorParallelNotSupported);
  EXPECT_EQ(story[story.size() - 3], "state 9 [1]");
  EXPECT_EQ(story[story.size() - 2], "done: ClientPrintJobGroup done");
}

// A job that ends while later files of the same message still print must not bring the done
// object: the map is empty for a moment, but printing is not over.
TEST_F(PrintJobHandlerTest, DoneWaitsUntilEveryFileIsWithItsPrinter) {
  std::atomic<int> documents{0};
  Printer.OnEndDoc = [&] {
    if (documents++ != 1) return;
    // The second job's document: the first job ends meanwhile, on the watcher's thread.
    Complete(100);
    EXPECT_TRUE(WaitUntil([&] { return Watcher->SubscribedCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return !Story("group004").empty() && Story("group004").back() == "state 9 [0]"; }));
  };
  Send(GroupMessage(GroupPayload({SinglePayload("a", kDefault), SinglePayload("b", kDefault)}), "group004"));
  ASSERT_FALSE(Closed("group004"));
  ASSERT_TRUE(WaitWatched(1));
  Complete(101);
  ASSERT_TRUE(WaitClosed("group004"));
  std::vector<std::string> story = Story("group004");
  EXPECT_EQ(std::count(story.begin(), story.end(), "done: ClientPrintJobGroup done"), 1);
  EXPECT_EQ(story[story.size() - 3], "state 9 [1]");
}

TEST_F(PrintJobHandlerTest, JobsTheServerNoLongerKnowsEndTheirWatch) {
  Send(JobMessage(SinglePayload("x", kDefault), "job00003"));
  Send(JobMessage(SinglePayload("y", kDefault), "job00004"));
  ASSERT_TRUE(WaitWatched(2));
  Source->Set(100, Answer(100, std::nullopt));  // answered, but without a state
  TJobQueryResult gone;
  gone.Outcome = TJobQueryOutcome::jqNotFound;
  Source->Set(101, gone);
  ASSERT_TRUE(WaitClosed("job00003"));
  ASSERT_TRUE(WaitClosed("job00004"));
  EXPECT_EQ(Story("job00003").back(), "last");
  EXPECT_EQ(Story("job00003")[Story("job00003").size() - 3], "state null");
  EXPECT_EQ(Story("job00004")[Story("job00004").size() - 3], "state null");
  // As above: the watch ends just after the last report.
  EXPECT_TRUE(WaitUntil([&] { return Watcher->SubscribedCount() == 0; }));
}

TEST_F(PrintJobHandlerTest, NothingSubmittedIsACancelledJob) {
  Printer.JobId = -1;
  Send(JobMessage(SinglePayload("x", kDefault), "job00005"));
  ASSERT_TRUE(WaitClosed("job00005"));
  EXPECT_EQ(Story("job00005"), (std::vector<std::string>{"ok", std::string("error: Job cancelled: ") + kErrorNothingSubmitted, "last"}));
}

TEST_F(PrintJobHandlerTest, EmptyFileListStillEndsTheConversation) {
  Send(JobMessage(SinglePayload(MakeZip({{"metadata.json", "[]"}}), kDefault), "job00006"));
  ASSERT_TRUE(WaitClosed("job00006"));
  EXPECT_EQ(Story("job00006"), (std::vector<std::string>{"ok", "done: ClientPrintJob done", "last"}));
  Send(GroupMessage(GroupPayload({}), "group005"));
  ASSERT_TRUE(WaitClosed("group005"));
  EXPECT_EQ(Story("group005"), (std::vector<std::string>{"ok", "done: ClientPrintJobGroup done", "last"}));
  EXPECT_TRUE(WaitUntil([&] { return Main.Run([&] { return Manager->SubscriberCount(); }) == 0; }));
}

class UnwatchedPrintJobHandlerTest : public PrintJobHandlerTest {
 protected:
  void SetUp() override {
    WithWatcher = false;
    PrintJobHandlerTest::SetUp();
  }
};

TEST_F(UnwatchedPrintJobHandlerTest, FilesThatCannotBeWatchedStillEndTheConversation) {
  Send(GroupMessage(GroupPayload({SinglePayload("a", kDefault)}), "group006"));
  ASSERT_TRUE(WaitClosed("group006"));
  EXPECT_EQ(Story("group006"), (std::vector<std::string>{"ok", "unwatched [0]", "done: ClientPrintJobGroup done", "last"}));
  TJSON unwatched = Of("group006")[1]["data"];
  EXPECT_EQ(unwatched.dump(), TJSON({{"file", RunFolderPath() + "/pfg1/raw"},
                                     {"id", -1},
                                     {"client_job_index", 0},
                                     {"description", "Print job of this file could not be watched"}})
                                  .dump());
  EXPECT_TRUE(WaitUntil([&] { return Main.Run([&] { return Manager->SubscriberCount(); }) == 0; }));
}

// Jobs that arrive while another job holds the printer wait on the print thread, and then print
// one after the other in arrival order.
TEST_F(PrintJobHandlerTest, OneJobAtATimeInArrivalOrder) {
  TTurnHold hold;
  Send(JobMessage(SinglePayload("first", kDefault), "job00010"));
  Send(JobMessage(SinglePayload("second", kDefault), "job00011"));
  // Both parsed and unpacked ("Parsing OK" went out); neither touched the printer.
  ASSERT_TRUE(WaitUntil([&] { return !Story("job00010").empty() && !Story("job00011").empty(); }));
  EXPECT_EQ(Story("job00010"), std::vector<std::string>{"ok"});
  EXPECT_EQ(PrintTurn().Waiting(), 2u);
  hold.Release();
  ASSERT_TRUE(WaitWatched(2));
  EXPECT_EQ(Printer.Bytes, "firstsecond");
  Complete(100);
  Complete(101);
  ASSERT_TRUE(WaitClosed("job00010"));
  ASSERT_TRUE(WaitClosed("job00011"));
  EXPECT_TRUE(WaitUntil([] { return !PrintTurn().Held(); }));
}

// A printer description asked for while a job holds the printer would go through every printer
// and leave another one selected for the job's next document: it waits for the job's turn to
// end, and is answered then.
TEST_F(PrintJobHandlerTest, PrinterDescriptionsWaitForNoJob) {
  {
    TTurnHold hold([&] { Printer.SetPrinter("Office Laser"); });
    Main.Run([&] { Manager->HandleTextMessage(R"({"id":"info0001","type":"printers_complete_list"})"); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Of("info0001").empty());
  }
  ASSERT_TRUE(WaitClosed("info0001"));
  std::vector<TJSON> frames = Of("info0001");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "message");
  EXPECT_TRUE(frames[0]["data"]["result"].is_array()) << frames[0].dump();
  EXPECT_TRUE(WaitUntil([] { return !PrintTurn().Held(); }));
}

// A gate the print thread stops at, mid-document, until the test opens it.
class TGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FReached = true;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FOpen; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, 10s, [&] { return FReached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FReached = false, FOpen = false;
};

// Raw data of 3 MiB: three pieces, with a step between pieces where an agent that stops gives up.
std::string ThreePieces(char fill) { return std::string(size_t(3) << 20, fill); }

// Pages of several connections send their jobs at once: one document at a time reaches the
// printer, and each page's jobs keep their order.
TEST_F(UnwatchedPrintJobHandlerTest, DocumentsOfSeveralPagesPrintOneAtATimeInTheirOrder) {
  Printer.KeepBytes = true;
  std::vector<std::shared_ptr<TRecordingConnection>> connections;
  std::vector<std::shared_ptr<TSubscriberManager>> managers;
  for (int page = 0; page < 3; ++page) {
    connections.push_back(std::make_shared<TRecordingConnection>());
    managers.push_back(Main.Run([&] { return TSubscriberManager::Create(Services, connections.back()); }));
  }
  for (int job = 0; job < 2; ++job)
    for (int page = 0; page < 3; ++page)
      Main.Run([&] {
        const std::string data = "<p" + std::to_string(page) + "j" + std::to_string(job) + ">";
        TMemoryStream stream(JobMessage(SinglePayload(data, kDefault), "job000" + std::to_string(page) + std::to_string(job)));
        managers[page]->HandleBinaryMessage(stream);
      });
  ASSERT_TRUE(WaitUntil([&] { return OnPrintThread([&] { return Printer.Events.size(); }) == 12; }));
  std::vector<std::string> events = OnPrintThread([&] { return Printer.Events; });
  for (size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i].rfind("begin", 0), 0u) << i;
    EXPECT_EQ(events[i + 1], "end") << i;
  }
  const std::string bytes = OnPrintThread([&] { return Printer.Bytes; });
  for (int page = 0; page < 3; ++page) {
    const std::string p = "<p" + std::to_string(page);
    EXPECT_LT(bytes.find(p + "j0>"), bytes.find(p + "j1>")) << bytes;
  }
  Main.Run([&] {
    for (auto& manager : managers) manager->ClearSubscribers();
  });
  for (auto& connection : connections) {
    connection->OnText = nullptr;
    connection->OnBinary = nullptr;
    connection->OnEnded = nullptr;
  }
}

// A page that goes away while its document prints: the document is printed to its end, the
// handler is not used once it is gone, and the job's folder goes with it.
TEST_F(PrintJobHandlerTest, APageThatGoesAwayMidDocumentLeavesNothing) {
  TGate gate;
  HoldAtFirstWrite(gate);
  Send(JobMessage(SinglePayload(ThreePieces('g'), kDefault), "job00040"));
  ASSERT_TRUE(gate.WaitReached());
  Main.Run([&] { Connection->End(); });
  gate.Open();
  ASSERT_TRUE(WaitUntil([] { return !PrintTurn().Held(); }));
  EXPECT_EQ(OnPrintThread([&] { return Printer.Events; }), (std::vector<std::string>{"begin copies=1", "end"}));
  EXPECT_EQ(OnPrintThread([&] { return Printer.ByteCount; }), int64_t(3) << 20);
  EXPECT_TRUE(WaitUntil([&] { return Watcher->SubscribedCount() == 0; }));
  // No job folder is left, wherever the run keeps its folders.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Temp.Path()))
      if (entry.path().filename().string().rfind("pfg", 0) == 0) return false;
    return true;
  }));
}

// The agent stops while a document prints: the document gives up at its next step, its page is
// told, and the jobs that waited are let go; the print thread ends within the wait.
TEST_F(PrintJobHandlerTest, StoppingMidDocumentAbortsItAndEndsTheThread) {
  TGate gate;
  HoldAtFirstWrite(gate);
  Send(JobMessage(SinglePayload(ThreePieces('s'), kDefault), "job00050"));
  ASSERT_TRUE(gate.WaitReached());
  Send(JobMessage(SinglePayload("never printed", kDefault), "job00051"));
  ASSERT_TRUE(WaitUntil([] { return PrintTurn().Waiting() == 1; }));
  auto stopped = std::async(std::launch::async, [] { return PrintTurn().Stop(10s); });
  ASSERT_TRUE(WaitUntil([] { return PrintTurn().Stopping(); }));
  gate.Open();
  EXPECT_TRUE(stopped.get());
  ASSERT_TRUE(WaitClosed("job00050"));
  EXPECT_EQ(Story("job00050"), (std::vector<std::string>{"ok", std::string("error: Job cancelled: ") + kErrorPrintingInterrupted,
                                                         "last"}));
  EXPECT_EQ(Printer.Events, (std::vector<std::string>{"begin copies=1", "abort"}));
  EXPECT_EQ(Story("job00051"), std::vector<std::string>{"ok"});
  // The next job starts the thread again.
  Send(JobMessage(SinglePayload("after", kDefault), "job00052"));
  EXPECT_TRUE(WaitWatched(1));
}

// A printer that sends the bytes itself needs no print turn: a network printer that takes
// nothing holds neither the main thread nor the job of another page behind it.
TEST_F(PrintJobHandlerTest, AStalledNetworkPrinterHoldsNoOtherJob) {
  TStalledPrinter stalled;
  Send(JobMessage(SinglePayload(std::string(16 << 20, 'n'), stalled.Description()), "job00020"));
  ASSERT_TRUE(WaitUntil([&] { return stalled.Accepted(); }));
  Send(JobMessage(SinglePayload("meanwhile", kDefault), "job00021"));
  ASSERT_TRUE(WaitWatched(1));
  EXPECT_EQ(Main.Run([&] { return Printer.Bytes; }), "meanwhile");
  EXPECT_FALSE(Closed("job00020"));
  EXPECT_TRUE(WaitUntil([] { return !PrintTurn().Held(); }));
  // The printer goes away: the stalled job ends with its own error.
  stalled.Close();
  ASSERT_TRUE(WaitClosed("job00020"));
  std::vector<std::string> story = Story("job00020");
  ASSERT_EQ(story.size(), 3u);
  EXPECT_EQ(story[0], "ok");
  EXPECT_EQ(story[1].rfind("error: Job cancelled: Connection error to printer", 0), 0u) << story[1];
}

// Copies are bounded for a network printer as for a CUPS queue; nothing is sent.
TEST_F(PrintJobHandlerTest, NetworkCopiesAreBoundedAsForCupsQueues) {
  TStalledPrinter printer;
  Send(JobMessage(SinglePayload("PCC=999999999|x", printer.Description()), "job00022"));
  ASSERT_TRUE(WaitClosed("job00022"));
  EXPECT_EQ(Story("job00022"),
            (std::vector<std::string>{"ok", "error: Job cancelled: FileInfo invalid. copies must not be greater than 9999",
                                      "last"}));
  EXPECT_FALSE(printer.Accepted());
}

// Two pages' raw jobs, 8 MiB then 1 MiB, for one network printer that serves one connection at
// a time: the second waits for the first to be sent, and both print, in the order they came.
TEST_F(PrintJobHandlerTest, TwoJobsForOneNetworkPrinterPrintOneAfterTheOther) {
  TOneConnectionPrinter printer(64 << 20);
  const std::string first(8 << 20, '1'), second(1 << 20, '2');
  Send(JobMessage(SinglePayload(first, printer.Description()), "job00023"));
  Send(JobMessage(SinglePayload(second, printer.Description()), "job00024"));
  for (const char* id : {"job00023", "job00024"}) {
    ASSERT_TRUE(WaitClosed(id));
    EXPECT_EQ(Story(id), (std::vector<std::string>{"ok", "unwatched", "done: ClientPrintJob done", "last"})) << id;
  }
  EXPECT_TRUE(printer.Served() == (std::vector<std::string>{first, second}));
  EXPECT_EQ(printer.TurnedAway(), 0);
}

// Jobs of a group wait for the printer after they are unpacked: none keeps a descriptor.
TEST_F(UnwatchedPrintJobHandlerTest, WaitingGroupJobsHoldNoDescriptor) {
  const int before = OpenDescriptors();
  std::atomic<int> during{-1};
  Printer.OnEndDoc = [&] {
    if (during < 0) during = OpenDescriptors();
  };
  std::vector<std::string> jobs(300, SinglePayload("j", kDefault));
  Send(GroupMessage(GroupPayload(jobs), "group020"));
  ASSERT_TRUE(WaitUntil([&] { return Closed("group020"); }, 60s));
  EXPECT_LT(during.load(), before + 20) << "descriptors before " << before;
  std::vector<std::string> story = Story("group020");
  EXPECT_EQ(std::count(story.begin(), story.end(), "unwatched [299]"), 1);
}

// A group that the agent cannot take whole is refused with a clear error before anything
// prints, and leaves no job folder.
TEST_F(PrintJobHandlerTest, AGroupThatCannotBeTakenIsRefusedWhole) {
  struct TCase {
    std::string Payload, Error;
  };
  const std::string good = SinglePayload("a", kDefault);
  std::string table = "[";
  for (uint32_t i = 0; i <= kMaxGroupJobs; ++i)
    table += std::string(i ? "," : "") + R"({"startIndex":0,"endIndex":)" + std::to_string(good.size() - 1) + "}";
  table += "]";
  std::string tooMany = LongWord(kMaxGroupJobs + 1) + LongWord(static_cast<uint32_t>(good.size())) + good + table;
  const std::vector<TCase> cases = {
      {GroupPayload({good, LongWord(100) + "x"}),
       GroupJobNotTakenMessage(1, "Invalid ClientPrintJob: The data indexes are not consistent")},
      {tooMany, GroupTooLargeMessage()},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string id = "groupx" + std::to_string(10 + n++);
    Send(GroupMessage(c.Payload, id));
    ASSERT_TRUE(WaitClosed(id)) << c.Error;
    EXPECT_EQ(Story(id), (std::vector<std::string>{"error: " + c.Error, "last"}));
  }
  EXPECT_TRUE(Main.Run([&] { return Printer.Events; }).empty());
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(RunFolderPath()); }));
}

// Jobs whose payload waits for the preparation worker each hold their data: at most
// kMaxJobsPreparing at once, the rest are refused at once, also after many jobs have come and
// gone.
TEST_F(UnwatchedPrintJobHandlerTest, JobsWaitingForPreparationAreBounded) {
  auto sendJobs = [&](int first, int count) {
    for (int k = first; k < first + count; ++k) {
      char id[9];
      std::snprintf(id, sizeof id, "job%05d", k);
      Send(JobMessage(SinglePayload("x", kDefault), id));
    }
  };
  auto refusedOf = [&](int first, int count) {
    int refused = 0;
    for (int k = first; k < first + count; ++k) {
      char id[9];
      std::snprintf(id, sizeof id, "job%05d", k);
      EXPECT_TRUE(WaitClosed(id)) << id;
      refused += Story(id) == std::vector<std::string>{std::string("error: Job cancelled: ") + kErrorTooManyWaiting, "last"};
    }
    return refused;
  };
  sendJobs(0, kMaxJobsPreparing);
  EXPECT_EQ(refusedOf(0, kMaxJobsPreparing), 0);
  // The worker is kept busy while more jobs arrive than may wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(JobPreparation().Post([released] { released.wait(); }));
  sendJobs(1000, kMaxJobsPreparing + 6);
  release.set_value();
  EXPECT_EQ(refusedOf(1000, kMaxJobsPreparing + 6), 6);
}

}  // namespace
